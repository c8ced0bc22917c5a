// G and T commands on the simulated printer: dwell timing in virtual time, set
// position, coordinate modes, units, and mixing presets in order with the moves.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Command.h"
#include "Command_delta.h"
#include "Command_gcode.h"
#include "harness.h"
#include "main.h"
#include "mechanics.h"
#include "planner.h"
#include "planner_home.h"
#include "setting.h"
#include "step_motor.h"
#include "toolpath.h"

namespace {

void run(const char *line) {
    memset(Command_Buffer, 0, sizeof Command_Buffer);
    strncpy(Command_Buffer, line, sizeof Command_Buffer - 1);
    Processing_command();
}

double ms_since(sim::Tick start) {
    return static_cast<double>(sim::now() - start) / static_cast<double>(sim::MS);
}

// Booted, homed, and the head lowered to where it can move sideways (at the
// homed height only the centre is reachable: the carriages are at the top).
constexpr float WORK_Z = 100.0f;

class OnThePrinter : public ::testing::Test {
protected:
    void SetUp() override {
        harness::boot();
        harness::run_for(300 * sim::MS);
        run("G28");
        run("G1 Z100 F6000");
        Queue_wait();
        harness::take_output();
    }
};

// ------------------------------------------------------------ G4
TEST_F(OnThePrinter, DwellOnAnIdleMachineLastsTheRequestedTime) {
    struct Case {
        const char *line;
        double ms;
    };
    const Case cases[] = {
        {"G4 P500", 500}, {"G4 S2 P100", 2000}, {"G4 S1", 1000},
        {"G4", 0},        {"G4 P-20", 0},       {"G4 S-1 P30", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        harness::run_for(3 * sim::MS);  // some idle time between the cases
        const sim::Tick start = sim::now();
        run(c.line);
        EXPECT_GE(ms_since(start), c.ms - 1.0);
        EXPECT_LE(ms_since(start), c.ms + 0.01);
    }
}

sim::Tick drained_at;
void note_drain(void *) {
    if (drained_at == 0 && !Blocks_queued_status() && Current_Block == nullptr)
        drained_at = sim::now();
}

TEST_F(OnThePrinter, DwellStartsWhenTheQueuedMovesHaveBeenExecuted) {
    run("G1 X10 F3000");
    run("G1 X20");
    ASSERT_TRUE(Blocks_queued_status());
    const sim::Tick start = sim::now();
    drained_at = 0;
    sim::set_wait_hook(note_drain, nullptr);
    run("G4 P500");
    sim::set_wait_hook(nullptr, nullptr);
    ASSERT_NE(drained_at, 0u);
    EXPECT_GT(static_cast<double>(drained_at - start) / sim::MS, 300.0);  // 20 mm at 50 mm/s
    EXPECT_GE(ms_since(drained_at), 500.0);
    EXPECT_LE(ms_since(drained_at), 502.0);  // plus at most the last step period
    EXPECT_NEAR(mechanics::effector().x, 20.0, 0.03);
    EXPECT_FALSE(mechanics::faults().hit_top[Y_AXIS]);
}

// The pause holds a move where it is (the step tick makes no step) and releasing it
// lets the move run to its end; a pause during homing does not hold the homing.
TEST_F(OnThePrinter, TheMenuPauseHoldsAMoveButNotHoming) {
    run("G1 X20 F3000");
    harness::run_for(100 * sim::MS);
    pause_flag = 1;
    harness::run_for(2 * sim::MS);  // the tick under way when the flag was set
    const double held_at = mechanics::effector().x;
    harness::run_for(300 * sim::MS);
    EXPECT_EQ(mechanics::effector().x, held_at);
    EXPECT_GT(held_at, 1.0);
    EXPECT_LT(held_at, 19.0);
    EXPECT_TRUE(Blocks_queued_status());
    pause_flag = 0;
    Queue_wait();
    EXPECT_NEAR(mechanics::effector().x, 20.0, 0.03);

    pause_flag = 1;
    sim::set_deadline(sim::now() + 120 * sim::SECOND);
    try {
        run("G28");  // waits for the homing to end
    } catch (const sim::Stop &) {
        ADD_FAILURE() << "homing held by the pause";
    }
    sim::set_deadline(UINT64_MAX);
    pause_flag = 0;
    EXPECT_FALSE(Autohome_busy());
    EXPECT_NEAR(mechanics::effector().x, 0.0, 0.03);
}

TEST_F(OnThePrinter, TheMenuPauseDoesNotStopADwell) {
    pause_flag = 1;
    const sim::Tick start = sim::now();
    sim::set_deadline(start + 2 * sim::SECOND);
    try {
        run("G4 P100");
    } catch (const sim::Stop &) {
    }
    sim::set_deadline(UINT64_MAX);
    EXPECT_LE(ms_since(start), 101.0);  // ended, by the idle step tick's clock
    EXPECT_EQ(pause_time, 0u);
}

// G92 and G28 publish the new height with the gradient step it gives: the motor
// choice for the mix the step leaves is ready before the next extruder step, so
// the step tick does not work the gradient out itself.
TEST_F(OnThePrinter, SetPositionAndHomingPublishTheHeightWithItsGradientStep) {
    const float homed_z = Setting.max_position[Z_AXIS] - Setting.z_offset;
    struct Case {
        const char *line;
        float reference_z;  // template 3: from the maximum share down over 10 mm
    };
    const Case cases[] = {{"G92 Z7.5", 5.0f}, {"G92", -5.0f}, {"G28", homed_z - 5.0f}};
    const uint8_t before[3] = {60, 20, 20};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        color_change_flag = 0;
        Single_axis_reset_coordinate(c.reference_z, Z_AXIS);
        Gradient_select(3);
        memcpy(mixer.rate, before, sizeof before);
        New_mix_choice();
        run(c.line);
        const uint32_t kept = Mix_choice.key;
        color_control();  // what the next extruder step applies
        EXPECT_NE(mix_key(mixer.rate), mix_key(before));
        EXPECT_EQ(kept, mix_key(mixer.rate));
    }
    color_change_flag = 0;
}

// ------------------------------------------------------------ G90 / G91
TEST_F(OnThePrinter, RelativeMovesAddUpAndAbsoluteRepeatsDoNotMove) {
    run("G91");
    EXPECT_EQ(Setting.locate_mode, 0);
    EXPECT_EQ(serial_axis_move_cmd, 1);
    run("G1 X10 F3000");
    run("G1 X10");
    Queue_wait();
    EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 20.0f);
    EXPECT_NEAR(mechanics::effector().x, 20.0, 0.03);

