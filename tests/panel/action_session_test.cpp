// Actions and jogs at the panel of the booted printer: homing and jogging as an
// owner does it, what a jog before homing does, the presets, and a host streaming
// moves while the operator jogs or edits the Z offset, whose lines never fall
// between a jog's lines and lose no edit.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <functional>
#include <regex>
#include <string>

#include "Command_delta.h"
#include "encoder.h"
#include "harness.h"
#include "main.h"
#include "mechanics.h"
#include "menu_action.h"
#include "setting.h"
#include "step_motor.h"
#include "support/panel_knob.h"

namespace {

using knob::Rows;
constexpr sim::Tick MS = sim::MS, SECOND = sim::SECOND;

class PanelActions : public testing::Test {
protected:
    void SetUp() override {
        harness::boot();
        knob::wait(600 * MS);
    }
    void TearDown() override { EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report(); }
};

bool homed() { return Position_known() && !Command_queue_busy(); }

// "Auto Home" homes through the main loop; then Z goes down 10 mm a detent, each
// jog a relative move, and the coordinates are absolute again after it.
TEST_F(PanelActions, AutoHomeThenJogZDown) {
    ASSERT_TRUE(knob::open({"Prepare"}));
    ASSERT_TRUE(knob::choose("Auto Home"));
    EXPECT_STREQ(page_title(), "Prepare");
    ASSERT_TRUE(harness::run_until(homed, 60 * SECOND));
    const float top = Setting.max_position[Z_AXIS] - Setting.z_offset;
    EXPECT_EQ(Current_Position[Z_AXIS], top);
    ASSERT_TRUE(knob::choose("Move Axis"));
    ASSERT_TRUE(knob::choose("Move 10mm"));
    ASSERT_TRUE(knob::choose("Move Z"));
    knob::turn(-3);
    ASSERT_TRUE(harness::run_until(
        [] { return !Command_queue_busy() && menu_commands_waiting == 0; }, 10 * SECOND));
    EXPECT_EQ(Current_Position[Z_AXIS], top - 30);
    EXPECT_EQ(serial_axis_move_cmd, 0) << "absolute again";
    char value[8];
    snprintf(value, sizeof value, "%.1f", double(top - 30));
    EXPECT_TRUE(knob::run_until_shown({std::string(20, ' '),
                                       " Z:" + std::string(16 - strlen(value), ' ') + value + " ",
                                       std::string(20, ' '), std::string(20, ' ')},
                                      SECOND))
        << testing::PrintToString(knob::shown());
    mechanics::run_until_still(0.2, 10);
    EXPECT_NEAR(mechanics::effector().z, top - 30, 0.01) << "the head went there";
}

// Fifteen detents in a sixth of a second ask for 150 mm of X, far more than the
// planner takes at once (a delta cuts each jog into short segments): the detents
// wait in the menu's queue while the panel goes on answering (a press shows the
// list at once), and every one of them moves X. The knob and the looks run on a
// timeline: the main loop is held meanwhile, waiting for room in the planner.
TEST_F(PanelActions, ABurstFasterThanTheHeadWaitsAndThePanelAnswers) {
    ASSERT_NE(harness::command("G28", "ok", 60 * SECOND).find("ok"), std::string::npos);
    harness::command("G1 Z100 F6000");
    ASSERT_TRUE(knob::open({"Prepare", "Move Axis", "Move 10mm", "Move X"}));
    constexpr int DETENTS = 15;
    uint8_t waiting_after_turn = 0, waiting_with_list = 0;
    Rows list;
    knob::Timeline t;
    t.at(0, [] { encoder::turn(DETENTS, 10 * MS); });
    t.at(300 * MS, [&] { waiting_after_turn = menu_commands_waiting; });
    t.at(350 * MS, [] { encoder::press(); });
    t.at(650 * MS, [&] {
        list = knob::shown();
        waiting_with_list = menu_commands_waiting;
    });
    t.start();
    ASSERT_TRUE(harness::run_until([&] { return t.done(); }, 30 * SECOND));
    EXPECT_GT(waiting_after_turn, 0) << "detents wait while the planner is full";
    EXPECT_EQ(list, (Rows{"⑤Move Axis         ⑤", " Move X            →", " Move Y            →",
                          " Move Z            →"}));
    EXPECT_GT(waiting_with_list, 0) << "the list came back while the jogs still wait";
    ASSERT_TRUE(harness::run_until(
        [] { return !Command_queue_busy() && menu_commands_waiting == 0; }, 30 * SECOND));
    EXPECT_EQ(Current_Position[X_AXIS], 10.0f * DETENTS) << "no detent lost";
    EXPECT_EQ(serial_axis_move_cmd, 0) << "absolute again";
    mechanics::run_until_still(0.2, 30);
    EXPECT_NEAR(mechanics::effector().x, 10.0 * DETENTS, 0.01);
}

// Before the first homing X, Y and Z stay where they are and the status line says
// why; the extruder moves.
TEST_F(PanelActions, BeforeHomingAJogOfXIsRefusedAndTheExtruderMoves) {
    ASSERT_TRUE(knob::open({"Prepare", "Move Axis", "Move 1mm", "Move X"}));
    knob::turn(2);
    harness::run_until([] { return !Command_queue_busy(); }, SECOND);
    EXPECT_EQ(Current_Position[X_AXIS], 0);
    EXPECT_EQ(knob::shown()[3], "Auto Home first!    ");
    knob::press();
    ASSERT_TRUE(knob::choose("Extruder 1"));
    knob::turn(-1);
    harness::run_until([] { return !Command_queue_busy(); }, SECOND);
    EXPECT_FLOAT_EQ(Current_Position[E_AXIS], -1);
    EXPECT_GT(mixer.rate[1], mixer.rate[0]) << "T1's preset favours filament 1";
    EXPECT_GT(mixer.rate[1], mixer.rate[2]);
    knob::to_status();
    EXPECT_TRUE(
        harness::run_until([] { return lcd::row_text(3) == "Auto Home first!    "; }, SECOND));
}

// "Preheat ABS" with the built-in presets: 240 and 95 on the status screen.
TEST_F(PanelActions, PreheatAbsShowsItsTargetsOnTheStatusScreen) {
    ASSERT_TRUE(knob::open({"Prepare"}));
    ASSERT_TRUE(knob::choose("Preheat ABS"));
    EXPECT_EQ(page_stack_index, 0);
    EXPECT_TRUE(harness::run_until(
        [] {
            const std::string row =
                lcd::row_text(0);  // the nozzle's target, then after ① the bed's
            const size_t bed = row.find("①");
            return bed != std::string::npos &&
                   row.substr(0, bed).find("/240④") != std::string::npos &&
                   row.find("/95④", bed) != std::string::npos;
        },
        SECOND))
        << lcd::row_text(0);
    knob::wait(20 * SECOND);
    EXPECT_GT(Current_Temperature[NOZZLE0], 60) << "and it heats";
    ASSERT_TRUE(knob::open({"Prepare"}));
    ASSERT_TRUE(knob::choose("Cooldown"));
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 0);
    EXPECT_TRUE(harness::run_until([] { return lcd::row_text(0).find("/0④") != std::string::npos; },
                                   SECOND));
}

