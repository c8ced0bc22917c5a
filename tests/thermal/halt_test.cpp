// A trip halts the printer until reset: after a thermal runaway, a failed sensor or
// a reading above the maximum, moves, extrusion, homing and driver enables are
// refused with an error line naming the trip, the motors stay off, and the reports
// still answer. Before, only heating was refused: a following G1 X20 Y20 Z50 E5 ran
// and pushed filament through a cold nozzle.
#include "halt.h"

#include <gtest/gtest.h>

#include <string>

#include "Command_delta.h"
#include "board.h"
#include "harness.h"
#include "mechanics.h"
#include "scenario.h"
#include "setting.h"
#include "step_motor.h"

namespace {

enum class Fault { HEATER_OFF, SENSOR_OPEN, SENSOR_SHORT };

struct HaltCase {
    const char *name;
    Fault fault;
    HaltCause cause;
    const char *trip_line;  // sent once, at the trip
    const char *trip;       // the trip's words in every refusal
};

const HaltCase CASES[] = {
    {"ThermalRunaway", Fault::HEATER_OFF, HaltCause::THERMAL_RUNAWAY,
     "Error: Thermal runaway on nozzle T0, heaters off until reset\n",
     "thermal runaway on nozzle T0"},
    {"SensorOpen", Fault::SENSOR_OPEN, HaltCause::SENSOR_FAILED,
     "Error: Sensor failure on nozzle T0, heaters off until reset\n",
     "sensor failure on nozzle T0"},
    {"SensorShorted", Fault::SENSOR_SHORT, HaltCause::ABOVE_MAXIMUM,
     "Error: Nozzle T0 above maximum temperature, heaters off until reset\n",
     "nozzle T0 above maximum temperature"},
};

void PrintTo(const HaltCase &c, std::ostream *os) { *os << c.name; }

void inject(Fault f) {
    switch (f) {
    case Fault::HEATER_OFF: thermal::set_heater_disconnected(NOZZLE0, true); break;
    case Fault::SENSOR_OPEN: thermal::set_sensor_fault(NOZZLE0, thermal::SensorFault::OPEN); break;
    case Fault::SENSOR_SHORT:
        thermal::set_sensor_fault(NOZZLE0, thermal::SensorFault::SHORTED);
        break;
    }
}

class Halt : public ::testing::TestWithParam<HaltCase> {};

TEST_P(Halt, NothingMovesUntilResetAndTheReportsStillAnswer) {
    const HaltCase &c = GetParam();
    scenario::boot();
    ASSERT_EQ(harness::command("G28", "ok\r\n", 60 * sim::SECOND),
              "X:0.000\nY:0.000\nZ:228.000\nok\r\n");
    harness::command("G1 Z100 F6000");
    if (c.fault == Fault::HEATER_OFF) inject(c.fault);
    harness::command("M104 S200");
    if (c.fault != Fault::HEATER_OFF) {
        ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 195, 300 * sim::SECOND));
        inject(c.fault);
    }
    ASSERT_TRUE(scenario::run_until_trip(120 * sim::SECOND));
    harness::settle_serial();
    EXPECT_NE(harness::take_output().find(c.trip_line), std::string::npos);
    EXPECT_EQ(Printer_halt_cause(), c.cause);
    EXPECT_TRUE(Printer_halted());
    EXPECT_EQ(Printer_halt_heater(), NOZZLE0);
    EXPECT_EQ(std::string(Printer_halt_text()), c.trip);
    ASSERT_TRUE(mechanics::run_until_still(0.5, 60));

    int64_t steps[NUM_MOTORS];
    for (unsigned m = 0; m < NUM_MOTORS; m++) steps[m] = mechanics::motor_steps(m);
    const std::string after =
        std::string("printer halted by ") + c.trip + ", reset to clear\nok\r\n";
    struct Refused {
        const char *line, *what;
    };
    const Refused refused[] = {
        {"G1 Z50", "Move"}, {"G1 X20 Y20 Z50 E5", "Move"}, {"G1 E5 F300", "Move"},
        {"G0 X10", "Move"}, {"G2 X10 Y10 I5 J5", "Move"},  {"G28", "Homing"},
        {"M17", "M17"}};
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(harness::command(r.line, "ok\r\n", 60 * sim::SECOND),
                  std::string("Error: ") + r.what + " refused: " + after);
    }
    EXPECT_EQ(harness::command("M104 S200"),
              std::string("Error: Heating refused after ") + c.trip + ", reset to clear\nok\r\n");
    // Reports answer as always.
    EXPECT_EQ(harness::command("M105", "B@:0\n").rfind("ok B:", 0), 0u);
    EXPECT_EQ(harness::command("M114"), "X:0.000Y:0.000Z:100.000E:0.000\r\nok\r\n");
    EXPECT_EQ(harness::command("M115").rfind("FIRMWARE_NAME:", 0), 0u);
    EXPECT_NE(harness::command("M119").find("Z MAX Endstop:OFF\r\nok\r\n"), std::string::npos);

    harness::run_for(10 * sim::SECOND);
    for (unsigned m = 0; m < NUM_MOTORS; m++) {
        EXPECT_EQ(mechanics::motor_steps(m), steps[m]) << m;
        EXPECT_TRUE(pin_read(Motor_Pins[m].enable)) << m;  // drivers off
    }
    for (uint8_t h = 0; h < thermal::HEATERS; h++)
        EXPECT_EQ(thermal::heater_duty(h), 0.0) << int(h);
    EXPECT_TRUE(Printer_halted());

    // The 100-NUL reset request is taken as ever; the halt lives in RAM, which a
    // reset starts afresh.
    harness::send(std::string(100, '\0'));
    harness::run_until([] { return harness::reset_requested(); }, sim::SECOND);
    EXPECT_TRUE(harness::reset_requested());
}

