// Endstop inputs and their debouncing.
#include "endstop.h"

#include "setting.h"

// Turns the raw switch pins into one debounced level per tower. Setting picks each tower's
// home-side switch, its pull resistor and the level that means triggered; Read_endstop samples
// that switch and updates endstop_status. The arrays here are indexed by tower, the pins and the
// Setting level and status tables by endstop.
uint8_t normal_end_signal[3];
uint8_t touch_end_signal[3] = {1, 1, 1};
volatile uint8_t endstop_status[3];
uint8_t jitter_time[3];

constexpr unsigned ENDSTOP_SETTLE_SAMPLES = 100;

static Endstop_Enum min_endstop(unsigned axis) { return static_cast<Endstop_Enum>(2 * axis); }
static Endstop_Enum max_endstop(unsigned axis) { return static_cast<Endstop_Enum>(2 * axis + 1); }
static Endstop_Enum home_endstop(unsigned axis) {
    // Any home_position other than 1 selects the MIN switch.
    return Setting.home_position[axis] == 1 ? max_endstop(axis) : min_endstop(axis);
}

void Endstop_Init() {
    __Endstop_GPIO_config();
    // Setting must be filled in first. endstop_status starts at 0, so a switch resting at 1 is
    // taken over at the 11th pass.
    for (unsigned i = 0; i < ENDSTOP_SETTLE_SAMPLES; i++) Read_endstop();
}

void __Endstop_GPIO_config() {
    for (uint8_t axis = 0; axis < NUM_TOWERS; axis++) {
        Endstop_Level_Init(axis, min_endstop(axis));
        Endstop_Level_Init(axis, max_endstop(axis));
    }
    for (uint8_t e = X_MIN; e <= Z_MAX; e++) Endstop_config_for_single_axis(e);
}

void Endstop_GPIO_config() {
    for (uint8_t axis = 0; axis < NUM_TOWERS; axis++) {
        Endstop_config_for_single_axis(home_endstop(axis));
        Endstop_Level_Init(axis, home_endstop(axis));
    }
}

// The pull resistor: endstop_status 0 pulls an open input to the triggered level,
// 1 to the untriggered level.
void Endstop_config_for_single_axis(uint8_t endstop) {
    if (endstop > Z_MAX) return;
    const uint8_t level = Setting.endstop_level[endstop];
    const uint8_t status = Setting.endstop_status[endstop];
    // With level 1, status 0 pulls an open input up to 1, triggered; status 1 pulls it down to 0.
    const bool pull_up = (level == 1 && status == 0) || (level == 0 && status == 1);
    pin_mode(Endstop_Pins[endstop], pull_up ? PinMode::IN_PULLUP : PinMode::IN_PULLDOWN);
}

void Endstop_Level_Init(uint8_t axis, uint8_t endstop) {
    if (axis >= NUM_TOWERS || endstop > Z_MAX) return;
    if (Setting.endstop_level[endstop] == 1) {
        normal_end_signal[axis] = 0;
        touch_end_signal[axis] = 1;
    } else {
        normal_end_signal[axis] = 1;
        touch_end_signal[axis] = 0;
    }
}

void Read_endstop() {
    for (unsigned axis = 0; axis < NUM_TOWERS; axis++) {
        const uint8_t sample = pin_read(Endstop_Pins[home_endstop(axis)]) ? 1 : 0;
        if (sample == endstop_status[axis]) {
            // One agreeing sample discards the whole run, so short bounces never add up.
            jitter_time[axis] = 0;
        } else if (jitter_time[axis] >= ENDSTOP_JITTER_SAMPLES) {
            endstop_status[axis] = sample;
            jitter_time[axis] = 0;
        } else {
            jitter_time[axis] = static_cast<uint8_t>(jitter_time[axis] + 1);
        }
    }
}

uint8_t get_endstop_state(uint8_t axis, uint8_t end_position) {
    if (axis >= NUM_TOWERS || end_position > 1) return axis;
    // Tower 1 at MAX gives 2 * 1 + 1 = 3, pin PE2.
    return pin_read(Endstop_Pins[2 * axis + end_position]) ? 1 : 0;
}
