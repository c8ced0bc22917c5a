// The simulated plant under the firmware: heat-up times like a real delta printer,
// regulation within 2 degrees, the supply input, sensor faults and the outputs.
#include <gtest/gtest.h>

#include "LCD2004.h"
#include "scenario.h"
#include "setting.h"

namespace {

// With the part fan at full speed, as after power-up: 195 (where M109 S200 ends)
// in one to two minutes, 200 soon after.
TEST(Plant, NozzleHeatsUpInOneToTwoMinutesAndHolds) {
    scenario::boot();
    harness::command("M104 S200");
    const sim::Tick start = sim::now();
    ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 195, 300 * sim::SECOND));
    const double seconds = (double)(sim::now() - start) / sim::SECOND;
    EXPECT_GT(seconds, 60);
    EXPECT_LT(seconds, 120);
    ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 200, 90 * sim::SECOND));
    harness::run_for(60 * sim::SECOND);  // settle
    float lo = 1000, hi = -1000;
    harness::run_until(
        [&] {
            const float reading = Current_Temperature[NOZZLE0];
            lo = std::min(lo, reading);
            hi = std::max(hi, reading);
            return false;
        },
        300 * sim::SECOND);
    EXPECT_GE(lo, 198.0f);
    EXPECT_LE(hi, 202.0f);
    EXPECT_NEAR(thermal::block_temperature(NOZZLE0), 200.0, 2.0);
}

TEST(Plant, BedHeatsUpInAFewMinutesAndHolds) {
    scenario::boot();
    harness::command("M140 S60");
    const sim::Tick start = sim::now();
    ASSERT_TRUE(scenario::run_until_reading(BED, 60, 600 * sim::SECOND));
    const double seconds = (double)(sim::now() - start) / sim::SECOND;
    EXPECT_GT(seconds, 60);
    EXPECT_LT(seconds, 300);
    harness::run_for(300 * sim::SECOND);
    float lo = 1000, hi = -1000;
    harness::run_until(
        [&] {
            const float reading = Current_Temperature[BED];
            lo = std::min(lo, reading);
            hi = std::max(hi, reading);
            return false;
        },
        300 * sim::SECOND);
    EXPECT_GE(lo, 58.0f);
    EXPECT_LE(hi, 62.0f);
}

// Readings follow the plant: at ambient, the report shows it on every slot.
TEST(Plant, ReportFollowsAmbient) {
    harness::boot(false);
    thermal::set_ambient(31.0);
    main_startup();
    harness::run_for(3 * sim::SECOND);
    harness::take_output();
    const std::string report = harness::command("M105", "\n");
    EXPECT_EQ(report.rfind("ok B:31.", 0), 0u) << report;
    EXPECT_NE(report.find(" T0:31."), std::string::npos) << report;
}

TEST(Plant, SupplyVoltageIsClassified) {
    for (const auto &c : {std::pair<double, int>{24.0, 24}, {12.0, 12}}) {
        harness::boot(false);
        thermal::set_supply_volts(c.first);
        main_startup();
        EXPECT_EQ(power_supply, c.second) << c.first;
    }
}

// A heater rated for 24 V on a 12 V supply gets a quarter of its power.
TEST(Plant, HeaterPowerFollowsSupply) {
    thermal::attach(1);
    Temperature_Control_Init();
    Set_Hotend_Power(NOZZLE0, 4095);
    harness::run_for(10 * sim::SECOND);  // no firmware: only the plant runs
    const double rise24 = thermal::block_temperature(NOZZLE0) - 25.0;
    thermal::attach(1);
    thermal::set_supply_volts(12);
    harness::run_for(10 * sim::SECOND);
    const double rise12 = thermal::block_temperature(NOZZLE0) - 25.0;
    EXPECT_GT(rise24, 20.0);
    EXPECT_NEAR(rise12 / rise24, 0.25, 0.02);
}

// An open thermistor reads as a failed sensor (0 published), a shorted one as
// hotter than the table: either way the heater gets no power.
// Each case in its own process: a trip lasts until a reset.
void sensor_fault_switches_the_heater_off(thermal::SensorFault f) {
    scenario::boot();
    thermal::set_sensor_fault(NOZZLE0, f);
    // The samples of the next control pass are taken once it has run: a target
    // set before that would be regulated on readings from before the fault.
    harness::run_for(1100 * sim::MS);
    harness::command("M104 S200");
    harness::run_for(30 * sim::SECOND);
    if (f == thermal::SensorFault::OPEN) {
        EXPECT_EQ(Current_Temperature[NOZZLE0], 0.0f);
    } else {
        EXPECT_GT(Current_Temperature[NOZZLE0], 300.0f);
    }
    EXPECT_EQ(thermal::heater_duty(NOZZLE0), 0.0);
    EXPECT_NEAR(thermal::block_temperature(NOZZLE0), 25.0, 0.1);
    // With a target both stop the machine (sensor_failure_test), the shorted one
    // once its reading has stayed above the maximum for a few passes.
    EXPECT_EQ(Thermal_runaway_heater, uint8_t{NOZZLE0});
    EXPECT_EQ(Printer_halt_cause(), f == thermal::SensorFault::OPEN ? HaltCause::SENSOR_FAILED
                                                                    : HaltCause::ABOVE_MAXIMUM);
}

