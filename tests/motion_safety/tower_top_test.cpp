// No carriage is driven above the switch it homes against. A homed machine has
// every carriage at its top switch, so a move that would raise one further (a Z
// above the travel, a sideways move at the top, or a straight move whose middle
// passes close to a tower high up, where that tower's carriage rises between two
// ends that are both below its top) is refused whole with an error line: nothing
// moves, and M114 still tells where the carriages are. Before, the carriages ran
// into the tops of the towers, lost their steps, and M114 reported the target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "mechanics.h"

namespace {

constexpr const char *OK = "ok\r\n";
constexpr const char *ABOVE = "Error: Move refused: above the top of the towers\nok\r\n";

struct Step {
    const char *line;
    const char *reply;
};

struct TopCase {
    const char *name;
    std::vector<Step> steps;  // after G28
    const char *position;     // M114 afterwards
};

const TopCase CASES[] = {
    {"ZAboveTheTravel", {{"G1 Z300 F6000", ABOVE}}, "X:0.000Y:0.000Z:228.000E:0.000\r\nok\r\n"},
    {"SidewaysAtTheTop", {{"G1 X20 F6000", ABOVE}}, "X:0.000Y:0.000Z:228.000E:0.000\r\nok\r\n"},
    {"ArcAtTheTop",
     {{"G2 X20 Y0 I10 J0 F6000", "Error: Arc ignored: above the top of the towers\nok\r\n"}},
     "X:0.000Y:0.000Z:228.000E:0.000\r\nok\r\n"},
    {"DownAndBackToTheTop",
     {{"G1 Z200 F6000", OK}, {"G1 Z228", OK}},
     "X:0.000Y:0.000Z:228.000E:0.000\r\nok\r\n"},
    // From X-80 Y60 to X80 Y60 the head passes within 161 mm of the Z tower (at
    // X0 Y221): at Z204 its carriage would rise 3.5 mm above its top half-way,
    // both ends lying 4 mm below it; at Z196 it stays below all the way.
    {"RisingAboveATopBetweenTheEnds",
     {{"G1 Z190 F6000", OK}, {"G1 X-80 Y60 Z204", OK}, {"G1 X80 Y60 Z204", ABOVE}},
     "X:-80.000Y:60.000Z:204.000E:0.000\r\nok\r\n"},
    {"StayingBelowTheTopsBetweenTheEnds",
     {{"G1 Z190 F6000", OK}, {"G1 X-80 Y60 Z196", OK}, {"G1 X80 Y60 Z196", OK}},
     "X:80.000Y:60.000Z:196.000E:0.000\r\nok\r\n"},
    // A carriage moved down by its endstop adjustment may come back up to its switch.
    {"AdjustedTowerBackToItsSwitch",
     {{"M666 X-3", OK}, {"G28", nullptr}, {"G1 X-2 Y-1.2 F600", OK}},
     "X:-2.000Y:-1.200Z:228.000E:0.000\r\nok\r\n"},
};

void PrintTo(const TopCase &c, std::ostream *os) { *os << c.name; }

class TowerTop : public ::testing::TestWithParam<TopCase> {};

TEST_P(TowerTop, NoCarriageGoesAboveItsSwitch) {
    const TopCase &c = GetParam();
    harness::boot();
    harness::run_for(300 * sim::MS);
    ASSERT_EQ(harness::command("G28", OK, 60 * sim::SECOND), "X:0.000\nY:0.000\nZ:228.000\nok\r\n");
    for (const Step &s : c.steps) {
        const std::string reply = harness::command(s.line, OK, 60 * sim::SECOND);
        if (s.reply) {
            EXPECT_EQ(reply, s.reply) << s.line;
        }
    }
    EXPECT_TRUE(mechanics::run_until_still(0.5, 120));
    EXPECT_EQ(harness::command("M114"), c.position);
    const mechanics::Faults &f = mechanics::faults();
    for (unsigned t = 0; t < 3; t++) {
        EXPECT_FALSE(f.hit_top[t]) << t;
        EXPECT_EQ(mechanics::blocked_steps(t), 0u) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, TowerTop, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
