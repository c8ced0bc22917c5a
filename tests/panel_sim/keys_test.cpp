// The --keys script: what each line means, the lines it refuses (with their
// line number), and the actions played at their virtual times.
#include "keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "encoder.h"
#include "lcd.h"

namespace {

// ------------------------------------------------------------ reading
struct ScriptCase {
    // Becomes the last part of the test's name through the lambda at the end of the suite, so it
    // must be unique and made of letters, digits or underscores.
    const char *name;
    const char *text;
    const char *actions;  // "at:what" per action, in play order, or the error
};

std::string describe(const std::vector<keys::Action> &actions) {
    std::string out;
    for (const keys::Action &a : actions) {
        out += std::to_string(a.at / sim::MS) + "ms:";
        switch (a.kind) {
        case keys::Kind::TURN: out += "turn" + std::to_string(a.detents); break;
        // The hold is always printed, even when the script left it out: a bare "press" is expected
        // to come back as press150.
        case keys::Kind::PRESS: out += "press" + std::to_string(a.hold / sim::MS); break;
        case keys::Kind::CARD_OUT: out += "out"; break;
        case keys::Kind::CARD_IN: out += "in"; break;
        case keys::Kind::SNAP: out += "snap=" + a.file; break;
        }
        // The script line stays with its action after sorting, which is how a case can tell two
        // actions at the same time apart.
        out += "@" + std::to_string(a.line) + " ";
    }
    return out;
}

// The "1:" is part of the text, so this constant only fits cases whose faulty line is the first.
constexpr const char *TURN_ERROR =
    "1: turn takes a whole number of detents, not 0, at most 10000 each way";

class Script : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Script, LinesBecomeActionsOrAnErrorNamingTheLine) {
    std::vector<keys::Action> actions;
    std::string error;
    const bool ok = keys::parse(GetParam().text, &actions, &error);
    // One comparison covers both outcomes: a script that parses when it should be refused puts its
    // action list against the expected message and fails.
    EXPECT_EQ(ok ? describe(actions) : error, GetParam().actions);
}

