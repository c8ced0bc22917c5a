// Shared oracle of the fuzz targets: a command that has not finished within the
// time limit is no hang while the machine is still moving for it. Coordinates are
// not bounded by the machine's size, a failed homing leaves the carriages where
// they are, and a settings page may set a homing speed of a fraction of a
// millimetre per second, so one move or one homing can legitimately take hours;
// what the targets must catch is a firmware that has stopped doing anything.
#pragma once

#include <array>
#include <cstdint>

#include "mechanics.h"
#include "sim.h"
#include "types.h"

// Long enough to see a step of the slowest motion the firmware makes: a homing
// tower steps at least every 100 000 homing ticks (11.25 s), a block's dominant
// axis at least 122 times a second.
constexpr sim::Tick MOTION_WINDOW = 15 * sim::SECOND;

// After a run that ended inside a command: true when some motor receives a step
// pulse during the next `window` of virtual time (only the interrupts run
// meanwhile; the abandoned command stays abandoned). Pulses a disabled driver
// ignores and steps lost against a stop count: the firmware is still stepping.
inline bool motion_progressing(sim::Tick window = MOTION_WINDOW) {
    auto edges = [] {
        std::array<uint64_t, NUM_MOTORS * 3> e{};
        for (unsigned m = 0; m < NUM_MOTORS; m++) {
            e[3 * m] = static_cast<uint64_t>(mechanics::motor_steps(m));
            e[3 * m + 1] = mechanics::ignored_steps(m);
            e[3 * m + 2] = mechanics::blocked_steps(m);
        }
        return e;
    };
    const auto before = edges();
    sim::wait_until(sim::now() + window);
    return edges() != before;
}
