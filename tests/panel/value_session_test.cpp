// Value pages on the booted printer, turned with the simulated knob while the host
// talks to it: the edits the main loop takes over (the step scale, the Z offset,
// the delta geometry, the derived motion limits), the settings report that shows
// an edit at once, and the part fan that follows its page and M106.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "Command_delta.h"
#include "adc.h"
#include "board.h"
#include "encoder.h"
#include "harness.h"
#include "lcd.h"
#include "main.h"
#include "mechanics.h"
#include "menu.h"
#include "rotary_encoder.h"
#include "setting.h"
#include "step_motor.h"
#include "support/menu_rows.h"

namespace {

constexpr sim::Tick MS = sim::MS, SECOND = sim::SECOND;
using Path = std::vector<const char *>;

void knob_idle() {
    harness::run_until([] { return encoder::idle(); }, 60 * SECOND);
    harness::run_for(50 * MS);
}

void knob(int detents) {
    encoder::turn(detents);
    knob_idle();
}

void push() {
    encoder::press();
    knob_idle();
}

using menu_rows::row_of;

// From the status screen: a press opens "Main", then each label is turned to and pressed.
::testing::AssertionResult open(const Path &path) {
    if (page_stack_index != 0) return ::testing::AssertionFailure() << "not on the status screen";
    push();
    for (const char *label : path) {
        const int row = row_of(label);
        if (row < 0)
            return ::testing::AssertionFailure() << "no " << label << " on " << page_title();
        knob(row - decoder.pointer_index);
        push();
    }
    return ::testing::AssertionSuccess();
}

// Back to the status screen by the back entries.
void close() {
    while (page_stack_index != 0) push();
}

std::string shown_row(unsigned r) { return lcd::row_text(r); }

std::string value_row(const std::string &label, const std::string &value) {
    std::string row = " " + label;
    row.resize(19 - value.size(), ' ');
    return row + value + " ";
}

// The reply's Z after "Z:".
float reported_z(const std::string &reply) {
    const size_t at = reply.find("Z:");
    return at == std::string::npos ? NAN : strtof(reply.c_str() + at + 2, nullptr);
}

class ValueSession : public testing::Test {
protected:
    void SetUp() override {
        harness::boot();
        harness::run_for(600 * MS);
    }
    void TearDown() override { EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report(); }
    static void home() {
        ASSERT_NE(harness::command("G28", "ok\r\n", 120 * SECOND).find("ok"), std::string::npos);
    }
    static void move(const std::string &line) {
        harness::command(line, "ok\r\n", 60 * SECOND);
        harness::command("M400", "ok\r\n", 120 * SECOND);
    }
    static std::vector<int64_t> tower_steps() {
        return {mechanics::motor_steps(0), mechanics::motor_steps(1), mechanics::motor_steps(2)};
    }
};

// ------------------------------------------------------------ the step scale
// A new scale is taken as M92 takes it: after the queued moves, with the planner's
// position counted again, so the head stays where it is and a move to where it is
// moves nothing. Written straight into the settings from the tick, the next move
// would drive every carriage by the height it stands at times the change.
TEST_F(ValueSession, AStepScaleEditMovesNothingAndShowsInTheReport) {
    home();
    move("G1 X0 Y0 Z100 F6000");
    const std::vector<int64_t> before = tower_steps();
    ASSERT_TRUE(open({"Control", "Motion", "Zsteps/mm:"}));
    knob(3);
    EXPECT_EQ(shown_row(1), value_row("Zsteps/mm:", "80.56"));
    EXPECT_NEAR(Setting.steps_per_mm[Z_AXIS], 80.5649, 1e-4);
    EXPECT_NE(harness::command("M2002").find("steps_per_mm[Z_AXIS]:80.56;"), std::string::npos);
    move("G1 X0 Y0 Z100 F6000");
    EXPECT_EQ(tower_steps(), before) << "a move to where the head is";
    move("G1 X0 Y0 Z90 F6000");  // every carriage 10 mm down, the Z tower at its new scale
    const std::vector<int64_t> after = tower_steps();
    for (unsigned t = 0; t < 2; t++)
        EXPECT_NEAR(double(after[t] - before[t]), -10 * 80.2649, 1.0) << t;
    EXPECT_NEAR(double(after[2] - before[2]), -10 * 80.5649, 1.0);
    // The limits in steps/s^2 follow the scale, as after M92.
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[Z_AXIS],
              uint32_t(ceilf(5000 * Setting.steps_per_mm[Z_AXIS])));
}