INSTANTIATE_TEST_SUITE_P(
    Read, Script,
    ::testing::Values(
        ScriptCase{
            "EachAction",
            "1 turn 3\n1.5 turn -2\n2 press\n2.25 press 1.5\n3 card out\n3.5 card in\n4 snap "
            "a.png\n",
            "1000ms:turn3@1 1500ms:turn-2@2 2000ms:press150@3 2250ms:press1500@4 3000ms:out@5 "
            "3500ms:in@6 4000ms:snap=a.png@7 "},
        ScriptCase{"BlankAndCommentLinesAndCarriageReturns",
                   "# a comment\n\n   \n  # indented\r\n0.5 press\r\n", "500ms:press150@5 "},
        ScriptCase{"BlanksAroundWords", "  7   turn\t 1  \n", "7000ms:turn1@1 "},
        ScriptCase{"PlayedInTimeOrderEqualTimesInFileOrder", "2 press\n1 turn 1\n2 snap x.png\n",
                   "1000ms:turn1@2 2000ms:press150@1 2000ms:snap=x.png@3 "},
        ScriptCase{"EmptyScript", "", ""},
        ScriptCase{"TimeNotANumber", "x turn 1\n", "1: \"x\" is not a time in seconds"},
        ScriptCase{"NegativeTime", "-1 turn 1\n", "1: \"-1\" is not a time in seconds"},
        ScriptCase{"TimeWithJunk", "1s turn 1\n", "1: \"1s\" is not a time in seconds"},
        ScriptCase{"TimeTooLate", "1e9 turn 1\n", "1: \"1e9\" is not a time in seconds"},
        ScriptCase{"NoAction", "# start\n1\n", "2: no action after the time"},
        ScriptCase{"UnknownAction", "1 turn 1\n\n2 jump\n",
                   "3: unknown action \"jump\" (turn, press, card, snap)"},
        ScriptCase{"TurnWithoutCount", "1 turn\n", TURN_ERROR},
        ScriptCase{"TurnOfZero", "1 turn 0\n", TURN_ERROR},
        ScriptCase{"TurnNotWhole", "1 turn 2.5\n", TURN_ERROR},
        ScriptCase{"TurnTooFar", "1 turn -10001\n", TURN_ERROR},
        ScriptCase{"TurnWithExtraWord", "1 turn 2 3\n", TURN_ERROR},
        ScriptCase{"PressOfNoTime", "1 press 0\n",
                   "1: press takes at most one argument, the seconds the knob is held down"},
        ScriptCase{"PressWithTwoWords", "1 press 1 2\n",
                   "1: press takes at most one argument, the seconds the knob is held down"},
        ScriptCase{"CardSideways", "1 card sideways\n", "1: card is followed by in or out"},
        ScriptCase{"CardAlone", "1 card\n", "1: card is followed by in or out"},
        ScriptCase{"SnapWithoutFile", "1 snap\n", "1: snap takes one file name (no spaces)"},
        ScriptCase{"SnapWithSpaces", "1 snap my screen.png\n",
                   "1: snap takes one file name (no spaces)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain TEST takes no ScriptCase. The parameterised cases run under the suite name Read/Script,
// so sharing the name Script causes no clash.
TEST(Script, AFileThatCannotBeReadIsNamed) {
    std::vector<keys::Action> actions;
    std::string error;
    EXPECT_FALSE(keys::load("/nonexistent/keys.txt", &actions, &error));
    EXPECT_EQ(error, "/nonexistent/keys.txt: cannot read");
    const std::string path = "/tmp/keys_test_" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << "1 turn 1\n1 turn x\n";
    // The error string still holds the first message, and the exact comparison below requires load
    // to replace it, not append to it.
    EXPECT_FALSE(keys::load(path, &actions, &error));
    unlink(path.c_str());
    EXPECT_EQ(error,
              path + ":2: turn takes a whole number of detents, not 0, at most 10000 each way");
}

// ------------------------------------------------------------ playing
void power_up() {
    // The tests wait for absolute virtual times, so the clock has to start afresh before anything
    // is attached or scheduled.
    sim::reset();
    // With pull-ups an open switch reads high, so PC7 is true until a card closes the switch.
    for (Pin p : {encoder::PIN_A, encoder::PIN_B, encoder::PIN_SWITCH, PC7})
        pin_mode(p, PinMode::IN_PULLUP);
    encoder::attach();
    lcd::attach();
}

TEST(Play, ActionsHappenAtTheirVirtualTimes) {
    power_up();
    std::vector<keys::Action> actions;
    std::string error;
    const std::string snap = "/tmp/keys_test_snap_" + std::to_string(getpid()) + ".png";
    // ASSERT stops here on a refused script, since playing an incomplete list would only add
    // misleading failures below.
    ASSERT_TRUE(keys::parse("0.5 card in\n1 turn 3\n1.05 turn -1\n2 press\n3 card out\n3 snap " +
                                snap + "\n",
                            &actions, &error))
        << error;
    keys::schedule(actions);
    // One tick before the action is due the pin must still be high; at the exact time, the action
    // must already have run when wait_until returns.
    sim::wait_until(sim::SECOND / 2 - 1);
    EXPECT_TRUE(pin_read(PC7));
    sim::wait_until(sim::SECOND / 2);
    EXPECT_FALSE(pin_read(PC7));  // a card in closes the detect switch
    // The three detents end at 1035, 1075 and 1115 ms (35 ms into each 40 ms interval), so 1110 ms
    // sees two and 1119 ms sees three.
    sim::wait_until(sim::SECOND + 110 * sim::MS);
    EXPECT_EQ(encoder::detents_done(), 2);  // 40 ms apart, each done at 7/8 of its interval
    sim::wait_until(sim::SECOND + 119 * sim::MS);
    EXPECT_EQ(encoder::detents_done(), 3);
    // The turn back is due at 1050 ms but starts at 1120 ms, when the first turn's intervals are
    // over, and is done at 1155 ms. The count is a signed sum, so it drops from 3 to 2.
    sim::wait_until(sim::SECOND + 160 * sim::MS);
    EXPECT_EQ(encoder::detents_done(), 2);  // the turn back, queued behind the first
    EXPECT_FALSE(keys::finished());
    // The press began at 2 s and is held for the default 150 ms, so it is over by now, while the
    // actions at 3 s keep the script unfinished.
    sim::wait_until(2 * sim::SECOND + 200 * sim::MS);
    EXPECT_EQ(encoder::presses_done(), 1u);
    EXPECT_FALSE(keys::finished());
    EXPECT_EQ(access(snap.c_str(), F_OK), -1);
    sim::wait_until(3 * sim::SECOND);
    EXPECT_TRUE(pin_read(PC7));
    EXPECT_EQ(access(snap.c_str(), F_OK), 0);
    unlink(snap.c_str());
    EXPECT_TRUE(keys::finished());
}

TEST(Play, FinishedWaitsForTheLastTurnToEnd) {
    power_up();
    std::vector<keys::Action> actions;
    std::string error;
    ASSERT_TRUE(keys::parse("1 turn 5\n", &actions, &error));
    keys::schedule(actions);
    // Its only action has already started, so finished has to look at the running turn and not
    // just at actions still to come. Five detents of 40 ms fill 200 ms; at 150 ms three are done.
    sim::wait_until(sim::SECOND + 150 * sim::MS);
    EXPECT_FALSE(keys::finished());
    sim::wait_until(sim::SECOND + 200 * sim::MS);
    EXPECT_TRUE(keys::finished());
    EXPECT_EQ(encoder::detents_done(), 5);
}

}  // namespace
