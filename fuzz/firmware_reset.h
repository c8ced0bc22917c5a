// Power cycle for the fuzz targets: every firmware global back to its power-up
// value (initialised data restored, the rest zeroed), then the board and the
// simulated printer reset and the firmware started, as after switching on.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Restores the firmware's globals. The first call records their initial values.
void firmware_globals_reset();
// firmware_reset.cpp also defines LLVMFuzzerInitialize for both targets.
