// The simulated printer around the chip, as one piece: every device model
// (mechanics, thermal plant, LCD, encoder, ...) attached to the board's pins,
// converter and timers. Call after sim::reset() and before the firmware starts.
#pragma once

#include <stdint.h>

#include "encoder.h"
#include "lcd.h"
#include "mechanics.h"

struct WorldOptions {
    uint64_t seed = 1;             // noise of the sensors, bounce of the encoder's contacts
    mechanics::Options mechanics;  // carriage start heights, toolpath sampling
    lcd::Options lcd;              // controller clock, state at start
    encoder::Options encoder;      // detent interval, press time, bounce (seed set from `seed`)
};

void world_power_on(const WorldOptions &options = WorldOptions());
