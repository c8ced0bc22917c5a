// Jog pages and the guard of jog moves: the lines one detent hands to the main
// loop on every page, the page as drawn, detents that wait while the main loop's
// queue is full, and what the guard lets a jog move do from a given position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Command_delta.h"
#include "harness.h"
#include "menu_action.h"
#include "menu_helpers.h"
#include "setting.h"
#include "step_motor.h"

namespace {

using namespace menu_test;
using Items = std::vector<std::string>;

using Jog = OnTheBoard;

// ------------------------------------------------------------ the lines of a detent
struct JogCase {
    const char *list;
    const char *item;
    Items forward;   // one forward detent
    Items backward;  // then one backward detent
};

void PrintTo(const JogCase &c, std::ostream *os) { *os << c.item << " on " << c.list; }

const JogCase JOGS[] = {
    {"Move 10mm",
     "Move X",
     {"G91\r\n", "G1 X10 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 X-10 F4800 \r\n", "G90\r\n"}},
    {"Move 1mm",
     "Move X",
     {"G91\r\n", "G1 X1 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 X-1 F4800 \r\n", "G90\r\n"}},
    {"Move 0.1mm",
     "Move X",
     {"G91\r\n", "G1 X0.1 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 X-0.1 F4800 \r\n", "G90\r\n"}},
    {"Move 10mm",
     "Move Y",
     {"G91\r\n", "G1 Y10 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 Y-10 F4800 \r\n", "G90\r\n"}},
    {"Move 1mm",
     "Move Y",
     {"G91\r\n", "G1 Y1 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 Y-1 F4800 \r\n", "G90\r\n"}},
    {"Move 0.1mm",
     "Move Y",
     {"G91\r\n", "G1 Y0.1 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 Y-0.1 F4800 \r\n", "G90\r\n"}},
    {"Move 10mm",
     "Move Z",
     {"G91\r\n", "G1 Z10 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 Z-10 F4800 \r\n", "G90\r\n"}},
    {"Move 1mm",
     "Move Z",
     {"G91\r\n", "G1 Z1 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 Z-1 F4800 \r\n", "G90\r\n"}},
    {"Move 0.1mm",
     "Move Z",
     {"G91\r\n", "G1 Z0.1 F4800 \r\n", "G90\r\n"},
     {"G91\r\n", "G1 Z-0.1 F4800 \r\n", "G90\r\n"}},
    {"Move 1mm",
     "Extruder 0",
     {"T0\r\n", "G91\r\n", "G1 E1 F1800 \r\n", "G90\r\n"},
     {"T0\r\n", "G91\r\n", "G1 E-1 F1800 \r\n", "G90\r\n"}},
    {"Move 0.1mm",
     "Extruder 0",
     {"T0\r\n", "G91\r\n", "G1 E0.1 F1800 \r\n", "G90\r\n"},
     {"T0\r\n", "G91\r\n", "G1 E-0.1 F1800 \r\n", "G90\r\n"}},
    {"Move 1mm",
     "Extruder 1",
     {"T1\r\n", "G91\r\n", "G1 E1 F1800 \r\n", "G90\r\n"},
     {"T1\r\n", "G91\r\n", "G1 E-1 F1800 \r\n", "G90\r\n"}},
    {"Move 0.1mm",
     "Extruder 1",
     {"T1\r\n", "G91\r\n", "G1 E0.1 F1800 \r\n", "G90\r\n"},
     {"T1\r\n", "G91\r\n", "G1 E-0.1 F1800 \r\n", "G90\r\n"}},
    {"Move 1mm",
     "Extruder 2",
     {"T2\r\n", "G91\r\n", "G1 E1 F1800 \r\n", "G90\r\n"},
     {"T2\r\n", "G91\r\n", "G1 E-1 F1800 \r\n", "G90\r\n"}},
    {"Move 0.1mm",
     "Extruder 2",
     {"T2\r\n", "G91\r\n", "G1 E0.1 F1800 \r\n", "G90\r\n"},
     {"T2\r\n", "G91\r\n", "G1 E-0.1 F1800 \r\n", "G90\r\n"}},
};

class JogLines : public Jog, public testing::WithParamInterface<JogCase> {};

TEST_P(JogLines, EachDetentQueuesOneGroupInTheOrderOfTheTurns) {
    const JogCase &c = GetParam();
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", c.list, c.item}));
    EXPECT_EQ(queued_lines(), Items{}) << "opening the page moves nothing";
    turn(1);
    EXPECT_EQ(queued_lines(), c.forward);
    turn(-1);
    Items both = c.forward;
    both.insert(both.end(), c.backward.begin(), c.backward.end());
    EXPECT_EQ(queued_lines(), both);
    EXPECT_EQ(page_title(), std::string(c.item)) << "the page stays";
}

INSTANTIATE_TEST_SUITE_P(Pages, JogLines, testing::ValuesIn(JOGS));

// The label on row 1 from column 1, the position to column 18 with one decimal.
TEST_F(Jog, ThePageShowsItsLabelAndThePosition) {
    Current_Position[Z_AXIS] = 123.46f;
    Current_Position[E_AXIS] = -2.0f;
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 10mm", "Move Z"}));
    EXPECT_EQ(screen(), (Items{"                    ", " Z:           123.5 ",
                               "                    ", "                    "}));
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 0.1mm", "Extruder 2"}));
    EXPECT_EQ(screen()[1], " Extruder 2:   -2.0 ");
}

// The gradient ends with a jog of extruder 1 or 2, not with one of extruder 0.
TEST_F(Jog, ExtruderOneAndTwoEndAGradient) {
    for (const char *item : {"Extruder 0", "Extruder 1", "Extruder 2"}) {
        color_change_flag = 4;
        ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 1mm", item}));
        EXPECT_EQ(color_change_flag, 4) << item << ": opening the page changes nothing";
        turn(1);
        EXPECT_EQ(color_change_flag, std::string(item) == "Extruder 0" ? 4 : 0) << item;
    }
}

// Detents faster than the main loop takes them wait in the tick, none lost and in
// their order; the main loop's queue only ever holds whole groups.
TEST_F(Jog, ABurstOfDetentsWaitsForRoom) {
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 1mm", "Move Y"}));
    turn(12);
    turn(-3);
    EXPECT_EQ(queued_lines().size(), 6u) << "two groups of three lines in the eight slots";
    EXPECT_EQ(menu_commands_waiting, 13);
    Items moves;
    for (int guard = 0; guard < 100 && (Command_queue_busy() || menu_commands_waiting); guard++) {
        const Items q = queued_lines();
        ASSERT_EQ(q.size() % 3, 0u);
        for (size_t i = 0; i < q.size(); i += 3) {
            EXPECT_EQ(q[i], "G91\r\n");
            EXPECT_EQ(q[i + 2], "G90\r\n");
            moves.push_back(q[i + 1]);
        }
        Position_known_set(false);  // the guard refuses every move: nothing is stepped
        while (Command_queue_busy()) main_loop_pass();
        Menu_commands_tick();
    }
    Items expected(12, "G1 Y1 F4800 \r\n");
    expected.insert(expected.end(), 3, "G1 Y-1 F4800 \r\n");
    EXPECT_EQ(moves, expected);
}

// ------------------------------------------------------------ the guard
struct GuardCase {
    const char *name;
    float x, y, z;
    const char *line;
    const char *runs;  // the line as it runs, or null: not run
};

void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }

