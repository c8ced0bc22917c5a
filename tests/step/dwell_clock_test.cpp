// The dwell clock of the idle step tick, and step timing through the real TIM8
// interrupt on the simulated board (virtual time, deterministic).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "main.h"
#include "planner.h"
#include "setting.h"
#include "sim.h"
#include "step_motor.h"

namespace {

constexpr sim::Tick CORE_TICKS_PER_TIMER_TICK = 9;  // 72 MHz / 8 MHz

class DwellClock : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        Setting.motor_direction[Z_AXIS] = 0;
        Step_Motor_Init();
    }
    static block_t &queue_cruise_block(uint32_t events, uint16_t period) {
        block_t &b = block_buffer[block_buffer_head];
        memset(static_cast<void *>(&b), 0, sizeof b);
        b.step_event_count = b.steps_x = events;
        b.decelerate_after = events;
        b.initial_rate = b.nominal_rate = b.final_rate = STEP_TIMER_HZ / period;
        b.nominal_timer = b.first_timer = period;
        plan_block_start(block_buffer_head);
        block_buffer_head = next_block_index(block_buffer_head);
        return b;
    }
};

TEST_F(DwellClock, IdleTicksCountDownOncePerMillisecondAndStopAtZero) {
    pause_time = 3;
    const uint32_t expected[] = {2, 1, 0, 0};
    for (uint32_t want : expected) {
        Step_Motor_Control();
        EXPECT_EQ(pause_time, want);
    }
}

// The first idle tick after a block ends one step period after the last step,
// not a millisecond: it programs the idle period but does not count.
TEST_F(DwellClock, IntervalThatWasNotIdleIsNotCounted) {
    queue_cruise_block(2, 500);
    Step_Motor_Control();
    Step_Motor_Control();  // block released, period still 500
    pause_time = 2;
    Step_Motor_Control();
    EXPECT_EQ(pause_time, 2u);
    EXPECT_EQ(timer_period(Timer::TIM8), STEP_IDLE_PERIOD);
    Step_Motor_Control();
    EXPECT_EQ(pause_time, 1u);
}

// The handler calls Step_Tick_Idle_Clock while the menu's pause freezes stepping.
TEST_F(DwellClock, IdleClockLeavesAQueuedOrExecutingBlockAlone) {
    queue_cruise_block(4, 500);
    pause_time = 5;
    timer_set_period(Timer::TIM8, STEP_IDLE_PERIOD);
    Step_Tick_Idle_Clock();  // queued, not yet fetched
    EXPECT_EQ(pause_time, 5u);
    Step_Motor_Control();  // fetched and stepping at 500
    Step_Tick_Idle_Clock();
    EXPECT_EQ(pause_time, 5u);
    EXPECT_EQ(timer_period(Timer::TIM8), 500);
}

TEST_F(DwellClock, IdleClockRunsWhileStepGenerationIsFrozen) {
    queue_cruise_block(1, 500);
    Step_Motor_Control();  // released; paused from here on
    pause_time = 2;
    Step_Tick_Idle_Clock();  // the interval was a step period
    EXPECT_EQ(timer_period(Timer::TIM8), STEP_IDLE_PERIOD);
    Step_Tick_Idle_Clock();
    Step_Tick_Idle_Clock();
    EXPECT_EQ(pause_time, 0u);
}

// Through the interrupt: an idle machine's dwell lasts whole milliseconds of
// virtual time from the timer's start.
TEST_F(DwellClock, DwellOnIdleMachineLastsItsMilliseconds) {
    Step_Motor_Timer_Enable();
    const sim::Tick start = sim::now();
    Step_Dwell(50);
    EXPECT_EQ(sim::now() - start, 50 * sim::MS);
}

TEST_F(DwellClock, DwellAfterMovesStartsWhenTheQueueHasDrained) {
    static sim::Tick last_step = 0;
    sim::pin_hook(
        Motor_Pins[X_AXIS].step,
        [](Pin, bool level, void *) {
            if (level) last_step = sim::now();
        },
        nullptr);
    queue_cruise_block(20, 999);
    queue_cruise_block(20, 1999);
    Step_Motor_Timer_Enable();
    Queue_wait();
    Step_Dwell(10);
    const sim::Tick dwell = sim::now() - last_step;
    EXPECT_GE(dwell, 10 * sim::MS);
    EXPECT_LE(dwell, 10 * sim::MS + 2000 * CORE_TICKS_PER_TIMER_TICK);  // + the last period
}

// Step edges through the real handler: consecutive steps are one programmed
// period plus one timer tick apart. A tick's steps rise at the start of the next
// tick, so the period read after a rise is the one that tick programmed: the first
// step rises at the block's second tick, which programs 5827.
TEST_F(DwellClock, StepIntervalsThroughTheInterruptFollowTheProgrammedPeriods) {
    static std::vector<sim::Tick> edges;
    sim::pin_hook(
        Motor_Pins[Y_AXIS].step,
        [](Pin, bool level, void *) {
            if (level) edges.push_back(sim::now());
        },
        nullptr);
    block_t &b = block_buffer[block_buffer_head];
    memset(static_cast<void *>(&b), 0, sizeof b);
    b.step_event_count = b.steps_y = 30;
    b.initial_rate = 927;
    b.nominal_rate = 2318;
    b.final_rate = 927;
    b.acceleration_rate = static_cast<float>(231705 / 8000000.0);
    b.first_timer = 8629;
    b.nominal_timer = 3451;
    b.accelerate_until = 10;
    b.decelerate_after = 20;
    plan_block_start(block_buffer_head);
    block_buffer_head = next_block_index(block_buffer_head);

    std::vector<uint16_t> programmed;
    Step_Motor_Timer_Enable();
    while (edges.size() < 30) {
        const size_t before = edges.size();
        while (edges.size() == before) board_wait();
        programmed.push_back(timer_period(Timer::TIM8));
    }
    ASSERT_EQ(programmed[0], 5827);
    for (size_t i = 1; i < edges.size(); i++) {
        EXPECT_EQ(edges[i] - edges[i - 1], (programmed[i - 1] + 1u) * CORE_TICKS_PER_TIMER_TICK)
            << "step " << i;
    }
}

}  // namespace
