// Configuration commands over the simulated serial link: confirmation texts, the
// one-line settings report, what is stored and what is lost on a restart.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Command_delta.h"
#include "harness.h"
#include "setting.h"

namespace {

class Config : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/config_flash_XXXXXX";
        close(mkstemp(name));
        unlink(name);  // the simulator creates the missing file
        path = name;
        restart();
    }
    void TearDown() override {
        unlink(path.c_str());
        unlink((path + ".scratch").c_str());
    }
    // A new start of the simulator: the chip model's flash is first replaced by a
    // blank scratch file, so what comes back can only come from the flash file.
    void restart() {
        unlink((path + ".scratch").c_str());
        ASSERT_TRUE(sim::flash_attach_file((path + ".scratch").c_str()));
        ASSERT_TRUE(sim::flash_attach_file(path.c_str()));
        harness::boot();
        harness::take_output();
    }
    std::string path;
};

TEST_F(Config, StoredCommandsConfirmBeforeOk) {
    const struct {
        const char *line;
        const char *reply;
    } cases[] = {
        {"M2000 PRT-0001", "SN_set_ok\nok\r\n"},
        {"M2003 X250 Y260 Z300", "max_position_set_ok\nok\r\n"},
        {"M2004 X100", "steps_per_mm_set_ok\nok\r\n"},
        {"M2005 X 0", "motor_direction_set_ok\nok\r\n"},
        {"M2006 X350 E900", "max_feedrate_set_ok\nok\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(harness::command(c.line), c.reply) << c.line;
    EXPECT_EQ(Setting.max_position[Z_AXIS], 300.0f);
    EXPECT_EQ(Setting.max_feedrate[E_AXIS], 900);
    EXPECT_EQ(Setting.max_feedrate[Y_AXIS], 400);  // absent word: unchanged
}

TEST_F(Config, ReportIsOneLine) {
    harness::command("M2000 S-7");
    EXPECT_EQ(harness::command("M2002"),
              "min_position[X_AXIS]:0.00;min_position[Y_AXIS]:0.00;min_position[Z_AXIS]:0.00;"
              "max_position[X_AXIS]:300.00;max_position[Y_AXIS]:300.00;max_position[Z_AXIS]:228.00;"
              "steps_per_mm[X_AXIS]:80.26;steps_per_mm[Y_AXIS]:80.26;steps_per_mm[Z_AXIS]:80.26;"
              "steps_per_mm[E_AXIS]:95.00;"
              "max_feedrate[X_AXIS]:400;max_feedrate[Y_AXIS]:400;max_feedrate[Z_AXIS]:400;"
              "max_feedrate[E_AXIS]:1000;"
              "home_speed[X_AXIS]:360;home_speed[Y_AXIS]:360;home_speed[Z_AXIS]:360;"
              "home_position[X_AXIS]:1;home_position[Y_AXIS]:1;home_position[Z_AXIS]:1;"
              "motor_direction[X_AXIS]:1;motor_direction[Y_AXIS]:1;motor_direction[Z_AXIS]:0;"
              "motor_direction[E_AXIS]:1;motor_direction[E1_AXIS]:1;motor_direction[E2_AXIS]:1;"
              "SN:S-7;\r\nok\r\n");
}

TEST_F(Config, M2004SurvivesRestart) {
    harness::command("M2004 X100");
    EXPECT_NE(harness::command("M2002").find("steps_per_mm[X_AXIS]:100.00;"), std::string::npos);
    restart();
    EXPECT_EQ(Setting.steps_per_mm[X_AXIS], 100.0f);
    EXPECT_NE(harness::command("M2002").find("steps_per_mm[X_AXIS]:100.00;"), std::string::npos);
}

TEST_F(Config, M92IsLostOnRestartUnlessStored) {
    EXPECT_EQ(harness::command("M92 E100"), "ok\r\n");
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 100.0f);
    restart();
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 95.0f);

    harness::command("M92 E100");
    EXPECT_EQ(harness::command("M500"), "ok\r\n");
    restart();
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 100.0f);

    // M502: built-in values now and after the next start.
    harness::command("M502");
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 95.0f);
    restart();
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 95.0f);
}

// Each key ends in a blank: "X1" is no X key; "E0 " is not taken for "E1 ".
TEST_F(Config, M2005KeysNeedTheirBlank) {
    const uint8_t before = Setting.motor_direction[X_AXIS];
    harness::command("M2005 X1");
    EXPECT_EQ(Setting.motor_direction[X_AXIS], before);
    harness::command("M2005 X 0");
    EXPECT_EQ(Setting.motor_direction[X_AXIS], 0);
    harness::command("M2005 E1 0 Z 1");
    EXPECT_EQ(Setting.motor_direction[E1_AXIS], 0);
    EXPECT_EQ(Setting.motor_direction[E_AXIS], 1);
    EXPECT_EQ(Setting.motor_direction[Z_AXIS], 1);
    restart();
    EXPECT_EQ(Setting.motor_direction[X_AXIS], 0);
    EXPECT_EQ(Setting.motor_direction[E1_AXIS], 0);
}