// Built-in limits: X and Y 0..300, Z 0..228, printable radius 200.
const GuardCase GUARDED[] = {
    {"inside", 10, 20, 100, "G1 X10 F4800 \r\n", "G1 X10 F4800 \r\n"},
    {"back inside", 10, 20, 100, "G1 Y-10 F4800 \r\n", "G1 Y-10 F4800 \r\n"},
    {"forward to the radius", 195, 0, 100, "G1 X10 F4800 \r\n", "G1 X5.000 F4800 \r\n"},
    {"forward at the radius", 200, 0, 100, "G1 X0.1 F4800 \r\n", nullptr},
    {"the radius at the other axis", 160, 115, 100, "G1 Y10 F4800 \r\n", "G1 Y5.000 F4800 \r\n"},
    {"back to the minimum", 0.5f, 0, 100, "G1 X-1 F4800 \r\n", "G1 X-0.500 F4800 \r\n"},
    {"back at the minimum", 0, 0, 100, "G1 X-10 F4800 \r\n", nullptr},
    {"back below the minimum", -50, 0, 100, "G1 X-1 F4800 \r\n", nullptr},
    {"forward from below the minimum", -50, 0, 100, "G1 X10 F4800 \r\n", "G1 X10 F4800 \r\n"},
    {"outside the radius along Y", 10, 250, 100, "G1 X1 F4800 \r\n", nullptr},
    {"Z up to the top", 0, 0, 225, "G1 Z10 F4800 \r\n", "G1 Z3.000 F4800 \r\n"},
    {"Z at the top", 0, 0, 228, "G1 Z0.1 F4800 \r\n", nullptr},
    {"Z down from the top", 0, 0, 228, "G1 Z-10 F4800 \r\n", "G1 Z-10 F4800 \r\n"},
    {"Z down to the bed", 0, 0, 0.25f, "G1 Z-1 F4800 \r\n", "G1 Z-0.250 F4800 \r\n"},
    {"Z at the bed", 0, 0, 0, "G1 Z-0.1 F4800 \r\n", nullptr},
    {"the extruder", 300, 300, 300, "G1 E-1 F1800 \r\n", "G1 E-1 F1800 \r\n"},
    {"not a jog", 300, 0, 0, "G1 X10 F6000\r\n", "G1 X10 F6000\r\n"},
};

