// Step pulses: the slow start, the falls turned off and on, and the pulses made in
// software (step_motor_pulse.h).
#include "step_motor_pulse.h"

#include "board.h"
#include "irq_priority.h"

step_rise_table_t Step_rise_masks = STEP_RAISE;
volatile uint32_t Step_fall_words[BOARD_PORTS];

void step_pulses_init() {
    uint16_t masks[BOARD_PORTS] = {};
    for (unsigned port = 0; port < BOARD_PORTS; port++) {
        masks[port] = static_cast<uint16_t>(step_fall_word(port) >> 16);
        Step_fall_words[port] = step_fall_word(port);
    }
    step_falls_init(masks, Step_fall_words, STEP_FALL_DELAY);
    step_state_t &st = Step_state;
    st.falls_on = false;
    st.rise_limit = 0;  // the first tick's slow start turns the falls on
    st.pending = 0;
    st.low_since = pulse_clock();
}

static void falls_off() {
    step_falls_enable(false);
    Step_state.falls_on = false;
    Step_state.rise_limit = 0;
}

// Waits until the compare of this interval has made its stores: from
// STEP_FALL_DONE_COUNT on (a count read a few cycles before the clock only makes the
// wait longer).
void step_pulses_wait_fall_done(uint32_t count) {
    if (count < STEP_FALL_DONE_COUNT)
        pulse_wait(pulse_clock(), (STEP_FALL_DONE_COUNT - count) * PULSE_CYCLES_PER_COUNT);
}

// The set-up's start kept for the slow start's wait (the low time's start moved
// forward), and the next tick sent there.
void step_pulses_direction_written_slowly() {
    step_state_t &st = Step_state;
    const uint32_t start = pulse_clock() + PULSE_DIR_CYCLES - PULSE_LOW_CYCLES;
    if (static_cast<int32_t>(start - st.low_since) > 0) st.low_since = start;
    st.rise_limit = 0;
}

// Rise, high time, fall, after the low time since low_since; the pins are low.
static void whole_pulse(motor_set_t motors) {
    step_state_t &st = Step_state;
    pulse_wait(st.low_since, PULSE_LOW_CYCLES);
    raise_step_pins(motors, std::make_index_sequence<STEP_PORTS.count>{});
    pulse_wait(pulse_clock(), PULSE_HIGH_CYCLES);
    lower_step_pins(std::make_index_sequence<STEP_PORTS.count>{});
    st.low_since = pulse_clock();
}

// Whether the next rise, at a fast start, comes at least `cycles` after now: it comes
// RISE_EARLIEST_CYCLES after the next update at the soonest, and the next update is
// at least (reload - count) counts away.
static bool next_rise_at_least(uint32_t cycles) {
    const uint32_t reload = timer_period(Timer::TIM8), count = timer_count(Timer::TIM8);
    return count <= reload &&
           (reload - count) * PULSE_CYCLES_PER_COUNT + RISE_EARLIEST_CYCLES >= cycles;
}

// The falls back on for the next tick if its rise is sure to find the pins low for
// the low time: the reload and every period this tick may still write are at least
// STEP_PERIOD_HW_MIN (shorter ones turn them off again), and `since_update` (at most
// the time since this interval's update) leaves that much before the next one.
static void falls_on_if_room(uint32_t since_update) {
    step_state_t &st = Step_state;
    if (st.run.short_periods || timer_period(Timer::TIM8) < STEP_PERIOD_HW_MIN) return;
    constexpr uint32_t NEXT_RISE =
        (STEP_PERIOD_HW_MIN + 1u) * PULSE_CYCLES_PER_COUNT + RISE_EARLIEST_CYCLES;
    if (since_update + PULSE_LOW_CYCLES > NEXT_RISE) return;
    step_falls_enable(true);
    st.falls_on = true;
    st.rise_limit = PULSE_FAST_START;
}

// A tick that cannot take the fast start: held off too long (count), the falls off,
// or a rise that has to wait for a direction's set-up. `count` was read as the
// handler began.
void step_pulses_slow_start(uint32_t count) {
    step_state_t &st = Step_state;
    const uint32_t began = pulse_clock();
    if (st.falls_on) {
        falls_off();
        st.low_since = began;  // a store of this interval's compare may still be on its way
    }
    const motor_set_t motors = st.pending;
    st.pending = 0;
    if (motors != 0) whole_pulse(motors);
    // From the count's reading to `began`: the handler's call, within the rise's bound.
    falls_on_if_room(pulse_clock() - began + RISE_AFTER_COUNT_CYCLES +
                     (count + 1) * PULSE_CYCLES_PER_COUNT);
}

void step_pulses_short_period() {
    step_state_t &st = Step_state;
    if (!st.falls_on) return;
    // The reload written so far is at least STEP_PERIOD_HW_MIN: the compare comes.
    if (st.pending != 0) step_pulses_wait_fall_done(timer_count(Timer::TIM8));
    falls_off();
    st.low_since = pulse_clock();
}

void step_pulses_now(motor_set_t motors) {
    step_state_t &st = Step_state;
    if (st.falls_on) {
        step_pulses_wait_fall_done(timer_count(Timer::TIM8));  // no compare may cut the pulse short
        if (st.pending != 0) st.low_since = pulse_clock();
    }
    whole_pulse(motors);
    if (st.falls_on && !next_rise_at_least(PULSE_LOW_CYCLES)) st.rise_limit = 0;
}

void step_pulses_stop() {
    step_state_t &st = Step_state;
    const uint32_t mask = irq_mask_from(IRQ_STEP_TICK.preempt);
    falls_off();
    irq_unmask(mask);
    // Steps raised at the last tick's start may be high still: their compare will not
    // come any more.
    pulse_wait(pulse_clock(), PULSE_HIGH_CYCLES);
    lower_step_pins(std::make_index_sequence<STEP_PORTS.count>{});
    st.low_since = pulse_clock();
    const motor_set_t motors = st.pending;
    st.pending = 0;
    if (motors != 0) whole_pulse(motors);
}
