// The panel in use: the booted firmware on the simulated printer, driven through
// the simulated encoder (contact bounce included) and read from the simulated
// controller, which also reports every write that breaks its rules.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "LCD2004.h"
#include "board.h"
#include "display.h"
#include "encoder.h"
#include "harness.h"
#include "lcd.h"
#include "main.h"
#include "menu.h"
#include "thermal.h"
#include "types.h"

namespace {

using Rows = std::vector<std::string>;
constexpr sim::Tick MS = sim::MS, SECOND = sim::SECOND;

Rows shown() {
    Rows rows;
    for (unsigned r = 0; r < lcd::ROWS; r++) rows.push_back(lcd::row_text(r));
    return rows;
}

// Runs until the controller shows `rows` (or the limit); returns whether it did.
bool run_until_shown(const Rows &rows, sim::Tick limit = 2 * SECOND) {
    return harness::run_until([&] { return shown() == rows; }, limit);
}

void run_until_knob_idle(sim::Tick after = 50 * MS) {
    harness::run_until([] { return encoder::idle(); }, 60 * SECOND);
    harness::run_for(after);
}

class Panel : public testing::Test {
protected:
    void SetUp() override {
        harness::boot();
        harness::run_for(600 * MS);  // the first status redraw
    }
    void TearDown() override { EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report(); }
};

// The panel's pins, pin-change lines and the system tick as start-up leaves them.
TEST_F(Panel, StartUpSetsUpPinsLinesAndTheSystemTick) {
    for (Pin p : {LCD_RS, LCD_E, LCD_D7, LCD_D6, LCD_D5, LCD_D4})
        EXPECT_EQ(sim::pin_mode_of(p), PinMode::OUT_PP_50MHZ) << int(p);
    for (Pin p : {PE8, PE9, PE13}) EXPECT_EQ(sim::pin_mode_of(p), PinMode::IN_PULLUP) << int(p);
    for (Irq irq : {Irq::EXTI9_5, Irq::EXTI15_10}) {
        EXPECT_TRUE(sim::irq_enabled(irq));
        EXPECT_EQ(sim::irq_preempt(irq), 3);
        EXPECT_EQ(sim::irq_sub(irq), 2);
    }
    EXPECT_TRUE(sim::irq_enabled(Irq::TIM5));
    EXPECT_EQ(sim::irq_preempt(Irq::TIM5), 2);
    EXPECT_EQ(sim::irq_sub(Irq::TIM5), 2);
    EXPECT_TRUE(sim::timer_running(Timer::TIM5));
    EXPECT_EQ(sim::timer_prescaler(Timer::TIM5), 720);
    EXPECT_EQ(timer_period(Timer::TIM5), 9);
    EXPECT_EQ(sim::timer_update_ticks(Timer::TIM5), 7210u);  // 100.14 us
    // A rising edge of A and a falling edge of the switch raise their vectors.
    for (const auto &[pin, level, irq] :
         {std::tuple{PE9, false, Irq::EXTI9_5}, std::tuple{PE9, true, Irq::EXTI9_5},
          std::tuple{PE13, false, Irq::EXTI15_10}}) {
        sim::pin_drive(pin, level);
        EXPECT_EQ(sim::irq_pending(irq), level == (pin == PE9)) << int(pin) << level;
        harness::run_for(30 * MS);
    }
    sim::pin_release(PE13);
    sim::pin_release(PE9);
}

// Nozzle 25 C, bed 24 C, both targets 0, mix 100/0/0, Z 0, factor 100 %, no print,
// clock at 0 h 0 min.
TEST_F(Panel, TheStatusScreenOfTheWorkedExample) {
    thermal::set_sensor_noise(0);
    thermal::set_ambient(24.5);
    // Warm the nozzle a little, then let it cool until it reads 25 C.
    harness::command("M104 S27");
    ASSERT_TRUE(
        harness::run_until([] { return Current_Temperature[NOZZLE0] >= 25.5f; }, 30 * SECOND));
    harness::command("M104 S0");
    ASSERT_TRUE(
        harness::run_until([] { return Current_Temperature[NOZZLE0] < 26.0f; }, 600 * SECOND));
    ASSERT_GE(Current_Temperature[NOZZLE0], 25.0f);
    clean_time();
    // The message: the slot's first check found no card.
    const Rows example = {"⓪ 25/0④   ① 24/0④   ", "Mx100/0/0   Z0.00   ", "②100% SD---% ③000 00",
                          "SD Card Removed!    "};
    Rows with_colon = example;
    with_colon[2] = "②100% SD---% ③000:00";
    EXPECT_TRUE(
        harness::run_until([&] { return shown() == example || shown() == with_colon; }, SECOND))
        << testing::PrintToString(shown());
}

TEST_F(Panel, APressShowsMainWithTheBackGlyphAndASecondReturns) {
    encoder::press();
    run_until_knob_idle();
    EXPECT_EQ(shown(), (Rows{"⑤Info screen       ⑤", " Prepare           →", " Control           →",
                             " Mixer             →"}));
    encoder::press();
    run_until_knob_idle();
    EXPECT_EQ(page_stack_index, 0);
    EXPECT_TRUE(harness::run_until([] { return lcd::row_text(1).substr(0, 2) == "Mx"; }, SECOND));
}

// The 25 entries of "Motion": the marker walks down to row 3, then each detent
// scrolls one line; at the last entry the list stays put.
TEST_F(Panel, ScrollingTheTwentyFiveEntriesOfMotion) {
    // Turns and presses of the knob run side by side: each waits for the last.
    for (int step : {0, 2, 4}) {  // Main, Control, Motion
        encoder::turn(step);
        run_until_knob_idle();
        encoder::press();
        run_until_knob_idle();
    }
    ASSERT_STREQ(page_title(), "Motion");
    EXPECT_EQ(shown(), (Rows{"⑤Control           ⑤", " Z offset:     0.00 ", " Accel:        5000 ",
                             " Vx-jerk:        20 "}));
    encoder::turn(3);
    run_until_knob_idle();
    EXPECT_EQ(shown(), (Rows{" Control           ⑤", " Z offset:     0.00 ", " Accel:        5000 ",
                             ">Vx-jerk:        20 "}));
    encoder::turn(1);
    run_until_knob_idle();
    EXPECT_EQ(shown(), (Rows{" Z offset:     0.00 ", " Accel:        5000 ", " Vx-jerk:        20 ",
                             ">Vy-jerk:        20 "}));
    encoder::turn(25);
    run_until_knob_idle();
    EXPECT_EQ(shown(), (Rows{" Esteps/mm:   95.00 ", " Home speed X:  360 ", " Home speed Y:  360 ",
                             ">Home speed Z:  360 "}));
    encoder::turn(-3);
    run_until_knob_idle();
    EXPECT_EQ(shown(), (Rows{">Esteps/mm:   95.00 ", " Home speed X:  360 ", " Home speed Y:  360 ",
                             " Home speed Z:  360 "}));
}

// Ten seconds without a detent or a press on a menu page bring the status screen
// back; a detent restarts the count.
TEST_F(Panel, TenSecondsWithoutActivityReturnToTheStatusScreen) {
    encoder::press();
    run_until_knob_idle();
    ASSERT_EQ(page_stack_index, 1);
    const sim::Tick opened = sim::now();
    harness::run_for(6 * SECOND);
    encoder::turn(1);
    run_until_knob_idle(0);
    const sim::Tick last_activity = sim::now();
    harness::run_until([] { return page_stack_index == 0; }, 20 * SECOND);
    EXPECT_EQ(page_stack_index, 0);
    const double after = double(sim::now() - last_activity) / double(SECOND);
    EXPECT_GT(after, 9.9);
    EXPECT_LT(after, 10.2);
    EXPECT_GT(double(sim::now() - opened) / double(SECOND), 15.9);
    EXPECT_TRUE(harness::run_until([] { return shown()[1].substr(0, 2) == "Mx"; }, SECOND));
    // On the status screen itself the count never runs.
    harness::run_for(15 * SECOND);
    EXPECT_EQ(page_stack_index, 0);
}

// The degree sign right after the nozzle target (columns 6, 7, 8 for 5, 50, 250),
// with nothing left of a longer target.
TEST_F(Panel, TheDegreeSignFollowsTheTarget) {
    thermal::set_sensor_noise(0);
    struct Case {
        const char *command;
        const char *columns_4_to_9;
    } cases[] = {{"M104 S250", "/250④ "}, {"M104 S5", "/5④   "},  {"M104 S50", "/50④  "},
                 {"M104 S250", "/250④ "}, {"M104 S50", "/50④  "}, {"M104 S5", "/5④   "}};
    for (const Case &c : cases) {
        harness::command(c.command);
        const std::string want = c.columns_4_to_9;
        EXPECT_TRUE(harness::run_until(
            [&] {
                const std::string row = lcd::row_text(0);
                return row.size() > 6 &&
                       row.substr(6, want.size()) == want;  // after ⓪ and 3 digits
            },
            2 * SECOND))
            << c.command << ": " << lcd::row_text(0);
    }
    harness::command("M104 S0");
}

TEST_F(Panel, TheFeedRateFactorTurnsWithinFifteenToThreeHundred) {
    harness::command("M220 S298");
    encoder::turn(5);
    run_until_knob_idle(600 * MS);
    EXPECT_EQ(percentage, 300);
    EXPECT_EQ(lcd::row_text(2).substr(3, 3), "300");
    harness::command("M220 S17");
    encoder::turn(-5);
    run_until_knob_idle(600 * MS);
    EXPECT_EQ(percentage, 15);
    EXPECT_EQ(lcd::row_text(2).substr(3, 3), " 15");
    encoder::turn(3);
    run_until_knob_idle(600 * MS);
    EXPECT_EQ(percentage, 18);
}

// The slot is empty: its first check puts "No SD Card" into "Main" and says so on
// the status screen.
TEST_F(Panel, AnEmptySlotIsReportedAtStartUp) {
    EXPECT_EQ(lcd::row_text(3), "SD Card Removed!    ");
    encoder::press();
    run_until_knob_idle();
    encoder::turn(4);
    run_until_knob_idle();
    EXPECT_EQ(lcd::row_text(3), ">No SD Card         ");
    encoder::press();  // does nothing
    run_until_knob_idle();
    EXPECT_STREQ(page_title(), "Main");
}

TEST_F(Panel, AHostMessageReachesTheStatusScreen) {
    harness::command("M117 Printing layer 2");
    EXPECT_TRUE(
        run_until_shown({shown()[0], shown()[1], shown()[2], "Printing layer 2    "}, 200 * MS));
    harness::command("M117 A message longer than twenty");
    EXPECT_TRUE(
        harness::run_until([] { return lcd::row_text(3) == "A message longer tha"; }, 200 * MS));
}

}  // namespace