// Detents faster than the main loop takes them each count: a burst while a long
// extrusion runs (M92 waits for it) ends at the scale of all of them; meanwhile the
// page shows the scale asked for, and the extrusion runs to its end at the old one.
struct BurstWatch {
    bool shown_while_waiting = false;
    int64_t e_steps_when_taken = -1;
};
BurstWatch burst;

void watch_burst(void *) {
    if (Setting.steps_per_mm[E_AXIS] == 95) {
        if (!burst.shown_while_waiting && lcd::row_text(1) == value_row("Esteps/mm:", "97.50"))
            burst.shown_while_waiting = true;
    } else if (burst.e_steps_when_taken < 0) {
        burst.e_steps_when_taken = mechanics::motor_steps(E_AXIS);
    }
}

TEST_F(ValueSession, ABurstOfDetentsOnTheStepScaleLosesNone) {
    home();
    ASSERT_TRUE(open({"Control", "Motion", "Esteps/mm:"}));
    harness::send("G1 E100 F600\n");  // 10 s of extrusion
    harness::run_for(200 * MS);
    sim::set_wait_hook(watch_burst, nullptr);
    knob(25);
    ASSERT_TRUE(harness::run_until([] { return Setting.steps_per_mm[E_AXIS] != 95; }, 30 * SECOND));
    harness::run_for(SECOND);
    sim::set_wait_hook(nullptr, nullptr);
    EXPECT_NEAR(Setting.steps_per_mm[E_AXIS], 97.5, 1e-4);
    EXPECT_TRUE(burst.shown_while_waiting);
    EXPECT_EQ(burst.e_steps_when_taken, 100 * 95)
        << "the extrusion ran at its own scale, then the new one came";
    EXPECT_EQ(mechanics::motor_steps(E_AXIS), 100 * 95);
}

// ------------------------------------------------------------ the Z offset
// The logical Z moves with the offset as homing would have set it: after an edit
// it is what a new homing gives, the head has not moved, and opening the page alone
// changes nothing.
TEST_F(ValueSession, TheZOffsetMovesTheLogicalZAsHomingWould) {
    home();
    const mechanics::Point head = mechanics::effector();
    ASSERT_TRUE(open({"Control", "Motion", "Z offset:"}));
    EXPECT_EQ(shown_row(1), value_row("Z offset:", "0.00"));
    EXPECT_FLOAT_EQ(reported_z(harness::command("M114")), 228);
    knob(3);
    EXPECT_EQ(shown_row(1), value_row("Z offset:", "0.30"));
    const float edited = reported_z(harness::command("M114"));
    EXPECT_NEAR(edited, 227.7, 1e-4);
    EXPECT_NEAR(mechanics::effector().z, head.z, 1e-9) << "the head stays";
    const std::vector<int64_t> steps = tower_steps();
    move("G1 Z227.7 F6000");
    EXPECT_EQ(tower_steps(), steps);
    knob(-5);
    EXPECT_EQ(shown_row(1), value_row("Z offset:", "-0.20"));
    EXPECT_NEAR(reported_z(harness::command("M114")), 228.2, 1e-4);
    close();
    home();
    EXPECT_NEAR(reported_z(harness::command("M114")), 228.2, 1e-4);
    EXPECT_NEAR(Setting.z_offset, -0.2, 1e-6);
}

// Before the first homing there is no Z to follow: the offset alone changes, and
// the homing then uses it.
TEST_F(ValueSession, BeforeHomingOnlyTheOffsetChanges) {
    ASSERT_TRUE(open({"Control", "Motion", "Z offset:"}));
    knob(10);
    EXPECT_NEAR(Setting.z_offset, 1.0, 1e-6);
    EXPECT_FLOAT_EQ(Current_Position[Z_AXIS], 0);
    close();
    home();
    EXPECT_NEAR(reported_z(harness::command("M114")), 227.0, 1e-4);
}