    run("G90");
    EXPECT_EQ(Setting.locate_mode, 1);
    EXPECT_EQ(serial_axis_move_cmd, 0);
    run("G1 X10");
    Queue_wait();
    const int64_t x_steps = mechanics::motor_steps(X_AXIS);
    run("G1 X10");  // zero length: nothing is queued
    EXPECT_FALSE(Blocks_queued_status());
    Queue_wait();
    EXPECT_EQ(mechanics::motor_steps(X_AXIS), x_steps);
    EXPECT_NEAR(mechanics::effector().x, 10.0, 0.03);
    EXPECT_NEAR(mechanics::effector().z, WORK_Z, 0.03);
}

// A relative move after G92 starts from the position G92 set, not from the
// target of the move before it.
TEST_F(OnThePrinter, RelativeExtrusionAfterResettingEStartsFromTheNewZero) {
    run("G91");
    run("G1 E1 F300");
    run("G92 E0");
    run("G1 E1");
    Queue_wait();
    EXPECT_FLOAT_EQ(Current_Position[E_AXIS], 1.0f);
    EXPECT_NEAR(mechanics::extruded_mm(0), 2.0, 0.011);  // 1 mm, then 1 mm more
}

// ------------------------------------------------------------ M82 / M83
// E words are relative after M83 and absolute after M82, whatever G90 sets for
// X, Y, Z; G91 makes every axis relative, E included; G92 E sets the logical E
// in both modes, and M114 reports it. Each case starts absolute, at E 0.
struct ExtrusionModeCase {
    const char *name;
    std::vector<const char *> lines;
    double fed_mm;  // filament fed by the case's lines
    const char *e;  // E field of M114 after them
};

