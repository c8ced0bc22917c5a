// Mixing extruder: which of the three extruder motors takes each extruder step.
//
// A mix is three percentages. Over every cycle of extruder steps each motor takes
// its share as one consecutive run: 50/30/20 repeats 0 0 0 0 0 1 1 1 2 2. Tool
// selection queues a new mix as a mixing-change block, applied by the step tick in
// order with the moves; the menu edits mixer.rate directly; a height gradient
// recomputes rate[0] and rate[1] from the commanded Z before every extruder step.
#include <stddef.h>
#include <string.h>

#include "board.h"
#include "irq_priority.h"
#include "main.h"
#include "planner.h"
#include "planner_arith.h"
#include "setting.h"
#include "step_motor.h"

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

// The step tick applies a mixing-change block in a tick that makes no step; the
// motor choice for the new mix is made here too, so that the first extruder step
// of the mix, which may fall in the busiest tick of a block, finds it kept.
void Apply_mix_rate(const uint8_t mix_rate[3]) {
    for (int i = 0; i < 3; i++) mixer.rate[i] = mix_rate[i];
    refresh_mix_choice();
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

// Greatest common divisor by Euclid's remainders: the same value as Max_Divisor
// (both give the other operand when one is 0, and the greatest common divisor
// otherwise), in at most ten divisions for shares below 100 instead of up to 98
// subtractions. tests/mixer compares Nozzle_Select with the subtraction search for
// every mix of three bytes.
static uint8_t divisor_by_remainders(uint8_t a, uint8_t b) {
    while (b != 0) {
        const uint8_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

__attribute__((always_inline)) static inline mix_choice_t choice_of(uint32_t key) {
    const uint8_t r0 = (key >> 8) & 0xFF, r1 = (key >> 16) & 0xFF, r2 = key >> 24;
    mix_choice_t c = {key, 0, 0, 0, 0, 0};
    const int full = r0 >= 100 ? 0 : r1 >= 100 ? 1 : r2 >= 100 ? 2 : -1;
    if (full >= 0) {
        c.full_step = static_cast<uint8_t>(1u << (E_AXIS + full));
        c.full_motor = static_cast<uint8_t>(full);
    } else {
        uint8_t g;
        if (r0 == 0) {
            g = divisor_by_remainders(r1, r2);
        } else if (r1 == 0) {
            g = divisor_by_remainders(r0, r2);
        } else if (r2 == 0) {
            g = divisor_by_remainders(r0, r1);
        } else {
            g = divisor_by_remainders(divisor_by_remainders(r0, r1), r2);
        }
        if (g != 0) {
            c.length = 100 / g;
            c.end0 = r0 / g;
            c.end1 = (r0 + r1) / g;
        }
    }
    return c;
}

void Nozzle_Select() {
    refresh_mix_choice();
    uint32_t motor = 0;  // the motor's bit, which only the step tick uses
    add_motor_of_kept_choice(motor);
}

// Gradient parameters of the built-in templates: flag 2k-1 runs from filament 0 at
// its maximum towards filament 1, flag 2k the reverse, over the height span k.
static constexpr float TEMPLATE_SPAN_MM[COLOR_TEMPLATES / 2] = {2, 10, 20, 50};

// The interpolated share, truncated toward zero. Any value outside -1..256 ends up
// at a limit after the min/max clamp of Color_change (limits are bytes), so the
// float is clamped there first: far beyond the end height the product could exceed
// the range of a 32-bit integer, and a NaN would have no integer value at all.
static int32_t truncate_share(float v) {
    if (!(v < 256.0f)) return 256;  // also NaN
    if (!(v > -1.0f)) return -1;
    return static_cast<int32_t>(v);
}

static int32_t clamp_share(int32_t v, uint8_t min, uint8_t max) {
    if (v >= max) v = max;
    if (min >= v) v = min;
    return v;
}

// What Color_change does at one height, as data. All of it but the share kept from
// rate[0] (start_p = end_p) depends only on the parameters, the height and the
// mixer limits.
struct gradient_outcome_t {
    bool reached;     // z >= start_h: the mix is set
    bool keep_rate0;  // start_p = end_p: the share is the current rate[0], clamped
    bool ends;        // end_h < z: the gradient switches itself off
    uint8_t share;    // the clamped share otherwise
};

// `min` and `max` are the mixer limits the outcome is made for.
static gradient_outcome_t gradient_outcome(uint8_t start_p, uint8_t end_p, float start_h,
                                           float end_h, float z, uint8_t min, uint8_t max) {
    gradient_outcome_t o = {z >= start_h, start_p == end_p, end_h < z, 0};
    if (o.reached && !o.keep_rate0) {
        const float thickness = end_h - start_h;
        int32_t v;
        if (thickness == 0.0f) {
            // A gradient of no height (custom start = end height) is a step: the end
            // share from its height on, instead of the 0/0 or x/0 of the ramp.
            v = end_p;
        } else if (start_p < end_p) {
            v = truncate_share(start_p + (end_p - start_p) * ((z - start_h) / thickness));
        } else {
            v = truncate_share(start_p - (start_p - end_p) * ((z - start_h) / thickness));
        }
        o.share = static_cast<uint8_t>(clamp_share(v, min, max));
    }
    return o;
}

// A gradient step ready to apply: what gradient_outcome gives, as the rates it sets.
enum class GradientMode : uint8_t {
    NONE,  // below the start height: the mix stays
    SET,   // rate[0] and rate[1] become `rates`
    KEEP,  // rate[0] clamped to the mixer limits, rate[1] = 100 - rate[0]
};
struct gradient_step_t {
    uint8_t rates[2];  // SET: rate[0] = share, rate[1] = 100 - share
    GradientMode mode;
    bool ends;  // the gradient switches itself off
};

static gradient_step_t step_of(const gradient_outcome_t &o) {
    gradient_step_t g = {
        {o.share, static_cast<uint8_t>(100 - o.share)}, GradientMode::NONE, o.ends};
    if (o.reached) g.mode = o.keep_rate0 ? GradientMode::KEEP : GradientMode::SET;
    return g;
}

static_assert(offsetof(mixer_t, rate) == 0, "rate[0] and rate[1] are set as one halfword");

// What a step does to rate[0] and rate[1] of `rates`: the share, or the current
// rate[0] clamped to the mixer limits, and 100 - rate[0], once the start height is
// reached.
__attribute__((always_inline)) static inline void step_rates(const gradient_step_t &g,
                                                             uint8_t rates[2]) {
    if (g.mode == GradientMode::SET) {
        memcpy(rates, g.rates, sizeof g.rates);
    } else if (g.mode == GradientMode::KEEP) {
        rates[0] = static_cast<uint8_t>(clamp_share(rates[0], mixer.min, mixer.max));
        rates[1] = static_cast<uint8_t>(100 - rates[0]);
    }
}

// What Color_change does to the mixer, from the outcome: the rates, and the flag
// cleared beyond the end height.
__attribute__((always_inline)) static inline void apply_gradient(const gradient_step_t &g) {
    step_rates(g, mixer.rate);
    if (g.ends) color_change_flag = 0;
}

void Color_change(uint8_t start_p, uint8_t end_p, float start_h, float end_h) {
    apply_gradient(step_of(gradient_outcome(start_p, end_p, start_h, end_h, Current_Position[2],
                                            mixer.min, mixer.max)));
}

// Everything a gradient step reads besides rate[0]. Heights are compared as bit
// patterns: equal bits are equal floats, so a hit always repeats the computation
// exactly (a miss on -0 versus +0 only costs a recomputation).
struct gradient_key_t {
    uint32_t z;         // Current_Position[2]
    uint32_t h0, h1;    // template: reference height, 0; custom: start, end height
    uint32_t selector;  // color_change_flag (1..14) << 16 | mixer.max << 8 | mixer.min
    uint16_t percents;  // custom: start | end percent << 8; template: 0
};

static_assert(offsetof(mixer_t, max) == offsetof(mixer_t, min) + 1,
              "the mixer limits are read as one halfword");

static uint32_t selector_of(uint8_t flag) {
    uint16_t limits;
    memcpy(&limits, &mixer.min, sizeof limits);
    return uint32_t{flag} << 16 | limits;
}

// The gradient parameters `flag` selects at height z, as a key.
static gradient_key_t gradient_key_of(uint8_t flag, uint32_t z) {
    if (flag <= COLOR_TEMPLATES)
        return {z, float_bits(basic_axis_position[2]), 0, selector_of(flag), 0};
    const int k = flag - (COLOR_TEMPLATES + 1);
    return {z, float_bits(Setting.custom_conf_start_height[k]),
            float_bits(Setting.custom_conf_end_height[k]), selector_of(flag),
            static_cast<uint16_t>(Setting.custom_conf_start_percent[k] |
                                  Setting.custom_conf_end_percent[k] << 8)};
}

static bool same_key(const gradient_key_t &a, const gradient_key_t &b) {
    return a.z == b.z && a.h0 == b.h0 && a.h1 == b.h1 && a.selector == b.selector &&
           a.percents == b.percents;
}

// Everything from the key alone: the menu may change the limits while the command
// side prepares an outcome.
static gradient_step_t gradient_step_of(const gradient_key_t &key) {
    const float z = float_from_bits(key.z), h0 = float_from_bits(key.h0);
    const uint8_t min = key.selector & 0xFFu, max = (key.selector >> 8) & 0xFFu,
                  flag = static_cast<uint8_t>(key.selector >> 16);
    if (flag > COLOR_TEMPLATES)
        return step_of(gradient_outcome(key.percents & 0xFFu,
                                        static_cast<uint8_t>(key.percents >> 8), h0,
                                        float_from_bits(key.h1), z, min, max));
    const float end_h = h0 + TEMPLATE_SPAN_MM[(flag - 1) / 2];
    return step_of(flag % 2 == 1 ? gradient_outcome(max, min, h0, end_h, z, min, max)
                                 : gradient_outcome(min, max, h0, end_h, z, min, max));
}

// The last gradient step and the key it was made for, in one record the tick reaches
// from one address; `fast` makes a template's usual step a single compare. Why it is
// kept and how the key matches: docs/step_tick.md, "The kept gradient step".
constexpr uint32_t NO_FAST_STEP = UINT32_MAX;
static struct {
    gradient_key_t key;
    gradient_step_t step;
    uint32_t fast;
} kept = {{}, {}, NO_FAST_STEP};

static void keep(const gradient_key_t &key, const gradient_step_t &step) {
    kept.key = key;
    kept.step = step;
    const bool plain =
        (key.selector >> 16) <= COLOR_TEMPLATES && step.mode == GradientMode::SET && !step.ends;
    kept.fast = plain ? key.selector : NO_FAST_STEP;
}

void New_mix_choice() { Mix_choice = choice_of(mix_key(mixer.rate)); }

// The kept gradient step for `key`, with the extruder choice for the mix it leaves,
// worked out on the command side.
struct gradient_entry_t {
    gradient_key_t key;
    gradient_step_t step;
    mix_choice_t choice;
};

static gradient_entry_t gradient_entry_of(const gradient_key_t &key) {
    const gradient_step_t step = gradient_step_of(key);
    uint8_t rates[3] = {mixer.rate[0], mixer.rate[1], mixer.rate[2]};
    step_rates(step, rates);
    return {key, step, choice_of(mix_key(rates))};
}

// Makes the entry the tick's kept one; the caller holds the step tick off. The
// inputs may have changed since the key was read: the tick compares them at every
// step, and the kept step and choice are only ever taken for the inputs they were
// made for. A gradient the tick has switched off in the meantime stays off.
static void install_gradient(const gradient_entry_t &entry, uint8_t flag) {
    if (color_change_flag != flag) return;
    keep(entry.key, entry.step);
    Mix_choice = entry.choice;
}

static bool gradient_flag_valid(uint8_t flag) {
    return flag != 0 && flag <= COLOR_TEMPLATES + COLOR_CUSTOM_CONFS;
}

void Gradient_publish_height(float z) {
    const uint8_t flag = color_change_flag;
    if (!gradient_flag_valid(flag)) {
        Current_Position[Z_AXIS] = z;
        return;
    }
    const gradient_entry_t entry = gradient_entry_of(gradient_key_of(flag, float_bits(z)));
    const uint32_t mask = irq_mask_from(IRQ_STEP_TICK.preempt);
    Current_Position[Z_AXIS] = z;
    install_gradient(entry, flag);
    irq_unmask(mask);
}

void Gradient_select(uint8_t flag) {
    get_current_position(Z_AXIS);
    if (!gradient_flag_valid(flag)) {
        color_change_flag = flag;
        return;
    }
    const gradient_entry_t entry =
        gradient_entry_of(gradient_key_of(flag, float_bits(Current_Position[Z_AXIS])));
    const uint32_t mask = irq_mask_from(IRQ_STEP_TICK.preempt);
    color_change_flag = flag;
    install_gradient(entry, flag);
    irq_unmask(mask);
}

// A new input set in the tick: the interpolation here.
__attribute__((noinline)) static void new_step(const gradient_key_t &key) {
    keep(key, gradient_step_of(key));
}

// A template's key differs from the kept one only in z, h0 or the selector: h1 and
// the percents are 0 in every template key.
__attribute__((noinline)) static void new_template_step(uint32_t z, uint32_t h0,
                                                        uint32_t selector) {
    new_step({z, h0, 0, selector, 0});
}

__attribute__((noinline)) static void check_custom_key(uint8_t flag, uint32_t z) {
    const gradient_key_t key = gradient_key_of(flag, z);
    if (!same_key(key, kept.key)) new_step(key);
}

// Everything but the fast step.
__attribute__((noinline)) static void gradient_step_in_full(uint8_t flag) {
    if (!gradient_flag_valid(flag)) return;
    const uint32_t z = float_bits(Current_Position[2]);
    if (flag <= COLOR_TEMPLATES) {
        const uint32_t h0 = float_bits(basic_axis_position[2]), selector = selector_of(flag);
        if (z != kept.key.z || h0 != kept.key.h0 || selector != kept.key.selector)
            new_template_step(z, h0, selector);
    } else {
        check_custom_key(flag, z);
    }
    apply_gradient(kept.step);
}

// color_control for color_change_flag = flag: the kept step when it is the usual
// one of a template gradient, otherwise the rest (gradient_step_in_full).
__attribute__((always_inline)) static inline void gradient_step(uint8_t flag) {
    if (float_bits(Current_Position[2]) == kept.key.z &&
        float_bits(basic_axis_position[2]) == kept.key.h0 && selector_of(flag) == kept.fast) {
        memcpy(mixer.rate, kept.step.rates, sizeof kept.step.rates);
        return;
    }
    gradient_step_in_full(flag);
}

void color_control() { gradient_step(color_change_flag); }

void Extruder_step_inputs() {
    if (const uint8_t flag = color_change_flag; flag != 0) gradient_step(flag);
    refresh_mix_choice();
}
