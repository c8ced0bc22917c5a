// Mixing extruder: which of the three extruder motors takes each extruder step.
//
// A mix is three percentages. Over every cycle of extruder steps each motor takes
// its share as one consecutive run: 50/30/20 repeats 0 0 0 0 0 1 1 1 2 2. Tool
// selection queues a new mix as a mixing-change block, applied by the step tick in
// order with the moves; the menu edits mixer.rate directly; a height gradient
// recomputes rate[0] and rate[1] from the commanded Z before every extruder step.
#include "main.h"
#include "planner.h"
#include "setting.h"
#include "step_motor.h"

mixer_t mixer;
uint8_t nozzle_select;
uint8_t color_change_flag;
float basic_axis_position[3];

void Mixer_Init() {
    mixer.max = Setting.mixer_ofp_max;
    mixer.min = Setting.mixer_ofp_min;
    mixer.rate[0] = mixer.max;
    mixer.rate[1] = mixer.min;
    mixer.rate[2] = mixer.min;
    mixer.counts = 0;
}

void Prepare_mixer() { Plan_mix_rate(&mixer); }

void Plan_mix_rate(mixer_t *m) { Plan_buffer_mix(m->rate_buf); }

void Apply_mix_rate(const uint8_t mix_rate[3]) {
    for (int i = 0; i < 3; i++) mixer.rate[i] = mix_rate[i];
}

void get_current_position(uint8_t axis) {
    if (axis < 3) basic_axis_position[axis] = Current_Position[axis];
}

// Greatest common divisor by repeated subtraction. A zero operand would never end
// the loop (x - 0 = x), and this runs in the step tick: the other operand is
// returned instead, the divisor of a single non-zero rate being that rate.
uint8_t Max_Divisor(uint8_t a, uint8_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    while (a != b) {
        if (b < a) {
            a -= b;
        } else {
            b -= a;
        }
    }
    return a;
}

// The cycle of a mix: length and the ends of the runs of motors 0 and 1, in steps.
struct mix_cycle_t {
    int32_t length;  // 0: all three rates are 0
    int32_t end0;
    int32_t end1;
};

static mix_cycle_t cycle_of(uint8_t r0, uint8_t r1, uint8_t r2) {
    uint8_t g;
    if (r0 == 0) {
        g = Max_Divisor(r1, r2);
    } else if (r1 == 0) {
        g = Max_Divisor(r0, r2);
    } else if (r2 == 0) {
        g = Max_Divisor(r0, r1);
    } else {
        g = Max_Divisor(Max_Divisor(r0, r1), r2);
    }
    if (g == 0) return {0, 0, 0};
    return {100 / g, r0 / g, (r0 + r1) / g};
}

void Nozzle_Select() {
    const uint8_t r0 = mixer.rate[0], r1 = mixer.rate[1], r2 = mixer.rate[2];
    if (r0 >= 100) {
        nozzle_select = 0;
        return;
    }
    if (r1 >= 100) {
        nozzle_select = 1;
        return;
    }
    if (r2 >= 100) {
        nozzle_select = 2;
        return;
    }
    // The divisor search costs up to about a hundred subtractions, at every
    // extruder step; the mix changes rarely, so the cycle of the last mix is kept.
    static uint8_t cached_rates[3];
    static mix_cycle_t cached = {0, 0, 0};  // the cycle of 0/0/0
    if (r0 != cached_rates[0] || r1 != cached_rates[1] || r2 != cached_rates[2]) {
        cached = cycle_of(r0, r1, r2);
        cached_rates[0] = r0;
        cached_rates[1] = r1;
        cached_rates[2] = r2;
    }
    const mix_cycle_t c = cached;
    if (c.length == 0) {  // all three rates 0
        mixer.counts = 0;
        return;
    }
    if (mixer.counts < c.end0) {
        nozzle_select = 0;
        mixer.counts += 1;
    } else if (mixer.counts < c.end1) {
        nozzle_select = 1;
        mixer.counts += 1;
    } else if (mixer.counts < c.length) {
        nozzle_select = 2;
        mixer.counts += 1;
    }
    if (mixer.counts >= c.length) mixer.counts = 0;
}

// Gradient parameters of the built-in templates: flag 2k-1 runs from filament 0 at
// its maximum towards filament 1, flag 2k the reverse, over the height span k.
static constexpr float TEMPLATE_SPAN_MM[COLOR_TEMPLATES / 2] = {2, 10, 20, 50};

void color_control() {
    const uint8_t flag = color_change_flag;
    if (flag == 0) return;
    if (flag <= COLOR_TEMPLATES) {
        const float base = basic_axis_position[2];
        const float end_h = base + TEMPLATE_SPAN_MM[(flag - 1) / 2];
        if (flag % 2 == 1) {
            Color_change(mixer.max, mixer.min, base, end_h);
        } else {
            Color_change(mixer.min, mixer.max, base, end_h);
        }
    } else if (flag <= COLOR_TEMPLATES + COLOR_CUSTOM_CONFS) {
        const int k = flag - (COLOR_TEMPLATES + 1);
        Color_change(Setting.custom_conf_start_percent[k], Setting.custom_conf_end_percent[k],
                     Setting.custom_conf_start_height[k], Setting.custom_conf_end_height[k]);
    }
}

// The interpolated share, truncated toward zero. Any value outside -1..256 ends up
// at a limit after the min/max clamp of Color_change (limits are bytes), so the
// float is clamped there first: far beyond the end height the product could exceed
// the range of a 32-bit integer, and a NaN would have no integer value at all.
static int32_t truncate_share(float v) {
    if (!(v < 256.0f)) return 256;  // also NaN
    if (!(v > -1.0f)) return -1;
    return static_cast<int32_t>(v);
}

void Color_change(uint8_t start_p, uint8_t end_p, float start_h, float end_h) {
    const float z = Current_Position[2];
    const float thickness = end_h - start_h;
    if (z >= start_h) {
        int32_t v;
        if (start_p == end_p) {
            v = mixer.rate[0];
        } else if (thickness == 0.0f) {
            // A gradient of no height (custom start = end height) is a step: the end
            // share from its height on, instead of the 0/0 or x/0 of the ramp.
            v = end_p;
        } else if (start_p < end_p) {
            v = truncate_share(start_p + (end_p - start_p) * ((z - start_h) / thickness));
        } else {
            v = truncate_share(start_p - (start_p - end_p) * ((z - start_h) / thickness));
        }
        if (v >= mixer.max) v = mixer.max;
        if (mixer.min >= v) v = mixer.min;
        mixer.rate[0] = static_cast<uint8_t>(v);
        mixer.rate[1] = static_cast<uint8_t>(100 - mixer.rate[0]);
    }
    if (end_h < z) color_change_flag = 0;
}
