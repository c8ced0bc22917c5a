// Shared set-up of the step tick tests: the simulated board, the built-in motor
// directions and mixer limits, the step generator initialised, and a hook on every
// step pin.
#pragma once

#include <string.h>

#include "setting.h"
#include "sim.h"
#include "step_motor.h"

inline constexpr uint8_t BUILT_IN_DIRECTIONS[NUM_MOTORS] = {1, 1, 0, 1, 1, 1};

// `hook` gets the motor number as its context.
inline void step_power_up(sim::PinHook hook) {
    sim::reset();
    memcpy(Setting.motor_direction, BUILT_IN_DIRECTIONS, sizeof BUILT_IN_DIRECTIONS);
    Setting.mixer_ofp_max = 100;
    Setting.mixer_ofp_min = 0;
    Mixer_Init();
    Step_Motor_Init();
    for (uint8_t m = 0; m < NUM_MOTORS; m++)
        sim::pin_hook(Motor_Pins[m].step, hook, reinterpret_cast<void *>(uintptr_t{m}));
}