INSTANTIATE_TEST_SUITE_P(Trips, Halt, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The nozzle sensor opens `after` into the command that is running then (the
// test's own main loop would abandon the command if it stopped to inject it).
void open_sensor_after(sim::Tick after) {
    static sim::Tick at;
    at = sim::now() + after;
    sim::set_wait_hook(
        [](void *) {
            if (sim::now() < at) return;
            thermal::set_sensor_fault(NOZZLE0, thermal::SensorFault::OPEN);
            sim::set_wait_hook(nullptr, nullptr);
        },
        nullptr);
}

// A trip that comes while a move is being queued ends it where the queue ends: the
// drivers are off at once, and the rest of the move is not queued.
TEST(HaltDuringMotion, ALongMoveStopsAtTheTrip) {
    scenario::boot();
    harness::command("G28", "ok\r\n", 60 * sim::SECOND);
    harness::command("M104 S200");
    ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 195, 300 * sim::SECOND));
    harness::take_output();
    const sim::Tick sent = sim::now();
    open_sensor_after(5 * sim::SECOND);
    // 218 mm at 5 mm/s: 44 s of motion, far more than the ring holds.
    const std::string out = harness::command("G1 Z10 F300", "ok\r\n", 120 * sim::SECOND);
    EXPECT_EQ(out, "Error: Sensor failure on nozzle T0, heaters off until reset\nok\r\n");
    EXPECT_LT(sim::now() - sent, 10 * sim::SECOND);  // the rest of the move is not queued
    const double z_at_reply = mechanics::effector().z;
    EXPECT_GT(z_at_reply, 190.0);
    harness::run_for(60 * sim::SECOND);
    EXPECT_NEAR(mechanics::effector().z, z_at_reply, 0.5);
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(pin_read(m.enable));
}

// A reading above the maximum trips only once it lasts: one or two noisy passes
// switch the heater off for those passes and nothing more.
struct AboveCase {
    double seconds;  // how long the sensor reads shorted
    bool trips;
};

TEST(AboveMaximum, TripsOnlyWhenItPersists) {
    const AboveCase cases[] = {{1.2, false}, {5.0, true}};
    for (const AboveCase &c : cases) {
        SCOPED_TRACE(c.seconds);
        if (Printer_halted()) break;  // the first case must not trip (checked below)
        scenario::boot();
        harness::command("M104 S200");
        ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 195, 300 * sim::SECOND));
        thermal::set_sensor_fault(NOZZLE0, thermal::SensorFault::SHORTED);
        harness::run_for(static_cast<sim::Tick>(c.seconds * sim::SECOND));
        thermal::set_sensor_fault(NOZZLE0, thermal::SensorFault::NONE);
        harness::run_for(3 * sim::SECOND);
        EXPECT_EQ(Printer_halted(), c.trips);
        if (c.trips) {
            EXPECT_EQ(Printer_halt_cause(), HaltCause::ABOVE_MAXIMUM);
        }
    }
}

// Without a target a reading above the maximum is no fault: the heater is off.
TEST(AboveMaximum, WithoutATargetNothingTrips) {
    scenario::boot();
    thermal::set_sensor_fault(NOZZLE0, thermal::SensorFault::SHORTED);
    harness::run_for(20 * sim::SECOND);
    EXPECT_FALSE(Printer_halted());
    EXPECT_EQ(harness::command("G1 E1 F300"), "ok\r\n");
}

}  // namespace

namespace {

// A trip while the towers home ends the homing at once: the drivers go off, the
// carriages stay where they are, the position stays unknown, and G28 answers with
// the refusal (the homing ticks would otherwise drive the towers on).
TEST(HaltDuringHoming, AHomingStopsAtTheTrip) {
    scenario::boot();
    harness::command("M104 S200");
    ASSERT_TRUE(scenario::run_until_reading(NOZZLE0, 195, 300 * sim::SECOND));
    harness::take_output();
    open_sensor_after(500 * sim::MS);  // the towers on their way to the switches
    const std::string out = harness::command("G28", "ok\r\n", 60 * sim::SECOND);
    EXPECT_EQ(
        out,
        "Error: Sensor failure on nozzle T0, heaters off until reset\n"
        "Error: Homing refused: printer halted by sensor failure on nozzle T0, reset to clear\n"
        "ok\r\n");
    EXPECT_FALSE(Position_known());
    double heights[3];
    for (unsigned t = 0; t < 3; t++) heights[t] = mechanics::carriage_mm(t);
    EXPECT_LT(heights[0], mechanics::max_trigger_mm());  // stopped on the way
    harness::run_for(10 * sim::SECOND);
    for (unsigned t = 0; t < 3; t++) EXPECT_EQ(mechanics::carriage_mm(t), heights[t]) << t;
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(pin_read(m.enable));
}

}  // namespace
