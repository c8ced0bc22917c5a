// No motion from an unknown position. From power-up until a homing succeeds (or a
// G92 names X, Y and Z) the firmware does not know where the head is: a move of X,
// Y or Z is refused with an error line that says to home first, and a move of the
// extruder alone turns the extruder alone, because the planner counts from the
// carriage heights of the believed position from power-up on. Before, the planner
// started at carriage step 0 while the believed position was X0 Y0 Z0 (carriages
// about 403 mm up), so a first prime drove every carriage into the top.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "Command_delta.h"
#include "harness.h"
#include "main.h"
#include "mechanics.h"
#include "planner.h"
#include "setting.h"
#include "types.h"

namespace {

constexpr const char *HOME_FIRST =
    "Error: Move refused: position unknown, home first (G28)\nok\r\n";

void power_up() {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::take_output();
}

// Runs until the queued motion has been carried out.
void finish_motion() {
    EXPECT_TRUE(harness::run_until([] { return !Blocks_queued_status(); }, 120 * sim::SECOND));
    EXPECT_TRUE(mechanics::run_until_still(0.2, 60));
}

int64_t tower_steps_moved() {
    int64_t moved = 0;
    for (unsigned t = 0; t < 3; t++)
        moved +=
            llabs(mechanics::motor_steps(t)) + static_cast<int64_t>(mechanics::blocked_steps(t));
    return moved;
}

TEST(UnknownPosition, ThePlannerStartsAtTheCarriageHeightsOfTheBelievedPosition) {
    power_up();
    EXPECT_FALSE(Position_known());
    const double height = sqrt(460.0 * 460.0 - 221.0 * 221.0);  // head at X0 Y0 Z0
    for (unsigned t = 0; t < 3; t++)
        EXPECT_NEAR(position[t], height * Setting.steps_per_mm[t], 0.51) << t;
    EXPECT_EQ(position[E_AXIS], 0);
}

TEST(UnknownPosition, AnExtruderOnlyMoveTurnsOnlyTheExtruder) {
    power_up();
    EXPECT_EQ(harness::command("G1 E1 F300"), "ok\r\n");
    finish_motion();
    EXPECT_EQ(tower_steps_moved(), 0);
    EXPECT_NEAR(mechanics::extruded_mm(0), 1.0, 0.011);
    EXPECT_EQ(harness::command("M114"), "X:0.000Y:0.000Z:0.000E:1.000\r\nok\r\n");
    // The homing after it works as on a fresh machine.
    EXPECT_EQ(harness::command("G28", "ok\r\n", 60 * sim::SECOND),
              "X:0.000\nY:0.000\nZ:228.000\nok\r\n");
    EXPECT_TRUE(Position_known());
}

// Every line that would move X, Y or Z is refused, in absolute and relative mode;
// nothing moves, and the believed position stays.
TEST(UnknownPosition, MovesOfXYZAreRefusedUntilHomed) {
    power_up();
    const char *lines[] = {"G1 X10",    "G0 Z5 F600", "G1 X1 Y1 Z1 E1", "G91", "G1 Z1",
                           "G1 Y-2 E3", "G90"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        const bool mode = line[1] == '9';
        EXPECT_EQ(harness::command(line), mode ? "ok\r\n" : HOME_FIRST);
    }
    finish_motion();
    EXPECT_EQ(tower_steps_moved(), 0);
    EXPECT_EQ(mechanics::extruded_mm(0), 0.0);
    EXPECT_EQ(harness::command("M114"), "X:0.000Y:0.000Z:0.000E:0.000\r\nok\r\n");
}

// What makes the position known, and what makes it unknown again.
struct KnownCase {
    const char *name;
    std::vector<const char *> lines;
    bool known;
};

const KnownCase KNOWN_CASES[] = {
    {"Homing", {"G28"}, true},
    {"SetPositionOfAllThree", {"G92 X0 Y0 Z50"}, true},
    {"BareSetPosition", {"G92"}, false},  // zeroes all four but names none
    {"SetPositionOfZAlone", {"G92 Z50"}, false},
    {"SetPositionOfXAndYOnly", {"G92 X1 Y2"}, false},
    {"SetExtruderAlone", {"G92 E0"}, false},
    {"NewGeometryAfterHoming", {"G28", "M665 R200"}, false},
    {"NewSegmentRateKeepsIt", {"G28", "M665 S100"}, true},
    {"RefusedSetPositionKeepsItUnknown", {"G92 X0 Y0 Z1e9"}, false},
};

void PrintTo(const KnownCase &c, std::ostream *os) { *os << c.name; }

class PositionKnown : public ::testing::TestWithParam<KnownCase> {};

TEST_P(PositionKnown, AfterTheLines) {
    const KnownCase &c = GetParam();
    power_up();
    for (const char *line : c.lines) harness::command(line, "ok\r\n", 60 * sim::SECOND);
    EXPECT_EQ(Position_known(), c.known);
    harness::take_output();
    const std::string reply = harness::command("G91");
    const std::string move = harness::command("G1 Z-1 F600");
    EXPECT_EQ(move, c.known ? "ok\r\n" : HOME_FIRST) << reply;
}

INSTANTIATE_TEST_SUITE_P(Cases, PositionKnown, ::testing::ValuesIn(KNOWN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A homing that fails leaves the carriages somewhere unknown: X, Y and Z wait for
// a homing that succeeds, and the extruder alone still turns alone.
TEST(UnknownPosition, AFailedHomingForgetsThePosition) {
    power_up();
    ASSERT_EQ(harness::command("G28", "ok\r\n", 60 * sim::SECOND),
              "X:0.000\nY:0.000\nZ:228.000\nok\r\n");
    ASSERT_EQ(harness::command("G1 Z100 F6000"), "ok\r\n");
    mechanics::set_switch(Y_MAX, mechanics::SwitchMode::DEAD);
    const std::string reply = harness::command("G28", "ok\r\n", 120 * sim::SECOND);
    EXPECT_NE(reply.find("Error: Homing failed: Y tower endstop not reached"), std::string::npos)
        << reply;
    EXPECT_FALSE(Position_known());
    EXPECT_EQ(harness::command("G1 X5"), HOME_FIRST);
    int64_t towers[3];
    for (unsigned t = 0; t < 3; t++) towers[t] = mechanics::motor_steps(t);
    EXPECT_EQ(harness::command("G1 E2 F300"), "ok\r\n");
    finish_motion();
    for (unsigned t = 0; t < 3; t++) EXPECT_EQ(mechanics::motor_steps(t), towers[t]) << t;
    EXPECT_NEAR(mechanics::extruded_mm(0), 2.0, 0.011);
}

// The rule the menu's jogs use: the same accessor, the same refusal.
TEST(UnknownPosition, HomingMakesEveryMoveAllowed) {
    power_up();
    EXPECT_EQ(harness::command("G1 Z-5"), HOME_FIRST);
    harness::command("G28", "ok\r\n", 60 * sim::SECOND);
    EXPECT_TRUE(Position_known());
    EXPECT_EQ(harness::command("G1 Z200 F6000"), "ok\r\n");
    finish_motion();
    EXPECT_NEAR(mechanics::effector().z, 200.0, 0.1);
}

}  // namespace