// ------------------------------------------------------------ the delta geometry
// A delta value is taken at once (Delta_Init); a new rod or radius makes the
// believed position wrong, so moves wait for the next homing, as after M665. The
// segment rate leaves the position known.
TEST_F(ValueSession, ADeltaEditRemakesTheGeometry) {
    home();
    ASSERT_TRUE(open({"Control", "Delta", "Segments/sec:"}));
    knob(-100);
    EXPECT_FLOAT_EQ(delta_segments_per_second, 100);
    EXPECT_TRUE(Position_known());
    push();
    ASSERT_TRUE(harness::run_until([] { return strcmp(page_title(), "Delta") == 0; }, SECOND));
    knob(row_of("Delta Radius:") - decoder.pointer_index);
    push();
    knob(10);  // the correction -5 -> -4
    EXPECT_EQ(shown_row(1), value_row("Delta Radius:", "222.0"));
    EXPECT_NEAR(delta_radius, 222.0, 1e-4);
    EXPECT_NEAR(Setting.delta_radius, 222.0, 1e-4);
    EXPECT_FALSE(Position_known());
    EXPECT_NE(harness::command("G1 X10 F3000").find("home first"), std::string::npos);
    push();  // back to Delta: the list shows the radius in use
    knob(row_of("Delta Radius:") - decoder.pointer_index);
    EXPECT_EQ(shown_row(Page_sbuf.show_index), ">Delta Radius:222.0 ");
    knob(row_of("Diagonal Rod:") - decoder.pointer_index);
    push();
    knob(2);
    EXPECT_FLOAT_EQ(delta_diagonal_rod, 462);
    EXPECT_FLOAT_EQ(delta_diagonal_rod_2, 462.0f * 462.0f);
    close();
    // The simulated machine is built with the old values; moves are taken again
    // once homed.
    home();
    EXPECT_TRUE(Position_known());
    EXPECT_NE(harness::command("G1 X10 F3000", "ok\r\n", 30 * SECOND).find("ok"),
              std::string::npos);
}

// ------------------------------------------------------------ derived limits
TEST_F(ValueSession, JerksAndAccelerationsAreTakenAtOnce) {
    ASSERT_TRUE(open({"Control", "Motion", "Ve-jerk:"}));
    knob(30);
    EXPECT_FLOAT_EQ(Setting.max_e_jerk, 35);
    EXPECT_FLOAT_EQ(Setting.max_jerk, 35);
    push();
    knob(row_of("Amax X:") - decoder.pointer_index);
    push();
    knob(-5);
    EXPECT_EQ(Setting.max_acceleration[X_AXIS], 4995);
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[X_AXIS],
              uint32_t(ceilf(4995.0f * Setting.steps_per_mm[X_AXIS])));
}

// ------------------------------------------------------------ the settings report
struct ReportCase {
    Path page;
    int detents;
    const char *field;  // in the M2002 line
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.page.back() << " " << c.detents; }

const ReportCase REPORTS[] = {
    {{"Control", "Printer Settings", "X Max:"}, 5, "max_position[X_AXIS]:305.00;"},
    {{"Control", "Printer Settings", "Y Min:"}, 3, "min_position[Y_AXIS]:3.00;"},
    {{"Control", "Printer Settings", "Z Max:"}, -48, "max_position[Z_AXIS]:180.00;"},
    {{"Control", "Motion", "Vmax Z:"}, -10, "max_feedrate[Z_AXIS]:390;"},
    {{"Control", "Motion", "Home speed X:"}, 4, "home_speed[X_AXIS]:364;"},
    {{"Control", "Motion", "Esteps/mm:"}, 2, "steps_per_mm[E_AXIS]:95.20;"},
    {{"Control", "Motion", "Ysteps/mm:"}, -3, "steps_per_mm[Y_AXIS]:79.96;"},
};

class ValueReport : public ValueSession, public testing::WithParamInterface<ReportCase> {};

TEST_P(ValueReport, AnEditShowsInTheSettingsReportAtOnce) {
    ASSERT_TRUE(open(GetParam().page));
    knob(GetParam().detents);
    const std::string reply = harness::command("M2002");
    EXPECT_NE(reply.find(GetParam().field), std::string::npos) << reply;
}

INSTANTIATE_TEST_SUITE_P(Report, ValueReport, testing::ValuesIn(REPORTS));

