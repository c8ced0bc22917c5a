// A regulated heater whose sensor fails (an open thermistor reads about -19 C) is
// switched off, and the machine stops as after a runaway: the host is told, every
// heater stays off, a heat-and-wait returns. Without the stop the print went on
// cold with nothing but a reading of 0.0 to show for it.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"
#include "setting.h"

namespace {

TEST(SensorFailure, AnOpenSensorAtTargetStopsTheMachineAndTellsTheHost) {
    scenario::boot();
    harness::command("M104 S200");
    ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 199, 180 * sim::SECOND));
    harness::take_output();
    thermal::set_sensor_fault(NOZZLE0, thermal::SensorFault::OPEN);
    ASSERT_TRUE(scenario::run_until_trip(5 * sim::SECOND));
    EXPECT_EQ(Thermal_runaway_heater, NOZZLE0);
    harness::run_for(100 * sim::MS);  // the message on the wire
    EXPECT_NE(harness::take_output().find(
                  "Error: Sensor failure on nozzle T0, heaters off until reset\n"),
              std::string::npos);
    EXPECT_EQ(Current_Temperature[NOZZLE0], 0.0f);
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 0.0f);
    EXPECT_NE(harness::command("M104 S200").find("Error: Heating refused"), std::string::npos);
}

// A heat-and-wait whose sensor fails returns instead of waiting for ever.
TEST(SensorFailure, AnOpenSensorEndsAHeatAndWait) {
    scenario::boot();
    thermal::set_sensor_fault(BED, thermal::SensorFault::OPEN);
    const std::string reply = harness::command("M190 S60", "ok\r\n", 10 * sim::SECOND);
    EXPECT_NE(reply.find("Error: Sensor failure on bed, heaters off until reset\n"),
              std::string::npos)
        << reply;
    EXPECT_EQ(Thermal_runaway_heater, BED);
}

// A heater with no target may have no sensor at all (every slot is enabled from
// power-up, at target 0): nothing trips, and a target set later does.
TEST(SensorFailure, AnOpenSensorOfAHeaterWithoutTargetIsNotAFault) {
    scenario::boot();
    thermal::set_sensor_fault(BED, thermal::SensorFault::OPEN);
    harness::command("M104 S60");
    harness::run_for(20 * sim::SECOND);
    EXPECT_EQ(Thermal_runaway_heater, NO_RUNAWAY);
    harness::command("M140 S60");
    EXPECT_TRUE(scenario::run_until_trip(sim::SECOND));
    EXPECT_EQ(Thermal_runaway_heater, BED);
}

}  // namespace