TEST(Plant, ShortedSensorSwitchesTheHeaterOff) {
    sensor_fault_switches_the_heater_off(thermal::SensorFault::SHORTED);
}

TEST(Plant, OpenSensorSwitchesTheHeaterOff) {
    sensor_fault_switches_the_heater_off(thermal::SensorFault::OPEN);
}

TEST(Plant, FansAndBeeperRecordOutputs) {
    scenario::boot();
    EXPECT_EQ(thermal::fan_duty(0), 4095.0 / 4096.0);  // full from power-up
    harness::command("M106 S128");
    EXPECT_EQ(thermal::fan_duty(0), 2048.0 / 4096.0);
    harness::command("M106 P2 S0");
    EXPECT_EQ(thermal::fan_duty(2), 0.0);
    EXPECT_EQ(thermal::fan_duty(1), 4095.0 / 4096.0);

    const sim::Tick before = thermal::beeper_on_ticks();
    Set_Beep(1000, 127);
    EXPECT_EQ(thermal::beep_count(), 1u);
    EXPECT_EQ(thermal::beeper_on_ticks() - before, 100 * sim::MS);
}

// The part fan cools the nozzle: holding the target takes more power with it.
TEST(Plant, PartFanCostsHeaterPower) {
    scenario::boot();
    harness::command("M107");
    harness::command("M104 S200");
    ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 199, 300 * sim::SECOND));
    harness::run_for(120 * sim::SECOND);
    double without = 0;
    for (int i = 0; i < 60; i++) {
        harness::run_for(sim::SECOND);
        without += Temperature_Control_PWM[NOZZLE0];
    }
    harness::command("M106 S255");
    harness::run_for(120 * sim::SECOND);
    double with = 0;
    for (int i = 0; i < 60; i++) {
        harness::run_for(sim::SECOND);
        with += Temperature_Control_PWM[NOZZLE0];
    }
    EXPECT_GT(with, without * 1.3);
    EXPECT_NEAR(Current_Temperature[NOZZLE0], 200.0f, 2.0f);
}

}  // namespace

namespace {

// The plant's thermistor is the firmware's table read backwards: every whole
// degree comes back as itself, and faults read as the firmware expects them.
TEST(PlantThermistor, InverseOfTheFirmwareConversion) {
    for (int t = -19; t <= 331; t++) {
        const double counts = thermal::thermistor_counts(t);
        EXPECT_EQ(counts, (double)(int32_t)counts) << t;  // whole counts at whole degrees
        EXPECT_FLOAT_EQ(Temperature_from_reading((int32_t)counts), (float)t) << t;
    }
    EXPECT_EQ(thermal::thermistor_counts(-100), 4095.0);
    EXPECT_EQ(thermal::thermistor_counts(400), 0.0);
}

}  // namespace

namespace {

TEST(PlantCli, FaultSyntax) {
    thermal::CliOptions o;
    for (const char *good :
         {"heater-off:T0", "thermistor-loose:bed@90", "sensor-open:T2@0.5", "sensor-short:T1@0"})
        EXPECT_TRUE(thermal::parse_fault(good, o)) << good;
    ASSERT_EQ(o.fault_count, 4);
    EXPECT_EQ(o.faults[1].kind, thermal::FaultKind::THERMISTOR_LOOSE);
    EXPECT_EQ(o.faults[1].heater, BED);
    EXPECT_EQ(o.faults[1].at, 90 * sim::SECOND);
    EXPECT_EQ(o.faults[2].at, 500 * sim::MS);
    for (const char *bad :
         {"heater-off", "heater-off:", "heater:T0", "heater-off:T3", "heater-off:T0@",
          "heater-off:T0@-1", "heater-off:T0@1x", "sensor-open:bedx"})
        EXPECT_FALSE(thermal::parse_fault(bad, o)) << bad;
    EXPECT_EQ(o.fault_count, 4);
}

// A planned fault happens at its time: here the heater is lost after the nozzle
// reached its target, and the protection trips.
TEST(PlantCli, PlannedFaultHappensAtItsTime) {
    thermal::CliOptions o;
    o.ambient_c = 20;
    ASSERT_TRUE(thermal::parse_fault("heater-off:T0@150", o));
    harness::boot(false);
    thermal::apply(o);
    main_startup();
    harness::command("M104 S200");
    harness::run_until([] { return sim::now() >= 149 * sim::SECOND; }, 200 * sim::SECOND);
    EXPECT_EQ(Thermal_runaway_heater, NO_RUNAWAY);
    EXPECT_GT(Current_Temperature[NOZZLE0], 195.0f);
    ASSERT_TRUE(scenario::run_until_trip(60 * sim::SECOND));
    EXPECT_EQ(Thermal_runaway_heater, NOZZLE0);
    EXPECT_EQ(thermal::ambient(), 20.0);
}

}  // namespace
