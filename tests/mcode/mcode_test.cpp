// M commands over the simulated serial link: replies byte for byte, and their
// effect on targets, fans, the feed-rate factor, the message line and the drivers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "Command_mcode.h"
#include "adc.h"
#include "board.h"
#include "display.h"
#include "endstop.h"
#include "harness.h"
#include "main.h"
#include "setting.h"
#include "step_motor.h"
#include "thermal.h"

namespace {

class Mcode : public ::testing::Test {
protected:
    void SetUp() override {
        harness::boot();
        harness::take_output();
    }
    // Readings of T0 (or B) in the progress lines of a heat-and-wait.
    static std::vector<float> progress(const std::string &out, const char *key) {
        std::vector<float> values;
        for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1))
            values.push_back(strtof(out.c_str() + p + strlen(key), nullptr));
        return values;
    }
};

TEST_F(Mcode, M104BadHeaterUsesHeaterZero) {
    for (const char *line : {"M104 T7 S200", "M104 T256 S200", "M104 T-1 S200"}) {
        Setting.targe_temperature[NOZZLE0] = 0;
        EXPECT_EQ(harness::command(line), "no find this hotend\r\nok\r\n") << line;
        EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 200.0f) << line;
        EXPECT_EQ(Setting.hotend_enable[NOZZLE0], ENABLE);
        EXPECT_EQ(targeted_hotend, 0);
    }
    EXPECT_EQ(harness::command("M104 T4 S200"), "ok\r\n");  // slot 4 exists (no heater)
    EXPECT_EQ(Setting.targe_temperature[4], 200.0f);
}

TEST_F(Mcode, M104WithoutSSwitchesTheHeaterOff) {
    EXPECT_EQ(harness::command("M104 T1 S180"), "ok\r\n");
    EXPECT_EQ(Setting.targe_temperature[NOZZLE1], 180.0f);
    EXPECT_EQ(harness::command("M104 T1"), "ok\r\n");
    EXPECT_EQ(Setting.targe_temperature[NOZZLE1], 0.0f);
    EXPECT_EQ(Setting.hotend_enable[NOZZLE1], DISABLE);
}

// The thermal restart: heaters off at once, until the next control pass.
TEST_F(Mcode, M104RestartsRegulation) {
    harness::command("M104 S200");
    harness::run_for(3 * sim::SECOND);
    ASSERT_EQ(thermal::heater_duty(NOZZLE0), 4095.0 / 4096.0);
    harness::send("M104 S210\n");
    harness::run_until([] { return Setting.targe_temperature[NOZZLE0] == 210.0f; }, sim::SECOND);
    EXPECT_EQ(thermal::heater_duty(NOZZLE0), 0.0);
    harness::run_for(1100 * sim::MS);
    EXPECT_EQ(thermal::heater_duty(NOZZLE0), 4095.0 / 4096.0);
}

TEST_F(Mcode, M106PowerMapping) {
    const struct {
        const char *line;
        uint8_t fan;
        uint16_t power;
    } cases[] = {
        {"M106 S0", 0, 0},      {"M106 S30", 0, 800},      {"M106 S128", 0, 2048},
        {"M106 S255", 0, 4095}, {"M106 S1", 0, 800},       {"M106 S49", 0, 800},
        {"M106 S50", 0, 800},   {"M106 S254", 0, 4064},    {"M106 S1000", 0, 4095},
        {"M106 S-3", 0, 0},     {"M106 P1 S128", 1, 2048}, {"M106 P2 S30", 2, 800},
    };
    for (const auto &c : cases) {
        Set_All_Fan_Power(1234);
        EXPECT_EQ(harness::command(c.line), "ok\r\n");
        EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[c.fan]), c.power) << c.line;
    }
    // No S: nothing changes; a fan number that is no fan (or does not fit a byte)
    // changes no fan.
    for (const char *line : {"M106", "M106 P1", "M106 P3 S255", "M106 P256 S255"}) {
        Set_All_Fan_Power(1234);
        harness::command(line);
        for (uint8_t ch : FAN_PWM_CHANNEL) EXPECT_EQ(timer_compare(Timer::TIM4, ch), 1234) << line;
    }
}

