// Attaches every device model of the simulated printer.
#include "world.h"

#include "thermal.h"

void world_power_on(const WorldOptions &options) {
    mechanics::attach(options.mechanics);
    thermal::attach(options.seed);
    lcd::attach(options.lcd);
    encoder::Options knob = options.encoder;
    knob.seed = options.seed;
    encoder::attach(knob);
}