TEST_F(OnThePrinter, ExtrusionModesFeedWhatTheLinesMean) {
    const ExtrusionModeCase cases[] = {
        {"relative E with absolute X",
         {"M83", "G1 X1 E0.5 F1200", "G1 X2 E0.5", "G1 X3 E0.25"},
         1.25,
         "1.250"},
        {"G90 leaves E relative", {"M83", "G90", "G1 E1 F300", "G1 E1"}, 2.0, "2.000"},
        {"back to absolute", {"M83", "G1 E1 F300", "M82", "G1 E1"}, 1.0, "1.000"},
        {"G91 makes E relative too", {"M82", "G91", "G1 E1 F300", "G1 E1", "G90"}, 2.0, "2.000"},
        {"G92 E while relative", {"M83", "G1 E2 F300", "G92 E10", "G1 E1"}, 3.0, "11.000"},
        {"G92 E while absolute", {"M82", "G1 E2 F300", "G92 E10", "G1 E11"}, 3.0, "11.000"},
        {"retract and prime", {"M83", "G1 E-1 F2400", "G1 E1"}, 0.0, "0.000"},
        {"relative sums",
         {"M83", "G1 X5 E0.3 F1800", "G1 X0 E0.3", "G1 X5 E0.3", "G1 X0 E0.3"},
         1.2,
         "1.200"},
    };
    for (const ExtrusionModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *line : {"G90", "M82", "G92 E0"}) run(line);
        Queue_wait();
        double fed_before = 0;
        for (unsigned m = 0; m < 3; m++) fed_before += mechanics::extruded_mm(m);
        for (const char *line : c.lines) run(line);
        Queue_wait();
        double fed = -fed_before;
        for (unsigned m = 0; m < 3; m++) fed += mechanics::extruded_mm(m);
        EXPECT_NEAR(fed, c.fed_mm, 0.011);  // a step is 0.0105 mm
        harness::take_output();
        run("M114");
        harness::settle_serial();
        const std::string report = harness::take_output();
        EXPECT_NE(report.find(std::string("E:") + c.e + "\r\n"), std::string::npos) << report;
    }
    run("M82");
}

// M400 answers once every queued move has been executed.
TEST_F(OnThePrinter, M400WaitsForEveryQueuedMove) {
    run("G1 X20 F600");  // 2 s
    run("G1 X0 Y20");
    ASSERT_TRUE(Blocks_queued_status());
    run("M400");
    EXPECT_FALSE(Blocks_queued_status());
    EXPECT_NEAR(mechanics::effector().x, 0.0, 0.03);
    EXPECT_NEAR(mechanics::effector().y, 20.0, 0.03);
}