TEST_F(Mcode, M107SwitchesAFanOff) {
    harness::command("M107");
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[0]), 0);
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[1]), 4095);
    harness::command("M107 P2");
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[2]), 0);
}

// From 180 up the wait ends 5 degrees below the target; below 180 only at it.
TEST_F(Mcode, M109EndRules) {
    std::string out = harness::command("M109 S200", "ok\r\n", 300 * sim::SECOND);
    ASSERT_NE(out.find("ok\r\n"), std::string::npos);
    EXPECT_GE(Current_Temperature[NOZZLE0], 195.0f);
    EXPECT_LT(Current_Temperature[NOZZLE0], 200.0f);
    std::vector<float> t0 = progress(out, " T0:");
    ASSERT_GT(t0.size(), 100u);  // one line per 100 ms
    EXPECT_LT(t0[t0.size() - 2], 195.0f);

    harness::command("M104 S0");
    harness::run_until([] { return Current_Temperature[NOZZLE0] < 100; }, 600 * sim::SECOND);
    out = harness::command("M109 S150", "ok\r\n", 300 * sim::SECOND);
    EXPECT_GE(Current_Temperature[NOZZLE0], 150.0f);
    t0 = progress(out, " T0:");
    ASSERT_GT(t0.size(), 2u);
    EXPECT_LT(t0[t0.size() - 2], 150.0f);
    bool passed_margin = false;  // it went on waiting between 145 and 150
    for (float t : t0) passed_margin |= t >= 145.0f && t < 150.0f;
    EXPECT_TRUE(passed_margin);
}

// One progress line (stop_flag ends the wait after it), then the line's "ok". The
// last field is the nozzle's reading and target, for hosts that read "T:".
TEST_F(Mcode, M109ProgressLineFormat) {
    stop_flag = 1;
    const std::string out = harness::command("M109 S200");
    const std::regex line(
        R"( B:-?\d+\.\d T0:(-?\d+\.\d) T1:-?\d+\.\d T2:-?\d+\.\d T:(-?\d+\.\d) /200\.0\nok\r\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    EXPECT_EQ(m[1], m[2]);
}

TEST_F(Mcode, M109WithoutSOnlyRestartsThePrintClock) {
    harness::run_for(3 * sim::SECOND);
    ASSERT_GT(Print_Time_S, 0);
    EXPECT_EQ(harness::command("M109"), "ok\r\n");
    EXPECT_EQ(Print_Time_S, 0);
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 0.0f);
}

// After a stopped SD print stop_flag stays set: a wait returns after its first
// progress line and does not restart the print clock.
TEST_F(Mcode, StopFlagEndsTheWaits) {
    stop_flag = 1;
    harness::run_for(3 * sim::SECOND);
    for (const char *line : {"M109 S200", "M190 S60"}) {
        const std::string out = harness::command(line);
        EXPECT_EQ(progress(out, " B:").size(), 1u) << out;
        EXPECT_EQ(out.substr(out.size() - 4), "ok\r\n");
    }
    EXPECT_GT(Print_Time_S, 0);
}

TEST_F(Mcode, M190EndsFiveBelowTarget) {
    const std::string out = harness::command("M190 S60", "ok\r\n", 600 * sim::SECOND);
    ASSERT_NE(out.find("ok\r\n"), std::string::npos);
    EXPECT_GE(Current_Temperature[BED], 55.0f);
    EXPECT_LT(Current_Temperature[BED], 57.0f);
    EXPECT_FALSE(progress(out, " B:").empty());
    EXPECT_EQ(harness::command("M190"), "ok\r\n");  // no S: nothing
    EXPECT_EQ(Setting.targe_temperature[BED], 60.0f);
}

TEST_F(Mcode, M140SetsBedWithoutRestart) {
    EXPECT_EQ(harness::command("M140 S60"), "ok\r\n");
    EXPECT_EQ(Setting.targe_temperature[BED], 60.0f);
    EXPECT_EQ(Setting.hotend_enable[BED], ENABLE);
    harness::command("M140");
    EXPECT_EQ(Setting.targe_temperature[BED], 0.0f);
    EXPECT_EQ(Setting.hotend_enable[BED], DISABLE);
}