// The host's side of the sessions below: absolute moves of X, each followed by M114,
// until the knob is idle and the menu's commands have run (at least 10 reports).
// Each report must show the X asked for; `seen` gets its Y and Z. Whether the
// menu's work came between the host's lines: how many reports changed Y or Z.
struct Streamed {
    int reports = 0, changes = 0;
};
Streamed stream_moves_of_x(const std::function<void(float y, float z)> &seen) {
    const std::regex report("X:(-?[0-9.]+)Y:(-?[0-9.]+)Z:(-?[0-9.]+)");
    Streamed out;
    float last_y = Current_Position[Y_AXIS], last_z = Current_Position[Z_AXIS];
    for (int k = 0; k < 10 || !encoder::idle() || Command_queue_busy() || menu_commands_waiting;
         k++) {
        const int x = 5 + (k % 7) * 4;
        harness::command("G1 X" + std::to_string(x) + " F3000");
        const std::string reply = harness::command("M114");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(reply, m, report)) << reply;
        if (m.empty()) break;
        EXPECT_EQ(std::stof(m[1]), float(x)) << reply;
        const float y = std::stof(m[2]), z = std::stof(m[3]);
        seen(y, z);
        out.changes += y != last_y || z != last_z;
        last_y = y;
        last_z = z;
        out.reports++;
        if (k >= 2000) {
            ADD_FAILURE() << "the panel's work never ended";
            break;
        }
    }
    EXPECT_TRUE(harness::run_until(
        [] { return !Command_queue_busy() && menu_commands_waiting == 0; }, 10 * SECOND));
    return out;
}

