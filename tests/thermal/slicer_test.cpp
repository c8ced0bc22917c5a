// A slicer's start and end code, streamed line by line as a host does (each line
// after the previous "ok"): heat first, print, cool down, no runaway.
#include <gtest/gtest.h>

#include "scenario.h"
#include "setting.h"

namespace {

TEST(Slicer, HeatPrintCoolDown) {
    scenario::boot();
    const char *const lines[] = {
        "M140 S60",
        "M104 S200",
        "M190 S60",
        "M109 S200",
        "G28",
        "G90",
        "M82",
        "G92 E0",
        "M106 S255",
        "G1 Z5 F3000",
        "G1 X10 Y10 F3000",
        "G1 X20 Y10 E1.5 F1200",
        "G1 X20 Y20 E3.0",
        "M107",
        "G1 X10 Y20 E4.5",
        "M104 S0",
        "M140 S0",
        "M84",
    };
    float nozzle_at_first_move = 0, bed_at_first_move = 0;
    for (const char *line : lines) {
        const std::string out = harness::command(line, "ok\r\n", 900 * sim::SECOND);
        ASSERT_NE(out.find("ok\r\n"), std::string::npos) << line << ": " << out;
        EXPECT_EQ(out.find("Error"), std::string::npos) << line << ": " << out;
        if (std::string(line) == "G28") {
            nozzle_at_first_move = Current_Temperature[NOZZLE0];
            bed_at_first_move = Current_Temperature[BED];
        }
    }
    EXPECT_GE(nozzle_at_first_move, 195.0f);
    EXPECT_GE(bed_at_first_move, 55.0f);
    harness::run_for(120 * sim::SECOND);
    EXPECT_EQ(Thermal_runaway_heater, NO_RUNAWAY);
    EXPECT_EQ(thermal::heater_duty(NOZZLE0), 0.0);
    EXPECT_EQ(thermal::heater_duty(BED), 0.0);
    EXPECT_LT(thermal::block_temperature(NOZZLE0), 150.0);
}

}  // namespace