// ------------------------------------------------------------ screens on the display
// What the operator reads on the display itself (the controller's memory, after the
// writer): the value page after the detents, then the list after the press back (the
// back entry selected) and `list_detents` turned on it.
using Rows = std::vector<std::string>;
struct ScreenCase {
    const char *name;
    void (*set)();
    Path page;
    int detents;
    Rows on_page;
    int list_detents;
    Rows on_list;
};

void PrintTo(const ScreenCase &c, std::ostream *os) { *os << c.name; }

const std::string BLANK(20, ' ');

const ScreenCase SCREENS[] = {
    {"a gain of 22.20 one step up",
     [] { Setting.Kp[BED] = 22.20f; },
     {"Control", "Temperature", "B-PID", "B-PID-P:"},
     1,
     {BLANK, " B-PID-P:  +0022.21 ", BLANK, BLANK},
     0,
     {"⑤Temperature       ⑤", " B-PID-P:  +0022.21 ", " B-PID-I:  +0054.13 ",
      " B-PID-D:  +0602.87 "}},
    {"Z Max of 180",
     [] { Setting.max_position[Z_AXIS] = 180; },
     {"Control", "Printer Settings", "Z Max:"},
     0,
     {BLANK, " Z Max:      180.00 ", BLANK, BLANK},
     5,
     {" X Min:           0 ", " Y Max:         300 ", " Y Min:           0 ",
      ">Z Max:         180 "}},
    {"a delta value one step past its maximum",
     [] { Setting.delta_smooth_rod_offset = 65534.5f; },
     {"Control", "Delta", "Smooth offs:"},
     1,
     {BLANK, " Smooth offs: 65535 ", BLANK, BLANK},
     0,
     {"⑤Control           ⑤", " Segments/sec:  200 ", " Diagonal Rod:  460 ",
      " Smooth offs: 65535 "}},
    {"filament 0 raised from 60/30/10",
     [] { mixer.rate[0] = 60, mixer.rate[1] = 30, mixer.rate[2] = 10; },
     {"Mixer", "Filament 0:"},
     11,
     {BLANK, " Filament 0:    70% ", BLANK, BLANK},
     0,
     {"⑤Prepare           ⑤", " Filament 0:    70% ", " Filament 1:    30% ",
      " Filament 2:     0% "}},
    {"OFP Max turned down to 60",
     [] {},
     {"Mixer", "OFP", "OFP Max:"},
     -20,
     {BLANK, " OFP Max:       60% ", BLANK, BLANK},
     0,
     {"⑤Mixer             ⑤", " OFP Max:       60% ", " OFP Min:       20% ",
      " Store Memory       "}},
};

Rows display_rows() { return {shown_row(0), shown_row(1), shown_row(2), shown_row(3)}; }

class ValueScreens : public ValueSession, public testing::WithParamInterface<ScreenCase> {};

TEST_P(ValueScreens, ThePageThenTheList) {
    const ScreenCase &c = GetParam();
    c.set();
    ASSERT_TRUE(open(c.page));
    knob(c.detents);
    EXPECT_EQ(display_rows(), c.on_page);
    push();
    knob(c.list_detents);
    EXPECT_EQ(display_rows(), c.on_list);
}

INSTANTIATE_TEST_SUITE_P(Screens, ValueScreens, testing::ValuesIn(SCREENS));

// ------------------------------------------------------------ the part fan
// Start-up runs the fans at full speed, and the page says so; M106 and M107 on the
// part fan show on the page, and the page drives the fan.
TEST_F(ValueSession, ThePartFanAndItsPageAgree) {
    ASSERT_TRUE(open({"Control", "Temperature"}));
    EXPECT_EQ(shown_row(3), " Fan speed:     255 ");
    close();
    harness::command("M106 S128");
    harness::command("M106 P1 S10");  // another fan: not the page's
    ASSERT_TRUE(open({"Control", "Temperature", "Fan speed:"}));
    EXPECT_EQ(shown_row(1), value_row("Fan speed:", "128"));
    knob(-28);
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[PART_FAN]), 100 * 16);
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[1]), 800);
    harness::command("M107");
    knob(1);
    EXPECT_EQ(Setting.fanspeed, 1);
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[PART_FAN]), 800);
}

}  // namespace