// While the operator turns the Y jog. A host line run between a jog's G91 and G90
// would move X relatively; every report shows the X the host asked for, and Y only
// whole jogs. At the end every detent has moved Y once.
TEST_F(PanelActions, AHostStreamingWhileTheOperatorJogsNeverLandsInsideAJog) {
    ASSERT_NE(harness::command("G28", "ok", 60 * SECOND).find("ok"), std::string::npos);
    harness::command("G1 Z150 F6000");
    ASSERT_TRUE(knob::open({"Prepare", "Move Axis", "Move 1mm", "Move Y"}));
    constexpr int DETENTS = 25;
    encoder::turn(DETENTS, 30 * MS);
    const Streamed s = stream_moves_of_x([](float y, float) { EXPECT_EQ(y, float(int(y))); });
    EXPECT_EQ(Current_Position[Y_AXIS], float(DETENTS));
    EXPECT_EQ(serial_axis_move_cmd, 0);
    EXPECT_GE(s.changes, 3) << "jogs ran between the host's lines, over " << s.reports
                            << " reports";
}

// While the operator turns "Z offset:" (each detent a G92 the main loop runs between
// host lines): every report shows a Z lowered by whole detents, none is lost, and
// back at the start the head is where it was (an edit moves the belief, not the
// carriages).
TEST_F(PanelActions, AHostStreamingWhileTheOperatorEditsTheZOffsetLosesNothing) {
    ASSERT_NE(harness::command("G28", "ok", 60 * SECOND).find("ok"), std::string::npos);
    harness::command("G1 X5 Z150 F6000");
    ASSERT_TRUE(mechanics::run_until_still(0.2, 10));
    const double head_z = mechanics::effector().z;
    const float offset = Setting.z_offset;
    ASSERT_TRUE(knob::open({"Control", "Motion"})) << page_title();
    ASSERT_TRUE(knob::choose("Z offset:")) << page_title();
    constexpr int DETENTS = 20;
    encoder::turn(DETENTS, 150 * MS);
    float last_z = 150;
    const Streamed s = stream_moves_of_x([&](float, float z) {
        const float detents = (150 - z) / 0.1f;
        EXPECT_NEAR(detents, std::round(detents), 1e-2) << z;
        EXPECT_LE(z, last_z);
        last_z = z;
    });
    harness::command("G1 X5 F3000");
    ASSERT_TRUE(mechanics::run_until_still(0.2, 10));
    EXPECT_NEAR(Setting.z_offset, offset + DETENTS * 0.1f, 1e-4);
    EXPECT_NEAR(Current_Position[Z_AXIS], 150 - DETENTS * 0.1f, 1e-3);
    // Each G92 counts the carriages' steps anew from the logical position: within a
    // step of where they are, never more (it does not add up over the edits).
    EXPECT_NEAR(mechanics::effector().z, head_z, 1.0 / Setting.steps_per_mm[Z_AXIS])
        << "back at X5, the head is where it was";
    EXPECT_GE(s.changes, 3) << "edits ran between the host's lines, over " << s.reports
                            << " reports";
}

}  // namespace
