// Every value that becomes a step count either gives the right one or its command
// is refused with an "Error:" line and nothing changes: no wrapped target, no
// silent 0, the same outcome where `long` is 32 bits (the chip, the 32-bit host
// build) and where it is 64. Each case homes, sends its line (and a follow-up),
// then checks the replies, the position M114 reports, and that the carriages are
// where that position puts them.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "harness.h"
#include "mechanics.h"
#include "setting.h"
#include "types.h"

namespace {

constexpr const char *HOME_REPLY = "X:0.000\nY:0.000\nZ:228.000\nok\r\n";
constexpr const char *AT_HOME = "X:0.000Y:0.000Z:228.000E:0.000\r\nok\r\n";

struct LineCase {
    const char *name;
    const char *line;
    const char *reply;
    const char *then;  // a follow-up line, or null
    const char *then_reply;
    const char *position;               // the M114 reply afterwards
    bool towers_where_believed = true;  // false: an endstop adjustment shifts them
};

const char *const RANGE_M92 = "value out of range (0.01 to 10000)\nok\r\n";

const LineCase CASES[] = {
    // Targets.
    {"UpwardMoveBeyondTheStepRange", "G1 Z3e7 F1e38",
     "Error: Move refused: beyond the step range\nok\r\n", nullptr, nullptr, AT_HOME},
    {"DownwardMoveBeyondTheStepRange", "G1 Z-3e7",
     "Error: Move refused: beyond the step range\nok\r\n", nullptr, nullptr, AT_HOME},
    {"ExtrusionBeyondTheStepRange", "G1 E3e7 F6000",
     "Error: Move refused: beyond the step range\nok\r\n", nullptr, nullptr, AT_HOME},
    {"HugeFeedIsCappedNotWrapped", "G1 Z200 F1e38", "ok\r\n", nullptr, nullptr,
     "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    // G92.
    {"SetPositionBeyondTheStepRange", "G92 Z1e9",
     "Error: G92 refused: position out of reach or beyond the step range\nok\r\n", nullptr, nullptr,
     AT_HOME},
    {"SetExtruderBeyondTheStepRange", "G92 E3e7",
     "Error: G92 refused: position out of reach or beyond the step range\nok\r\n", nullptr, nullptr,
     AT_HOME},
    {"SetPositionNotANumber", "G92 Znan", "Error: G92 refused: Z value not a number\nok\r\n",
     nullptr, nullptr, AT_HOME},
    // Endstop adjustments, then homing.
    {"InfiniteEndstopAdjustment", "M666 Y-1e39",
     "Error: M666 refused: Y value not a number or beyond the step range\nok\r\n", "G28",
     HOME_REPLY, AT_HOME},
    {"EndstopAdjustmentBeyondTheStepRange", "M666 X-1e30",
     "Error: M666 refused: X value not a number or beyond the step range\nok\r\n", "G28",
     HOME_REPLY, AT_HOME},
    {"EndstopAdjustmentTaken", "M666 X-2", "ok\r\n", "G28", HOME_REPLY, AT_HOME, false},
    // Travel maxima, then homing.
    {"HomeHeightBeyondTheStepRange", "M2003 Z1e30", "max_position_set_ok\nok\r\n", "G28",
     "Error: Homing refused: home position beyond the step range\nok\r\n", AT_HOME},
    {"TravelMaximumNotANumber", "M2003 Zinf", "Error: M2003 refused: Z value not a number\nok\r\n",
     "G28", HOME_REPLY, AT_HOME},
    // Step scales, then a move.
    {"ZeroStepsPerMm", "M92 X0", "Error: M92 refused: X value out of range (0.01 to 10000)\nok\r\n",
     "G1 Z200", "ok\r\n", "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    {"StepsPerMmNotANumber", "M92 Ynan",
     "Error: M92 refused: Y value out of range (0.01 to 10000)\nok\r\n", "G1 Z200", "ok\r\n",
     "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    {"StepsPerMmInTheBillions", "M92 Z1e9",
     "Error: M92 refused: Z value out of range (0.01 to 10000)\nok\r\n", "G1 Z200", "ok\r\n",
     "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    {"StoredStepsPerMmNegative", "M2004 X-5",
     "Error: M2004 refused: X value out of range (0.01 to 10000)\nok\r\n", "G1 Z200", "ok\r\n",
     "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    // A new scale counts the position again: an extrusion after it turns no tower.
    {"NewTowerScaleKeepsTheTowersStill", "M92 X160 Y160 Z160", "ok\r\n", "G1 E1 F300", "ok\r\n",
     "X:0.000Y:0.000Z:228.000E:1.000\r\nok\r\n", false},
    // Delta geometry.
    {"RodNotANumber", "M665 Lnan",
     "Error: M665 refused: L value out of range (0 < L <= 100000, |R| < L, 0 < S <= 10000)\nok\r\n",
     "G28", HOME_REPLY, AT_HOME},
    {"RodBeyondItsCeiling", "M665 L1e30",
     "Error: M665 refused: L value out of range (0 < L <= 100000, |R| < L, 0 < S <= 10000)\nok\r\n",
     "G28", HOME_REPLY, AT_HOME},
    {"RadiusNotBelowTheRod", "M665 R1000",
     "Error: M665 refused: R value out of range (0 < L <= 100000, |R| < L, 0 < S <= 10000)\nok\r\n",
     "G28", HOME_REPLY, AT_HOME},
    {"NoSegments", "M665 S0",
     "Error: M665 refused: S value out of range (0 < L <= 100000, |R| < L, 0 < S <= 10000)\nok\r\n",
     "G1 Z200", "ok\r\n", "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    // Feed rates, gains and targets.
    {"MaximumFeedThatWouldWrap", "M2006 X70000",
     "Error: M2006 refused: X value out of range (1 to 65535)\nok\r\n", "G1 Z200", "ok\r\n",
     "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    {"ZeroMaximumFeed", "M2006 Z0",
     "Error: M2006 refused: Z value out of range (1 to 65535)\nok\r\n", "G1 Z200", "ok\r\n",
     "X:0.000Y:0.000Z:200.000E:0.000\r\nok\r\n"},
    {"GainNotANumber", "M301 Pnan", "Error: M301 refused: P value not a number\nok\r\n", nullptr,
     nullptr, AT_HOME},
    {"BedGainInfinite", "M304 Dinf", "Error: M304 refused: D value not a number\nok\r\n", nullptr,
     nullptr, AT_HOME},
    {"TargetNotANumber", "M104 Snan", "Error: Heating refused: S value not a number\nok\r\n",
     nullptr, nullptr, AT_HOME},
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

// Carriage height of tower t above the head at (x, y, z), the machine as built.
double built_height(unsigned t, double x, double y, double z) {
    const double c30 = 0.8660254037844386, r = mechanics::RADIUS_MM, rod = mechanics::ROD_MM;
    const double tx[3] = {-c30 * r, c30 * r, 0}, ty[3] = {-0.5 * r, -0.5 * r, r};
    return z + sqrt(rod * rod - (x - tx[t]) * (x - tx[t]) - (y - ty[t]) * (y - ty[t]));
}

class StepRange : public ::testing::TestWithParam<LineCase> {};

TEST_P(StepRange, LineGivesTheRightStepsOrIsRefused) {
    const LineCase &c = GetParam();
    harness::boot();
    harness::run_for(300 * sim::MS);
    ASSERT_EQ(harness::command("G28", "ok\r\n", 60 * sim::SECOND), HOME_REPLY);
    const float steps_per_mm[4] = {Setting.steps_per_mm[0], Setting.steps_per_mm[1],
                                   Setting.steps_per_mm[2], Setting.steps_per_mm[3]};
    int64_t tower_steps[3];
    for (unsigned t = 0; t < 3; t++) tower_steps[t] = mechanics::motor_steps(t);

    EXPECT_EQ(harness::command(c.line, "ok\r\n", 60 * sim::SECOND), c.reply);
    const bool refused = std::string(c.reply).rfind("Error:", 0) == 0;
    if (refused && std::string(c.line).rfind("M92", 0) == 0) {
        for (unsigned i = 0; i < 4; i++) EXPECT_EQ(Setting.steps_per_mm[i], steps_per_mm[i]) << i;
    }
    if (c.then) {
        EXPECT_EQ(harness::command(c.then, "ok\r\n", 600 * sim::SECOND), c.then_reply);
    }
    EXPECT_TRUE(mechanics::run_until_still(0.5, 600));
    const std::string position = harness::command("M114");
    EXPECT_EQ(position, c.position);

    if (!c.towers_where_believed) {
        if (c.then && std::string(c.then).rfind("G1 E", 0) == 0) {
            for (unsigned t = 0; t < 3; t++)
                EXPECT_EQ(mechanics::motor_steps(t), tower_steps[t]) << t;
        }
    } else {
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(sscanf(position.c_str(), "X:%lfY:%lfZ:%lf", &x, &y, &z), 3);
        for (unsigned t = 0; t < 3; t++)
            EXPECT_NEAR(mechanics::carriage_mm(t), built_height(t, x, y, z), 0.1)
                << t;  // homing repeats to a few steps
    }
    const mechanics::Faults &f = mechanics::faults();
    EXPECT_FALSE(f.nozzle_below_bed);
    for (unsigned t = 0; t < 3; t++) {
        EXPECT_FALSE(f.hit_top[t]) << t;
        EXPECT_FALSE(f.hit_bottom[t]) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, StepRange, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
