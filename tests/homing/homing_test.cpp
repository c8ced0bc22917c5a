// Homing on the simulated mechanics: the per-tower state machine, its pace, the
// belief it leaves, the faults that end it, and the endstop debounce.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Command_delta.h"
#include "endstop.h"
#include "harness.h"
#include "main.h"
#include "mechanics.h"
#include "planner.h"
#include "planner_home.h"
#include "setting.h"
#include "step_motor.h"

namespace {

struct StepRecord {
    int dir;
    int32_t count;  // homing tick in which the step was made
};
std::vector<StepRecord> x_steps;

void record_x(unsigned motor, int dir, void *) {
    if (motor == X_AXIS) x_steps.push_back({dir, Autohome.count});
}

constexpr sim::Tick HOMING_TIMEOUT = 120 * sim::SECOND;

class Homing : public ::testing::Test {
protected:
    void power_on(const mechanics::Options &options = mechanics::Options()) {
        harness::boot(false);
        mechanics::attach(options);
        main_startup();
        harness::run_for(300 * sim::MS);
        harness::take_output();
        x_steps.clear();
        mechanics::set_step_observer(record_x, nullptr);
    }
    static std::string home() { return harness::command("G28", "ok\r\n", HOMING_TIMEOUT); }
    // From x_steps[first] on (made in the tick of the transition): upward steps on
    // the homing ticks whose count is a multiple of 36, two of them in the tick that
    // sees the switch (the last slow step and the first of the 40 overtravel steps).
    static void expect_slow_phase_from(size_t first) {
        const size_t n = x_steps.size();
        ASSERT_GT(n, first + 41);
        for (size_t k = first; k < n; k++) EXPECT_GT(x_steps[k].dir, 0) << k;
        for (size_t k = first + 1; k < n; k++) {
            EXPECT_EQ(x_steps[k].count % 36, 0) << k;
            const int32_t gap = x_steps[k].count - x_steps[k - 1].count;
            if (k == first + 1)
                EXPECT_TRUE(gap > 0 && gap <= 36) << gap;
            else
                EXPECT_EQ(gap, k == n - 40 ? 0 : 36) << k;
        }
    }
    static int64_t steps_of(double mm, unsigned tower) {
        return lround(static_cast<float>(mm) * Setting.steps_per_mm[tower]);
    }
    // Carriage heights of the Cartesian home point, as the firmware computes them.
    static float home_height() {
        const float home_point[3] = {0, 0, Setting.max_position[Z_AXIS] - Setting.z_offset};
        calculate_delta(home_point);
        return delta[0];
    }
};

TEST_F(Homing, FreshMachineHomesAndItsBeliefMatchesTheCarriages) {
    power_on();
    EXPECT_EQ(home(), "X:0.000\nY:0.000\nZ:228.000\nok\r\n");
    for (unsigned t = 0; t < 3; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Autohome.flag[t], 0);
        EXPECT_NEAR(mechanics::carriage_steps(t), position[t], 1);
    }
    const mechanics::Point p = mechanics::effector();
    EXPECT_NEAR(p.x, 0.0, 0.03);
    EXPECT_NEAR(p.y, 0.0, 0.03);
    EXPECT_NEAR(p.z, 228.0, 0.03);
    EXPECT_EQ(get_endstop_state(X_AXIS, 1), 1);  // homed carriages rest on the switch
    EXPECT_EQ(get_endstop_state(X_AXIS, 0), 0);
    EXPECT_EQ(get_endstop_state(3, 0), 3);
    EXPECT_FALSE(mechanics::faults().hit_top[0]);
}

