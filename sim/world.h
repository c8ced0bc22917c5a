// The simulated printer around the chip, as one piece: every device model
// (mechanics, thermal plant, ...) attached to the board's pins, converter and
// timers. Call after sim::reset() and before the firmware starts.
#pragma once

#include <stdint.h>

#include "mechanics.h"

struct WorldOptions {
    uint64_t seed = 1;  // noise of the sensors
    mechanics::Options mechanics;  // carriage start heights, toolpath sampling
};

void world_power_on(const WorldOptions &options = WorldOptions());