// ------------------------------------------------------------ G2 / G3
// The traced nozzle stays within 0.05 mm of each arc's circle (chords within
// 0.02 mm, then the segments and the step grid) and rises evenly on a helix.
TEST_F(OnThePrinter, ArcsAreTracedCloseToTheirCircles) {
    struct Case {
        const char *to_start;  // absolute, from where the last case ended
        const char *arc;
        double cx, cy, radius, z0, z1;
    } cases[] = {
        {"G1 X20 Y0 Z100 F6000", "G2 I-20 J0 F3000", 0, 0, 20, 100, 100},
        {"G1 X-40 Y10 F6000", "G3 X-40 Y20 R5 F1200", -40, 15, 5, 100, 100},
        {"G1 X30 Y0 F6000", "G3 X0 Y30 Z102 I-30 J0 F2400", 0, 0, 30, 100, 102},
        {"G1 X61 Y-50 Z100 F6000", "G2 X59 Y-50 I-1 J0 F600", 60, -50, 1, 100, 100},
        {"G1 X100 Y0 F6000", "G3 I-100 J0 F6000", 0, 0, 100, 100, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arc);
        run(c.to_start);
        Queue_wait();
        const double from_s = static_cast<double>(sim::now()) / sim::SECOND;
        harness::take_output();
        run(c.arc);
        Queue_wait();
        harness::run_for(5 * sim::MS);
        mechanics::sample_now();
        EXPECT_EQ(harness::take_output(), "");
        double worst = 0, reached = 0;
        size_t rows = 0;
        for (const toolpath::Row &r : toolpath::rows()) {
            if (r.t_s < from_s) continue;
            rows++;
            const double radial = hypot(r.x - c.cx, r.y - c.cy);
            worst = std::max(worst, fabs(radial - c.radius));
            EXPECT_GE(r.z, c.z0 - 0.02);
            EXPECT_LE(r.z, c.z1 + 0.02);
            reached = std::max(reached, r.z);
        }
        EXPECT_GT(rows, 100u);
        EXPECT_LT(worst, 0.05);
        EXPECT_NEAR(reached, c.z1, 0.02);
        std::printf("%s: %zu rows, farthest from the circle %.4f mm\n", c.arc, rows, worst);
    }
}

// ------------------------------------------------------------ G92
struct SetPositionCase {
    const char *line;
    bool named[4];  // axes that take the values below; others keep their state
    float value[4];
    bool known;  // the position is known afterwards
};

// Carriage height of tower t above the head at p with the built-in geometry (the
// plain double form, independent of the firmware's).
double built_in_height(unsigned t, const float p[3]) {
    const double c30 = 0.8660254037844386, r = 221.0, rod = 460.0;
    const double tx[3] = {-c30 * r, c30 * r, 0}, ty[3] = {-0.5 * r, -0.5 * r, r};
    return p[2] +
           sqrt(rod * rod - (p[0] - tx[t]) * (p[0] - tx[t]) - (p[1] - ty[t]) * (p[1] - ty[t]));
}

// Named axes take the value. When X, Y or Z is named, the planner's tower steps
// become the carriage heights of the new point (not the Cartesian values as tower
// counts), so the next move starts from the position G92 declared; E keeps its
// steps unless named. Naming X, Y and Z (not a bare G92) makes the position known.
TEST(SetPosition, NamedAxesTakeTheValueABareG92ZeroesAll) {
    Get_Printer_Base_Setting();
    Delta_Init();
    const SetPositionCase cases[] = {
        {"G92 Z0", {false, false, true, false}, {0, 0, 0, 0}, false},
        {"G92 E5", {false, false, false, true}, {0, 0, 0, 5}, false},
        {"G92 X1 Y2 Z3 E4", {true, true, true, true}, {1, 2, 3, 4}, true},
        {"G92 Y-2.5", {false, true, false, false}, {0, -2.5f, 0, 0}, false},
        {"G92", {true, true, true, true}, {0, 0, 0, 0}, false},
    };
    const float before[4] = {7, 8, 9, 10};
    const int32_t steps_before[4] = {101, 102, 103, 104};
    for (const SetPositionCase &c : cases) {
        SCOPED_TRACE(c.line);
        Position_known_set(false);
        for (unsigned i = 0; i < 4; i++) {
            Current_Position[i] = before[i];
            position[i] = steps_before[i];
            previous_speed[i] = 3.0f;
        }
        for (float &f : previous_vector_factor) f = 0.5f;
        previous_nominal_speed = 40.0f;
        run(c.line);
        const bool towers = c.named[X_AXIS] || c.named[Y_AXIS] || c.named[Z_AXIS];
        float point[3];
        for (unsigned i = 0; i < 3; i++) point[i] = c.named[i] ? c.value[i] : before[i];
        for (unsigned i = 0; i < 4; i++) {
            const float expected = c.named[i] ? c.value[i] : before[i];
            EXPECT_FLOAT_EQ(Current_Position[i], expected) << i;
            if (c.named[i]) {
                EXPECT_FLOAT_EQ(Destination[i], c.value[i]) << i;
            }
            const bool set = i < 3 ? towers : c.named[E_AXIS];
            if (!set) {
                EXPECT_EQ(position[i], steps_before[i]) << i;
                EXPECT_FLOAT_EQ(previous_speed[i], 3.0f) << i;
                continue;
            }
            const double steps = i < 3 ? built_in_height(i, point) * Setting.steps_per_mm[i]
                                       : c.value[E_AXIS] * Setting.steps_per_mm[E_AXIS];
            EXPECT_NEAR(position[i], steps, 0.51) << i;
            EXPECT_FLOAT_EQ(previous_speed[i], 0.0f) << i;
        }
        for (unsigned i = 0; i < 3; i++)
            EXPECT_FLOAT_EQ(previous_vector_factor[i], towers ? 0.0f : 0.5f) << i;
        EXPECT_FLOAT_EQ(previous_nominal_speed, 0.0f);
        EXPECT_EQ(Position_known(), c.known);
    }
}