class JogGuard : public Jog, public testing::WithParamInterface<GuardCase> {};

TEST_P(JogGuard, AMoveStopsAtTheLimitItMovesTowards) {
    const GuardCase &c = GetParam();
    Position_known_set(true);
    Current_Position[X_AXIS] = c.x;
    Current_Position[Y_AXIS] = c.y;
    Current_Position[Z_AXIS] = c.z;
    char line[MENU_LINE_CHARS] = {};
    strncpy(line, c.line, sizeof line - 1);
    const bool runs = Menu_line_guard(line);
    EXPECT_EQ(runs, c.runs != nullptr);
    if (c.runs) {
        EXPECT_STREQ(line, c.runs);
    }
    EXPECT_EQ(menu_jog_refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, JogGuard, testing::ValuesIn(GUARDED));

// Before the first homing an X, Y or Z jog is refused with the reason on the status
// line and on the jog page; the extruder still moves.
TEST_F(Jog, BeforeHomingOnlyTheExtruderMoves) {
    ASSERT_FALSE(Position_known());
    for (const char *jog : {"G1 X10 F4800 \r\n", "G1 Y-1 F4800 \r\n", "G1 Z0.1 F4800 \r\n"}) {
        char line[MENU_LINE_CHARS] = {};
        strcpy(line, jog);
        EXPECT_FALSE(Menu_line_guard(line)) << jog;
    }
    EXPECT_STREQ(message, "Auto Home first!");
    char e[MENU_LINE_CHARS] = "G1 E1 F1800 \r\n";
    EXPECT_TRUE(Menu_line_guard(e));
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 10mm", "Move X"}));
    EXPECT_EQ(screen()[3], "Auto Home first!    ");
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 1mm", "Extruder 0"}));
    EXPECT_EQ(screen()[3], "                    ");
    Position_known_set(true);
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 10mm", "Move X"}));
    EXPECT_EQ(screen()[3], "                    ");
}

}  // namespace
