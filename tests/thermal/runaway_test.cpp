// Thermal runaway protection on the simulated plant: normal heat-ups and a fan
// switching on never trip it; a heater whose power does not reach its block or
// whose thermistor has left the block always does, and then nothing heats again.
#include <gtest/gtest.h>

#include "Command_mcode.h"
#include "board.h"
#include "scenario.h"
#include "setting.h"
#include "step_motor.h"

namespace {

enum class Fault { NONE, HEATER_DISCONNECTED, THERMISTOR_LOOSE, FAN_ON };
enum class When { FROM_START, AT_TARGET };

struct RunawayCase {
    const char *name;
    uint8_t heater;
    const char *heat_command;
    float target;
    Fault fault;
    When when;
    bool trips;
    double ambient = thermal::DEFAULT_AMBIENT_C;
};

const RunawayCase CASES[] = {
    {"NozzleNormalHeatUp", NOZZLE0, "M104 S200", 200, Fault::NONE, When::FROM_START, false},
    {"NozzleHotTarget", NOZZLE0, "M104 S265", 265, Fault::NONE, When::FROM_START, false},
    {"BedNormalHeatUp", BED, "M140 S60", 60, Fault::NONE, When::FROM_START, false},
    {"BedHotTarget", BED, "M140 S110", 110, Fault::NONE, When::FROM_START, false},
    {"NozzleColdRoom", NOZZLE0, "M104 S250", 250, Fault::NONE, When::FROM_START, false, 10},
    {"BedColdRoom", BED, "M140 S100", 100, Fault::NONE, When::FROM_START, false, 10},
    {"NozzleDisconnectedColdRoom", NOZZLE0, "M104 S200", 200, Fault::HEATER_DISCONNECTED,
     When::FROM_START, true, 10},
    {"NozzleDisconnected", NOZZLE0, "M104 S200", 200, Fault::HEATER_DISCONNECTED, When::FROM_START,
     true},
    {"NozzleDisconnectedAtTarget", NOZZLE0, "M104 S200", 200, Fault::HEATER_DISCONNECTED,
     When::AT_TARGET, true},
    {"BedDisconnected", BED, "M140 S60", 60, Fault::HEATER_DISCONNECTED, When::FROM_START, true},
    {"NozzleThermistorLooseAtTarget", NOZZLE0, "M104 S200", 200, Fault::THERMISTOR_LOOSE,
     When::AT_TARGET, true},
    {"NozzleThermistorLooseFromStart", NOZZLE0, "M104 S200", 200, Fault::THERMISTOR_LOOSE,
     When::FROM_START, true},
    {"BedThermistorLooseAtTarget", BED, "M140 S60", 60, Fault::THERMISTOR_LOOSE, When::AT_TARGET,
     true},
    {"NozzleFanOnAtTarget", NOZZLE0, "M104 S200", 200, Fault::FAN_ON, When::AT_TARGET, false},
    {"NozzleFanOnAtHotTarget", NOZZLE0, "M104 S260", 260, Fault::FAN_ON, When::AT_TARGET, false},
    {"BedDisconnectedAtTarget", BED, "M140 S60", 60, Fault::HEATER_DISCONNECTED, When::AT_TARGET,
     true},
    {"BedThermistorLooseFromStart", BED, "M140 S60", 60, Fault::THERMISTOR_LOOSE, When::FROM_START,
     true},
};

void PrintTo(const RunawayCase &c, std::ostream *os) { *os << c.name; }

void inject(const RunawayCase &c) {
    switch (c.fault) {
    case Fault::NONE: break;
    case Fault::HEATER_DISCONNECTED: thermal::set_heater_disconnected(c.heater, true); break;
    case Fault::THERMISTOR_LOOSE: thermal::set_thermistor_loose(c.heater, true); break;
    case Fault::FAN_ON: harness::command("M106 S255"); break;
    }
}

class Runaway : public ::testing::TestWithParam<RunawayCase> {};

TEST_P(Runaway, TripsExactlyOnFaults) {
    const RunawayCase &c = GetParam();
    harness::boot(false);
    thermal::set_ambient(c.ambient);
    main_startup();
    harness::take_output();
    // The fans run at full speed from power-up: the heat-ups are done against the
    // part fan, except where the fan is to come on at the target.
    if (c.fault == Fault::FAN_ON) {
        harness::command("M107");
        ASSERT_EQ(thermal::fan_duty(0), 0.0);
    }
    if (c.when == When::FROM_START) inject(c);
    harness::command(c.heat_command);
    if (c.when == When::AT_TARGET) {
        ASSERT_TRUE(scenario::run_until_reading(c.heater, c.target - 1, 600 * sim::SECOND));
        harness::run_for(30 * sim::SECOND);
        inject(c);
    }
    const bool tripped = scenario::run_until_trip(600 * sim::SECOND);
    EXPECT_EQ(tripped, c.trips);
    if (!c.trips) {
        // Regulated, not just untripped: settled within 2 degrees of the target.
        EXPECT_NEAR(Current_Temperature[c.heater], c.target, 2.0f);
        return;
    }
    EXPECT_EQ(Thermal_runaway_heater, c.heater);
    harness::settle_serial();
    const std::string name = c.heater == BED ? "bed" : "nozzle T0";
    EXPECT_NE(
        harness::output().find("Error: Thermal runaway on " + name + ", heaters off until reset\n"),
        std::string::npos);
    EXPECT_EQ(std::string(message).rfind("Thermal runaway ", 0), 0u);
    for (uint8_t h = 0; h < thermal::HEATERS; h++)
        EXPECT_EQ(thermal::heater_duty(h), 0.0) << int(h);
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(pin_read(m.enable));  // drivers off
    // The block gets no more heat, whatever its thermistor says.
    const double block = thermal::block_temperature(c.heater);
    harness::run_for(60 * sim::SECOND);
    EXPECT_LE(thermal::block_temperature(c.heater), block);
}

INSTANTIATE_TEST_SUITE_P(Cases, Runaway, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// After a trip the heat commands are refused with an error line, the heaters stay
// at power 0, and switching a heater off is still accepted.
TEST(RunawayLatch, RefusesHeatingUntilReset) {
    scenario::boot();
    thermal::set_heater_disconnected(NOZZLE0, true);
    harness::command("M104 S200");
    ASSERT_TRUE(scenario::run_until_trip(120 * sim::SECOND));
    harness::settle_serial();
    harness::take_output();
    thermal::set_heater_disconnected(NOZZLE0, false);
    for (const char *line : {"M104 S200", "M109 S200", "M140 S60", "M190 S60"}) {
        const std::string out = harness::command(line);
        EXPECT_EQ(out,
                  "Error: Heating refused after thermal runaway on nozzle T0, reset to clear\n"
                  "ok\r\n")
            << line;
    }
    harness::run_for(10 * sim::SECOND);
    for (uint8_t h = 0; h < thermal::HEATERS; h++) {
        EXPECT_EQ(Setting.targe_temperature[h], 0.0f);
        EXPECT_EQ(thermal::heater_duty(h), 0.0);
    }
    EXPECT_EQ(harness::command("M104 S0"), "ok\r\n");
}

// A heat-and-wait that is running when the heater fails returns instead of waiting
// for ever, and the host sees the error before the line's "ok".
TEST(RunawayLatch, EndsHeatAndWait) {
    scenario::boot();
    thermal::set_heater_disconnected(BED, true);
    const std::string out = harness::command("M190 S60", "ok\r\n", 300 * sim::SECOND);
    const size_t error = out.find("Error: Thermal runaway on bed");
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(error, out.find("ok\r\n"));
    EXPECT_EQ(stop_flag, 1);
}

}  // namespace