// A G92 with a value that has no position (not a number, out of the rods' reach,
// or beyond the step range) is refused whole: no axis takes its value.
TEST(SetPosition, ValuesWithoutAPositionRefuseTheWholeCommand) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    Current_Position[X_AXIS] = 3;
    harness::take_output();
    const char *refused =
        "Error: G92 refused: position out of reach or beyond the step range\nok\r\n";
    EXPECT_EQ(harness::command("G92 X3e9 E2"), refused);
    EXPECT_EQ(harness::command("G92 Z1e9"), refused);
    EXPECT_EQ(harness::command("G92 E3e7"), refused);
    EXPECT_EQ(harness::command("G92 Enan"), "Error: G92 refused: E value not a number\nok\r\n");
    EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 3.0f);
    EXPECT_FLOAT_EQ(Current_Position[Z_AXIS], 0.0f);
    EXPECT_FLOAT_EQ(Current_Position[E_AXIS], 0.0f);
    EXPECT_EQ(harness::command("G92 E2"), "ok\r\n");
    EXPECT_FLOAT_EQ(Current_Position[E_AXIS], 2.0f);
}

// ------------------------------------------------------------ G20 / G21
TEST(Units, OnlyTheFirstG21FromAHostMarksAHostPrint) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::command("G20");
    EXPECT_EQ(Setting.unit, 0);
    EXPECT_EQ(harness::command("G21"), "ok\r\n");
    EXPECT_EQ(Setting.unit, 1);
    EXPECT_EQ(serial_print_flag, 1);
    EXPECT_EQ(system_status, SYSTEM_STATUS_HOST_PRINT);
    system_status = 0;
    harness::command("G21");
    EXPECT_EQ(system_status, 0);
    EXPECT_EQ(serial_print_flag, 1);
}

TEST(Units, G21DuringAnSdPrintAnnouncesNothing) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    SD_print_flag = 1;
    harness::command("G21");
    EXPECT_EQ(Setting.unit, 1);
    EXPECT_EQ(serial_print_flag, 0);
    EXPECT_EQ(system_status, 0);
}

// ------------------------------------------------------------ T
struct PresetCase {
    const char *line;
    uint8_t min;
    uint8_t mix[3];
};