// Fast approach every 3 homing ticks, back-off of 320 steps starting in the tick of
// the trigger, then every 36 ticks: slow approach and 40 steps of overtravel.
TEST_F(Homing, PhasesRunAtTheirPaceWithTransitionsInTheSameTick) {
    power_on();
    home();
    ASSERT_GT(x_steps.size(), 400u);
    EXPECT_EQ(x_steps[0].count, 3);
    EXPECT_EQ(x_steps[1].count, 6);
    EXPECT_EQ(x_steps[2].count, 9);

    size_t i = 0;
    while (i < x_steps.size() && x_steps[i].dir > 0) {
        EXPECT_EQ(x_steps[i].count, 3 * static_cast<int32_t>(i + 1));
        i++;
    }
    ASSERT_GT(i, 0u);
    const size_t back_off = i;
    EXPECT_EQ(x_steps[back_off].count, x_steps[back_off - 1].count);  // same tick
    while (i < x_steps.size() && x_steps[i].dir < 0) i++;
    EXPECT_EQ(i - back_off, 320u);
    for (size_t k = back_off + 1; k < i; k++) EXPECT_EQ(x_steps[k].count - x_steps[k - 1].count, 3);

    ASSERT_LT(i, x_steps.size());
    EXPECT_EQ(x_steps[i].count, x_steps[i - 1].count);  // slow approach starts at once
    expect_slow_phase_from(i);
    // The slow approach ends 41 steps past the trigger point: the step of the tick
    // that sees the debounced switch, then 40 of overtravel.
    const int64_t trigger = lround(mechanics::max_trigger_mm() * mechanics::TOWER_STEPS_PER_MM);
    EXPECT_EQ(mechanics::carriage_steps(X_AXIS), trigger + 41);
}

TEST_F(Homing, ACarriageAlreadyOnItsSwitchLeavesItFirstAndNeverApproachesFast) {
    mechanics::Options options;
    options.start_height[X_AXIS] = mechanics::max_trigger_mm() + 0.2;
    power_on(options);
    ASSERT_TRUE(mechanics::switch_pressed(X_MAX));
    home();
    ASSERT_GT(x_steps.size(), 320u);
    for (size_t k = 0; k < 320; k++) {
        EXPECT_LT(x_steps[k].dir, 0) << k;
        EXPECT_EQ(x_steps[k].count, 3 * static_cast<int32_t>(k + 1));
    }
    EXPECT_EQ(x_steps[320].count, x_steps[319].count);  // slow approach starts at once
    expect_slow_phase_from(320);
    EXPECT_NEAR(mechanics::carriage_steps(X_AXIS), position[X_AXIS], 1);
}

TEST_F(Homing, EndstopAdjustmentMovesTowersAwayFromTheirSwitchesOnly) {
    power_on();
    Setting.endstop_adj[0] = -1.5f;
    Setting.endstop_adj[1] = 0.0f;
    Setting.endstop_adj[2] = 0.5f;    // would press into the switch: ignored
    harness::command("G1 X0 F3000");  // a feed rate for the adjustment move
    EXPECT_EQ(home(), "X:0.000\nY:0.000\nZ:228.000\nok\r\n");
    const float h = home_height();
    EXPECT_NEAR(mechanics::carriage_steps(X_AXIS), steps_of(h - 1.5f, X_AXIS), 1);
    EXPECT_NEAR(mechanics::carriage_steps(Y_AXIS), steps_of(h, Y_AXIS), 1);
    EXPECT_NEAR(mechanics::carriage_steps(Z_AXIS), steps_of(h, Z_AXIS), 1);
    // The adjustment shifts the tower's zero: the belief is the home point again.
    for (unsigned t = 0; t < 3; t++) EXPECT_EQ(position[t], steps_of(h, t));
}

TEST_F(Homing, ATowerHomingAtItsMinSwitchMovesDown) {
    power_on();
    Setting.home_position[X_AXIS] = 0;
    Endstop_GPIO_config();
    home();
    const int64_t min_trigger = lround(mechanics::MIN_SWITCH_MM * mechanics::TOWER_STEPS_PER_MM);
    EXPECT_EQ(mechanics::carriage_steps(X_AXIS), min_trigger - 41);
    EXPECT_NEAR(mechanics::carriage_steps(Y_AXIS), position[Y_AXIS], 1);
}

