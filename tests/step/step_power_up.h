// Shared set-up of the step tick tests: the simulated board, the built-in motor
// directions and mixer limits, the step generator initialised, a hook on every
// step pin, and the ticks run through the timer (support/step_ticks.h): a tick's
// steps rise at the next tick's start and fall at the timer's compare.
#pragma once

#include <string.h>

#include <algorithm>
#include <limits>

#include "setting.h"
#include "sim.h"
#include "step_motor.h"
#include "support/step_ticks.h"

inline constexpr uint8_t BUILT_IN_DIRECTIONS[NUM_MOTORS] = {1, 1, 0, 1, 1, 1};

// The drivers' times as the pins give them: per motor the shortest high and low time
// of its step line and the shortest time from a change of its direction line to the
// next rise of its step line, in core ticks, over every edge since reset().
struct PinTiming {
    static constexpr sim::Tick NONE = std::numeric_limits<sim::Tick>::max();
    sim::Tick rise_at[NUM_MOTORS] = {}, fall_at[NUM_MOTORS] = {}, dir_at[NUM_MOTORS] = {};
    bool risen[NUM_MOTORS] = {}, fallen[NUM_MOTORS] = {}, dir_changed[NUM_MOTORS] = {};
    sim::Tick min_high = NONE, min_low = NONE, min_setup = NONE;
    uint64_t rises = 0;

    void step_edge(uint8_t m, bool level) {
        const sim::Tick now = sim::now();
        if (level) {
            rises++;
            if (fallen[m]) min_low = std::min(min_low, now - fall_at[m]);
            if (dir_changed[m]) min_setup = std::min(min_setup, now - dir_at[m]);
            rise_at[m] = now;
            risen[m] = true;
        } else {
            if (risen[m]) min_high = std::min(min_high, now - rise_at[m]);
            fall_at[m] = now;
            fallen[m] = true;
        }
    }
    void dir_edge(uint8_t m) {
        dir_at[m] = sim::now();
        dir_changed[m] = true;
    }
    // The drivers' 2 us high, 2 us low and 1 us set-up (step_motor.h).
    bool drivers_satisfied() const {
        return (min_high == NONE || min_high >= STEP_PULSE_HIGH_US * sim::US) &&
               (min_low == NONE || min_low >= STEP_PULSE_LOW_US * sim::US) &&
               (min_setup == NONE || min_setup >= STEP_DIR_SETUP_US * sim::US);
    }
};
inline PinTiming pin_timing;

// `hook` gets every level change of a step pin with the motor number as its context.
// `before` and `after` run around every tick (support/step_ticks.h).
inline void step_power_up(sim::PinHook hook, void (*before)() = nullptr,
                          void (*after)() = nullptr) {
    sim::reset();
    pin_timing = PinTiming{};
    memcpy(Setting.motor_direction, BUILT_IN_DIRECTIONS, sizeof BUILT_IN_DIRECTIONS);
    Setting.mixer_ofp_max = 100;
    Setting.mixer_ofp_min = 0;
    Mixer_Init();
    Step_Motor_Init();
    step_ticks::install(before, after);
    static sim::PinHook user;
    user = hook;
    for (uint8_t m = 0; m < NUM_MOTORS; m++) {
        void *ctx = reinterpret_cast<void *>(uintptr_t{m});
        sim::pin_hook(
            Motor_Pins[m].step,
            [](Pin pin, bool level, void *c) {
                pin_timing.step_edge(static_cast<uint8_t>(uintptr_t(c)), level);
                if (user) user(pin, level, c);
            },
            ctx);
        sim::pin_hook(
            Motor_Pins[m].dir,
            [](Pin, bool, void *c) { pin_timing.dir_edge(static_cast<uint8_t>(uintptr_t(c))); },
            ctx);
    }
}
