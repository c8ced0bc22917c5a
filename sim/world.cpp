// Attaches every device model of the simulated printer.
#include "world.h"

void world_power_on(const WorldOptions &options) { mechanics::attach(options.mechanics); }