TEST_F(Config, M665RecomputesTowers) {
    const float rod = delta_diagonal_rod;
    EXPECT_EQ(harness::command("M665 R100"), "ok\r\n");
    EXPECT_EQ(delta_radius, 100.0f);
    EXPECT_EQ(Setting.delta_radius, 100.0f);
    EXPECT_EQ(delta_tower3_y, 100.0f);
    EXPECT_NEAR(delta_tower1_x, -86.6025f, 1e-3f);
    EXPECT_NEAR(delta_tower1_y, -50.0f, 1e-3f);
    EXPECT_NEAR(delta_tower2_x, 86.6025f, 1e-3f);
    EXPECT_EQ(delta_diagonal_rod, rod);
    EXPECT_EQ(delta_diagonal_rod_2, rod * rod);

    harness::command("M665 L250 S120");
    EXPECT_EQ(Setting.delta_diagonal_rod, 250.0f);
    EXPECT_EQ(delta_diagonal_rod_2, 62500.0f);
    EXPECT_EQ(delta_segments_per_second, 120.0f);
    EXPECT_EQ(Setting.delta_segments_per_sec, 120.0f);
    EXPECT_EQ(delta_tower3_y, 100.0f);
    restart();  // not stored
    EXPECT_NE(Setting.delta_radius, 100.0f);
}

TEST_F(Config, PidGains) {
    harness::command("M301 P20 I1 D50");  // no H: nozzle 0
    EXPECT_EQ(Setting.Kp[NOZZLE0], 20.0f);
    EXPECT_EQ(Setting.Ki[NOZZLE0], 1.0f);
    EXPECT_EQ(Setting.Kd[NOZZLE0], 50.0f);
    harness::command("M301 H2 P7");
    EXPECT_EQ(Setting.Kp[NOZZLE2], 7.0f);
    EXPECT_EQ(Setting.Ki[NOZZLE2], 36.63054f);  // absent words unchanged
    harness::command("M304 P300 D500");
    EXPECT_EQ(Setting.Kp[BED], 300.0f);
    EXPECT_EQ(Setting.Ki[BED], 54.132f);
    EXPECT_EQ(Setting.Kd[BED], 500.0f);
}

// An H that names no heater slot is ignored as a whole: no gain changes anywhere,
// and nothing next to the tables is written.
TEST_F(Config, M301OutsideTheTablesIsIgnored) {
    const setting_t before = Setting;
    for (const char *line : {"M301 H5 P1 I2 D3", "M301 H99 P1", "M301 H-1 P1", "M301 H1e9 P1"}) {
        EXPECT_EQ(harness::command(line), "ok\r\n");
        EXPECT_EQ(memcmp(&before, &Setting, sizeof Setting), 0) << line;
    }
}

TEST_F(Config, M666EndstopAdjustIsRunningOnly) {
    harness::command("M666 X-1.5 Z0.25");
    EXPECT_EQ(Setting.endstop_adj[0], -1.5f);
    EXPECT_EQ(Setting.endstop_adj[1], 0.0f);
    EXPECT_EQ(Setting.endstop_adj[2], 0.25f);
    restart();
    EXPECT_EQ(Setting.endstop_adj[0], 0.0f);
}

// (Serial numbers here have no letter N: the line intake takes any line with an N
// for a numbered one.) The serial number is the line's own text: a shorter one after a longer one
// keeps none of the older characters, and a checksum is not part of it.
TEST_F(Config, M2000CopiesOnlyTheLinesText) {
    harness::command("M2000 ABCDEFGHIJKLMOPQRSTUV");
    EXPECT_EQ(std::string(Setting.SN, 16), "ABCDEFGHIJKLMOPQ");
    harness::command("M2000 0123456789");
    EXPECT_EQ(std::string(Setting.SN, 16), std::string("0123456789\0\0\0\0\0\0", 16));
    EXPECT_NE(harness::command("M115").find("UUID:0123456789\n"), std::string::npos);
    EXPECT_NE(harness::command("M2002").find(";SN:0123456789;\r\n"), std::string::npos);

    harness::command(harness::numbered(1, "M2000 XY"));
    EXPECT_EQ(std::string(Setting.SN, 16), std::string("XY\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    harness::command("M2000");
    EXPECT_EQ(std::string(Setting.SN, 16), std::string(16, '\0'));
    restart();
    EXPECT_EQ(std::string(Setting.SN, 16), std::string(16, '\0'));
}

}  // namespace