TEST(Presets, ToolsQueueTheirMixAsAMixingChangeBlock) {
    Get_Printer_Base_Setting();
    const PresetCase cases[] = {
        {"T0", 5, {90, 5, 5}},  {"T1", 5, {5, 90, 5}},   {"T2", 5, {5, 5, 90}},
        {"T9", 5, {5, 5, 90}},  // other numbers queue the current mix again
        {"T1", 0, {0, 100, 0}}, {"T0", 60, {0, 50, 50}},  // a minimum above one half counts as one
                                                          // half
    };
    for (const PresetCase &c : cases) {
        SCOPED_TRACE(c.line);
        mixer.min = c.min;
        const uint8_t head = block_buffer_head;
        run(c.line);
        ASSERT_EQ(block_buffer_head, next_block_index(head));
        const block_t &b = block_buffer[head];
        EXPECT_EQ(b.tools_chang_flag, 1);
        for (unsigned i = 0; i < 3; i++) {
            EXPECT_EQ(mixer.rate_buf[i], c.mix[i]) << i;
            EXPECT_EQ(b.mix_rate[i], c.mix[i]) << i;
        }
    }
}

struct MixAtStep {
    uint8_t rate[3];
};
std::vector<MixAtStep> x_step_mix;
void record_mix(unsigned motor, int, void *) {
    if (motor == X_AXIS) x_step_mix.push_back({{mixer.rate[0], mixer.rate[1], mixer.rate[2]}});
}

TEST_F(OnThePrinter, ToolSelectionTakesEffectBetweenTheMovesAroundIt) {
    mixer.min = 5;
    const uint8_t before[3] = {mixer.rate[0], mixer.rate[1], mixer.rate[2]};
    x_step_mix.clear();
    mechanics::set_step_observer(record_mix, nullptr);
    run("G1 X2 F6000");
    run("T1");
    EXPECT_EQ(mixer.rate[1], before[1]);  // queued behind the move, not yet applied
    run("G1 X4");
    Queue_wait();
    mechanics::set_step_observer(nullptr, nullptr);

    // X tower steps of the first move, from the carriage heights of its two ends.
    const float start[3] = {0, 0, WORK_Z}, end[3] = {2, 0, WORK_Z};
    calculate_delta(start);
    const long h0 = lround(delta[0] * Setting.steps_per_mm[0]);
    calculate_delta(end);
    const long h1 = lround(delta[0] * Setting.steps_per_mm[0]);
    const size_t first_move_steps = static_cast<size_t>(labs(h1 - h0));
    ASSERT_GT(x_step_mix.size(), first_move_steps);
    for (size_t k = 0; k < x_step_mix.size(); k++) {
        const bool second = k >= first_move_steps;
        const uint8_t expected[3] = {second ? uint8_t{5} : before[0],
                                     second ? uint8_t{90} : before[1],
                                     second ? uint8_t{5} : before[2]};
        for (unsigned i = 0; i < 3; i++) ASSERT_EQ(x_step_mix[k].rate[i], expected[i]) << k;
    }
}

}  // namespace

// A move whose step positions would leave the planner's range (2^30 steps) is
// refused where it stands: nothing is queued and no position claims the target.
// (Before, a segment too long to step ended the move with its target taken as
// reached while the planner had not moved.)
TEST_F(OnThePrinter, AMoveBeyondTheStepRangeIsRefusedWhereItStands) {
    Queue_wait();
    Setting.steps_per_mm[E_AXIS] = 1.0f;
    Setting.extrude_multiply = 100;
    ASSERT_TRUE(Plan_position_from_logical());
    const int32_t e_steps = position[E_AXIS];
    harness::take_output();
    EXPECT_EQ(harness::command("G1 E1073742000 F1228800"),
              "Error: Move refused: beyond the step range\nok\r\n");
    EXPECT_FALSE(Blocks_queued_status());
    EXPECT_EQ(position[E_AXIS], e_steps);
    EXPECT_EQ(Current_Position[E_AXIS], 0.0f);
    EXPECT_EQ(Destination[E_AXIS], 0.0f);
}