TEST_F(Homing, AStuckSwitchEndsHomingWithAnErrorAndTheDriversOff) {
    power_on();
    mechanics::set_switch(Y_MAX, mechanics::SwitchMode::STUCK);
    EXPECT_EQ(home(),
              "Error: Homing failed: Y tower endstop still triggered after backing off\nok\r\n");
    for (unsigned t = 0; t < 3; t++) EXPECT_EQ(Autohome.flag[t], 0);
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(sim::pin_level(m.enable));
}

TEST_F(Homing, DeadSwitchApproachEndsAfterTheWholeTravelPlusMargin) {
    power_on();
    mechanics::set_switch(Z_MAX, mechanics::SwitchMode::DEAD);
    EXPECT_EQ(home(), "Error: Homing failed: Z tower endstop not reached\nok\r\n");
    // The carriage ran into the top of its tower; the steps made there were lost,
    // and the simulator says so.
    EXPECT_TRUE(mechanics::faults().hit_top[Z_AXIS]);
    char *log = nullptr;
    size_t log_size = 0;
    std::FILE *out = open_memstream(&log, &log_size);
    mechanics::report_faults(out);
    std::fclose(out);
    EXPECT_EQ(std::string(log).rfind("sim: Z carriage driven into the top of its tower (", 0), 0u)
        << log;
    free(log);
    // Approach steps: (max_position[Z] + rod + 20 mm) of steps, rounded up.
    const float limit_mm = Setting.max_position[Z_AXIS] + delta_diagonal_rod + 20.0f;
    const int64_t limit = static_cast<int64_t>(ceilf(limit_mm * Setting.steps_per_mm[Z_AXIS]));
    EXPECT_EQ(mechanics::motor_steps(Z_AXIS) +
                  static_cast<int64_t>(mechanics::blocked_steps(Z_AXIS)),
              limit);
    for (unsigned t = 0; t < 3; t++) EXPECT_EQ(Autohome.flag[t], 0);
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(sim::pin_level(m.enable));
    EXPECT_EQ(harness::command("G90"), "ok\r\n");  // still answering
}

TEST_F(Homing, HomingEndsBeforeItsTickCounterWouldOverflow) {
    power_on();
    Autohome_start();
    harness::run_for(5 * sim::MS);
    ASSERT_TRUE(Autohome_busy());
    Autohome.count = INT32_MAX - 4;
    harness::run_for(5 * sim::MS);
    EXPECT_FALSE(Autohome_busy());
    const HomingFault fault = Homing_fault.fault;
    const uint8_t tower = Homing_fault.tower;
    EXPECT_EQ(fault, HomingFault::NOT_REACHED);
    EXPECT_EQ(tower, X_AXIS);
    EXPECT_GE(Autohome.count, INT32_MAX - 1);
}

TEST_F(Homing, PeriodsAreBoundedForExtremeHomingSpeeds) {
    power_on();
    Setting.home_speed[0] = 65535;  // 100000 / 5.26e6 would truncate to 0
    Setting.home_speed[1] = 0;      // 100000 / 0 has no period at all
    Autohome_start();
    EXPECT_EQ(Autohome.period[0], 1);
    EXPECT_EQ(Autohome.period[1], 100000);
    EXPECT_EQ(Autohome.period[2], 3);
    EXPECT_EQ(Autohome.timer, 899);
    EXPECT_EQ(timer_period(Timer::TIM8), 899);
    EXPECT_TRUE(sim::timer_running(Timer::TIM8));
}

// ------------------------------------------------------------ debounce
class Debounce : public ::testing::Test {
protected:
    void SetUp() override {
        harness::boot(false);
        Get_Printer_Base_Setting();
        Endstop_Init();
    }
    static void samples(Pin pin, bool level, int n) {
        sim::pin_drive(pin, level);
        for (int i = 0; i < n; i++) Read_endstop();
    }
};