TEST_F(Mcode, M220Limits) {
    const struct {
        const char *line;
        int32_t percent;
    } cases[] = {{"M220 S500", 300}, {"M220 S5", 10},  {"M220 S150", 150},
                 {"M220 S300", 300}, {"M220 S10", 10}, {"M220", 10}};
    for (const auto &c : cases) {
        EXPECT_EQ(harness::command(c.line), "ok\r\n");
        EXPECT_EQ(percentage, c.percent) << c.line;
    }
}

// The report line begins with "ok" and no separate "ok" follows. With every heater
// off the readings stay as set here.
TEST_F(Mcode, M105CarriesItsOwnOk) {
    harness::command("M104 S200");
    for (FunctionalState &e : Setting.hotend_enable) e = DISABLE;
    const float readings[4] = {25.1f, 25.1f, 25.1f, 24.5f};  // T0, T1, T2, B
    for (uint8_t h = 0; h < 4; h++) Current_Temperature[h] = readings[h];
    harness::send("M105\n");
    harness::settle_serial();
    harness::run_for(2 * sim::SECOND);
    EXPECT_EQ(harness::take_output(),
              "ok B:24.5 /0.0 T0:25.1 /200.0 T1:25.1 /0.0 T2:25.1 /0.0 @:0 B@:0 T:25.1 /200.0\n");
}

TEST_F(Mcode, M117ShowsTextWithoutChecksum) {
    EXPECT_EQ(harness::command(harness::numbered(1, "M117 Hello")), "ok\r\n");
    EXPECT_STREQ(message, "Hello");
    harness::command("M117 Printing layer 2");
    EXPECT_STREQ(message, "Printing layer 2");
    // A bare M117 after a longer line clears the message, and does not pick up the
    // older line's leftovers behind the end of the new one.
    harness::command("M117");
    EXPECT_STREQ(message, "");
}

TEST_F(Mcode, M114Position) {
    Current_Position[X_AXIS] = 1.25f;
    Current_Position[Y_AXIS] = -3;
    Current_Position[Z_AXIS] = 228;
    Current_Position[E_AXIS] = 0.5f;
    EXPECT_EQ(harness::command("M114"), "X:1.250Y:-3.000Z:228.000E:0.500\r\nok\r\n");
}

TEST_F(Mcode, M115Identification) {
    memset(Setting.SN, 0, sizeof Setting.SN);
    memcpy(Setting.SN, "0123456789ABCDEF", 16);  // all 16 bytes, no terminator
    EXPECT_EQ(harness::command("M115"),
              "FIRMWARE_NAME:V1.0.02 PROTOCOL_VERSION:V1.0 MACHINE_TYPE:Quorvane90 "
              "EXTRUDER_COUNT:3 UUID:0123456789ABCDEF\n ok\nok\r\n");
}

TEST_F(Mcode, M119Endstops) {
    sim::pin_drive(Endstop_Pins[X_MAX], !pin_read(Endstop_Pins[X_MAX]));
    std::string expected;
    const char *names[3] = {"X", "Y", "Z"};
    for (uint8_t axis = 0; axis < 3; axis++)
        for (uint8_t end = 0; end < 2; end++)
            expected += std::string(names[axis]) + (end ? " MAX" : " MIN") +
                        " Endstop:" + (get_endstop_state(axis, end) ? "ON" : "OFF") + "\r\n";
    EXPECT_NE(get_endstop_state(0, 1), get_endstop_state(1, 1));
    EXPECT_EQ(harness::command("M119"), expected + "ok\r\n");
}

TEST_F(Mcode, DriverEnables) {
    harness::command("M17");
    for (const motor_pins_t &m : Motor_Pins) EXPECT_FALSE(pin_read(m.enable));
    harness::command("M18");
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(pin_read(m.enable));
    harness::command("M17");
    harness::command("M84");
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(pin_read(m.enable));
}

// M112 is no emergency stop in this dialect, and M300 plays nothing.
TEST_F(Mcode, UnknownAndSilentCommandsOnlyOk) {
    harness::command("M104 S200");
    const unsigned beeps = thermal::beep_count();
    for (const char *line : {"M112", "M300 S440 P200", "M999", "M"}) {
        EXPECT_EQ(harness::command(line), "ok\r\n") << line;
    }
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 200.0f);
    EXPECT_EQ(thermal::beep_count(), beeps);
}

}  // namespace
