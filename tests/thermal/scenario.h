// Scenario helpers: the firmware booted on the simulated printer, commands sent
// as a host would, and runs until a reading or a runaway trip.
#pragma once

#include <string>

#include "adc.h"
#include "harness.h"
#include "main.h"
#include "thermal.h"

namespace scenario {

inline void boot() {
    harness::boot();
    harness::take_output();
}

// Runs until the published reading of `heater` reaches `celsius`, or the limit.
inline bool run_until_reading(uint8_t heater, float celsius, sim::Tick limit) {
    return harness::run_until([&] { return Current_Temperature[heater] >= celsius; }, limit);
}

inline bool run_until_trip(sim::Tick limit) {
    return harness::run_until([] { return Thermal_runaway_heater != NO_RUNAWAY; }, limit);
}

}  // namespace scenario