TEST_F(Debounce, ABounceShorterThanElevenSamplesIsIgnored) {
    struct Case {
        int samples;
        uint8_t status;
    };
    const Case cases[] = {{1, 0}, {10, 0}, {11, 1}, {30, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.samples);
        endstop_status[X_AXIS] = 0;
        jitter_time[X_AXIS] = 0;
        samples(PE4, true, c.samples);
        EXPECT_EQ(endstop_status[X_AXIS], c.status);
        samples(PE4, false, 1);
        EXPECT_EQ(endstop_status[X_AXIS], c.status);  // one low sample changes nothing
        samples(PE4, false, 11);
        EXPECT_EQ(endstop_status[X_AXIS], 0);
    }
}

TEST_F(Debounce, AnAgreeingSampleRestartsTheCount) {
    samples(PE4, true, 10);
    samples(PE4, false, 1);
    samples(PE4, true, 10);
    EXPECT_EQ(endstop_status[X_AXIS], 0);
    samples(PE4, true, 1);
    EXPECT_EQ(endstop_status[X_AXIS], 1);
}

TEST_F(Debounce, EachTowerSamplesItsOwnHomeSideSwitch) {
    Setting.home_position[Y_AXIS] = 0;  // Y homes at MIN (PE3), X and Z at MAX
    samples(PE2, true, 20);             // Y MAX: not Y's home side
    EXPECT_EQ(endstop_status[Y_AXIS], 0);
    samples(PE3, true, 11);
    EXPECT_EQ(endstop_status[Y_AXIS], 1);
    EXPECT_EQ(endstop_status[X_AXIS], 0);
    samples(PE0, true, 11);
    EXPECT_EQ(endstop_status[Z_AXIS], 1);
}

TEST(DebounceOnTheSystemTick, BouncesOfAMillisecondAreIgnoredLongerPressesAccepted) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    sim::pin_drive(PE4, true);
    harness::run_for(1000 * sim::US);  // fewer than 11 system-tick samples
    sim::pin_drive(PE4, false);
    harness::run_for(5 * sim::MS);
    EXPECT_EQ(endstop_status[X_AXIS], 0);
    sim::pin_drive(PE4, true);
    harness::run_for(1200 * sim::US);
    EXPECT_EQ(endstop_status[X_AXIS], 1);
}

TEST(EndstopPins, PullResistorsFollowLevelAndStatus) {
    harness::boot(false);
    Get_Printer_Base_Setting();
    Setting.endstop_level[X_MIN] = 1;
    Setting.endstop_status[X_MIN] = 0;  // pulls an open input to the triggered level
    Setting.endstop_level[X_MAX] = 0;
    Setting.endstop_status[X_MAX] = 0;
    Setting.endstop_level[Y_MIN] = 0;
    Setting.endstop_status[Y_MIN] = 1;
    Setting.endstop_level[Y_MAX] = 1;
    Setting.endstop_status[Y_MAX] = 1;
    __Endstop_GPIO_config();
    EXPECT_EQ(sim::pin_mode_of(PE5), PinMode::IN_PULLUP);
    EXPECT_EQ(sim::pin_mode_of(PE4), PinMode::IN_PULLDOWN);
    EXPECT_EQ(sim::pin_mode_of(PE3), PinMode::IN_PULLUP);
    EXPECT_EQ(sim::pin_mode_of(PE2), PinMode::IN_PULLDOWN);
    // Each tower's levels end up taken from its MAX endstop.
    EXPECT_EQ(normal_end_signal[X_AXIS], 1);
    EXPECT_EQ(touch_end_signal[X_AXIS], 0);
    EXPECT_EQ(normal_end_signal[Y_AXIS], 0);
    EXPECT_EQ(touch_end_signal[Y_AXIS], 1);
}

}  // namespace
