// The step tick on the simulated board: hand-built blocks in the planner ring, the
// ticks run by TIM8 (step_power_up.h), the programmed period and the step and
// direction pins observed after every tick. A tick's steps rise at the start of the
// next tick; they are recorded with the tick that decided them.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "Command.h"
#include "planner.h"
#include "setting.h"
#include "sim.h"
#include "step_motor.h"
#include "step_power_up.h"
#include "stm32f10x_it.h"

namespace {

struct StepRecord {
    unsigned tick;  // the tick that decided the step (its pin rises at the next one's start)
    uint8_t motor;
};

class StepTick : public ::testing::Test {
protected:
    static inline StepTick *self = nullptr;
    std::vector<StepRecord> steps;
    unsigned ticks = 0;

    void SetUp() override {
        self = this;
        step_power_up(on_step);
    }

    static void on_step(Pin, bool level, void *ctx) {
        if (level) self->steps.push_back({self->ticks - 1, static_cast<uint8_t>(uintptr_t(ctx))});
    }

    // A block at the head of the ring, cruising at a 1000-tick period unless the
    // test sets a profile. Published by publish(), which also makes its first step.
    static block_t &new_block(uint32_t events, uint32_t sx, uint32_t sy, uint32_t sz, uint32_t se,
                              uint16_t dirs = 0) {
        block_t &b = block_buffer[block_buffer_head];
        memset(static_cast<void *>(&b), 0, sizeof b);
        b.step_event_count = events;
        b.steps_x = sx;
        b.steps_y = sy;
        b.steps_z = sz;
        b.steps_e = se;
        b.direction_bits = dirs;
        b.accelerate_until = 0;
        b.decelerate_after = events;
        b.initial_rate = b.nominal_rate = b.final_rate = 8000;
        b.nominal_timer = b.first_timer = 1000;
        return b;
    }
    static void publish() {
        plan_block_start(block_buffer_head);
        block_buffer_head = next_block_index(block_buffer_head);
    }

    uint16_t tick() {
        ticks++;
        step_ticks::run_one();
        return timer_period(Timer::TIM8);
    }

    std::vector<unsigned> step_ticks(uint8_t motor) const {
        std::vector<unsigned> out;
        for (const StepRecord &s : steps)
            if (s.motor == motor) out.push_back(s.tick);
        return out;
    }
    size_t step_count(uint8_t motor) const { return step_ticks(motor).size(); }
};

// The planner's worked example: 803 step ticks of a 10/10/10 mm carriage move.
TEST_F(StepTick, WorkedExamplePeriods) {
    block_t &b = new_block(803, 803, 803, 803, 0);
    b.initial_rate = 927;
    b.nominal_rate = 2318;
    b.final_rate = 927;
    b.acceleration_rate = static_cast<float>(231705 / 8000000.0);
    b.first_timer = 8629;
    b.nominal_timer = 3451;
    b.accelerate_until = 10;
    b.decelerate_after = 794;
    publish();

    std::vector<uint16_t> period(804);
    std::vector<uint32_t> rate(804);
    for (unsigned t = 1; t <= 803; t++) {
        period[t] = tick();
        rate[t] = Acc_step_rate;
    }
    const uint16_t first[] = {6803, 5827, 5188};
    const uint32_t first_rates[] = {1176, 1373, 1542};
    for (unsigned t = 1; t <= 3; t++) {
        EXPECT_EQ(period[t], first[t - 1]) << "tick " << t;
        EXPECT_EQ(rate[t], first_rates[t - 1]) << "tick " << t;
    }
    for (unsigned t = 2; t <= 10; t++) EXPECT_LT(period[t], period[t - 1]) << "tick " << t;
    EXPECT_EQ(rate[10], 2318u);
    for (unsigned t = 10; t <= 794; t++) ASSERT_EQ(period[t], 3451) << "tick " << t;
    const uint16_t decel[] = {3451, 3605, 3784, 3990, 4235, 4530, 4893, 5358};
    for (unsigned i = 0; i < 8; i++) EXPECT_EQ(period[795 + i], decel[i]) << "tick " << 795 + i;
    EXPECT_EQ(period[803], 5358);  // released: the period is left as it was
    EXPECT_EQ(Current_Block, nullptr);
    EXPECT_EQ(block_buffer_tail, block_buffer_head);
    // The next tick finds the ring empty and idles at 1 ms; it makes the last steps.
    EXPECT_EQ(tick(), STEP_IDLE_PERIOD);
    for (uint8_t m = X_AXIS; m <= Z_AXIS; m++) EXPECT_EQ(step_count(m), 803u);
}

struct BresenhamCase {
    uint32_t events, steps;
    std::vector<unsigned> expected;
};

TEST_F(StepTick, BresenhamStepsStartHalfAnEventCountLate) {
    const BresenhamCase cases[] = {
        {5, 2, {2, 4}}, {5, 5, {1, 2, 3, 4, 5}}, {4, 1, {3}}, {3, 1, {2}}, {10, 3, {2, 6, 9}},
    };
    for (const BresenhamCase &c : cases) {
        steps.clear();
        ticks = 0;
        new_block(c.events, c.steps, c.events, 0, 0);
        publish();
        for (uint32_t t = 0; t <= c.events; t++) tick();  // and the idle tick after it
        EXPECT_EQ(step_ticks(X_AXIS), c.expected) << c.events << " ticks, " << c.steps << " steps";
        EXPECT_EQ(step_count(Y_AXIS), c.events);
        EXPECT_EQ(step_count(Z_AXIS), 0u);
        EXPECT_EQ(Current_Block, nullptr);
    }
}

TEST_F(StepTick, OneStepBlockStepsAndReleasesInItsFirstTick) {
    new_block(1, 0, 0, 1, 0);
    publish();
    tick();
    EXPECT_EQ(Current_Block, nullptr);
    EXPECT_EQ(block_buffer_tail, block_buffer_head);
    EXPECT_EQ(Current_sd_block, 0u);
    tick();  // idle: the step rises
    EXPECT_EQ(step_ticks(Z_AXIS), std::vector<unsigned>{1});
    EXPECT_EQ(step_count(X_AXIS) + step_count(Y_AXIS) + step_count(E_AXIS), 0u);
}

TEST_F(StepTick, CompletedMovePublishesSdPositionAndCoordinates) {
    block_t &b = new_block(2, 2, 0, 0, 0);
    b.sd_block = 4096;
    b.line_num = 77;
    b.sd_byte = 123456;
    b.point_x = 1.5f;
    b.point_y = -2.0f;
    b.point_z = 300.25f;
    b.point_e = 7.0f;
    publish();
    tick();
    EXPECT_EQ(Current_sd_line_num, 0u);  // only once the block is done
    tick();
    EXPECT_EQ(Current_sd_block, 4096u);
    EXPECT_EQ(Current_sd_line_num, 77u);
    EXPECT_EQ(Current_sd_byte, 123456u);
    EXPECT_EQ(Current_point_x, 1.5f);
    EXPECT_EQ(Current_point_y, -2.0f);
    EXPECT_EQ(Current_point_z, 300.25f);
    EXPECT_EQ(Current_point_e, 7.0f);
}

TEST_F(StepTick, MixingChangeBlockUsesOneTickWithoutStepping) {
    block_t &mix = block_buffer[block_buffer_head];
    memset(static_cast<void *>(&mix), 0, sizeof mix);
    mix.tools_chang_flag = 1;
    mix.mix_rate[0] = 50;
    mix.mix_rate[1] = 30;
    mix.mix_rate[2] = 20;
    publish();
    new_block(3, 3, 0, 0, 0).nominal_timer = 2500;
    publish();
    timer_set_period(Timer::TIM8, 1234);

    EXPECT_EQ(tick(), 1234);  // period untouched
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(mixer.rate[0], 50);
    EXPECT_EQ(mixer.rate[1], 30);
    EXPECT_EQ(mixer.rate[2], 20);
    EXPECT_EQ(mix.tools_chang_flag, 0);
    EXPECT_EQ(Current_Block, nullptr);
    EXPECT_EQ(block_buffer_tail, 1);

    EXPECT_EQ(tick(), 2500);  // the move starts on the next tick
    tick();
    EXPECT_EQ(step_ticks(X_AXIS), std::vector<unsigned>{2});
}

TEST_F(StepTick, EmptyRingIdlesAtOneMillisecondWithoutSteps) {
    EXPECT_EQ(tick(), STEP_IDLE_PERIOD);
    EXPECT_EQ(tick(), STEP_IDLE_PERIOD);
    EXPECT_TRUE(steps.empty());
    for (const motor_pins_t &m : Motor_Pins) EXPECT_FALSE(sim::pin_level(m.step));
}

TEST_F(StepTick, AbandonedBlockIsNotStepped) {
    new_block(5, 5, 5, 5, 5);
    publish();
    tick();
    Block_clean();  // clears busy under the executing block
    tick();         // makes the step the first tick decided
    tick();
    EXPECT_EQ(step_ticks(X_AXIS), std::vector<unsigned>{1});
    Current_Block_Clean();
    EXPECT_EQ(tick(), STEP_IDLE_PERIOD);
}

// Profiles without an acceleration phase.
TEST_F(StepTick, AccelerateUntilZeroStartsInCruiseOrDeceleration) {
    block_t &cruise = new_block(4, 4, 0, 0, 0);
    cruise.nominal_timer = 3000;
    cruise.initial_rate = 1000;
    publish();
    EXPECT_EQ(tick(), 3000);
    for (int i = 0; i < 3; i++) tick();

    block_t &decel = new_block(4, 4, 0, 0, 0);
    decel.decelerate_after = 0;
    decel.nominal_timer = 3000;
    decel.initial_rate = 2000;  // Acc_step_rate starts here
    decel.final_rate = 1000;
    decel.acceleration_rate = 0.01f;
    publish();
    EXPECT_EQ(tick(), 4000);  // 8e6 / 2000, nothing decremented yet
    EXPECT_EQ(tick(), 4082);  // 2000 - floor(4000 * 0.01) = 1960: 8e6 / 1960 = 4081.6
}

TEST_F(StepTick, DecelerationNeverDropsBelowFinalRate) {
    block_t &b = new_block(4, 4, 0, 0, 0);
    b.decelerate_after = 0;
    b.initial_rate = 1000;
    b.final_rate = 800;
    b.acceleration_rate = 1.0f;  // the first decrement (8000) exceeds the rate reached
    publish();
    EXPECT_EQ(tick(), 8000);   // 8e6 / 1000
    EXPECT_EQ(tick(), 10000);  // final_rate 800
    EXPECT_EQ(tick(), 10000);
}

// Rates the 16-bit register cannot express are clamped, never written wrapped.
TEST_F(StepTick, SlowAndStoppedRatesGiveTheLongestPeriod) {
    block_t &acc = new_block(3, 3, 0, 0, 0);
    acc.accelerate_until = 3;
    acc.initial_rate = 100;  // 8e6 / 100 = 80000 would be written as 14464
    acc.nominal_rate = 100;
    acc.first_timer = 65535;
    acc.acceleration_rate = 0.0f;
    publish();
    EXPECT_EQ(tick(), STEP_PERIOD_LONGEST);
    tick();
    tick();
    block_t &dec = new_block(3, 3, 0, 0, 0);
    dec.decelerate_after = 0;
    dec.initial_rate = 500;
    dec.final_rate = 0;  // 8e6 / 0 has no period at all
    dec.acceleration_rate = 1.0f;
    publish();
    EXPECT_EQ(tick(), 16000);
    EXPECT_EQ(tick(), STEP_PERIOD_LONGEST);
}

struct DirectionCase {
    uint8_t motor;
    bool negative;
    uint8_t md;
    bool level;
};

TEST_F(StepTick, DirectionLevelsFollowTheLevelTableWithZInverted) {
    const DirectionCase cases[] = {
        {X_AXIS, true, 1, true},   {X_AXIS, true, 0, false}, {X_AXIS, false, 1, false},
        {X_AXIS, false, 0, true},  {Y_AXIS, true, 1, true},  {Y_AXIS, true, 2, false},
        {Y_AXIS, false, 1, false}, {Y_AXIS, false, 0, true}, {Z_AXIS, true, 1, false},
        {Z_AXIS, true, 0, true},   {Z_AXIS, false, 1, true}, {Z_AXIS, false, 0, false},
        {E_AXIS, true, 1, true},   {E_AXIS, true, 0, false}, {E_AXIS, false, 1, false},
        {E_AXIS, false, 0, true},
    };
    for (const DirectionCase &c : cases) {
        Setting.motor_direction[c.motor] = c.md;
        const uint16_t bit = c.negative ? block_direction_bit(static_cast<Axis_Enum>(c.motor)) : 0;
        new_block(2, 1, 1, 1, 1, bit);
        publish();
        tick();
        step_ticks::run_to_falls();
        EXPECT_EQ(sim::pin_level(Motor_Pins[c.motor].dir), c.level)
            << "motor " << int(c.motor) << (c.negative ? " negative" : " positive") << " md "
            << int(c.md);
        tick();
    }
}

// A direction written while a block runs: a writer that announces it (M2005, M502)
// gets the new level at the next tick; one that does not, after the system tick's
// comparison has noticed it. Both with the levels of the table.
TEST_F(StepTick, DirectionWrittenDuringABlockTakesEffectAtTheNextTick) {
    new_block(8, 8, 8, 0, 8, block_direction_bit(X_AXIS));  // X negative: high with md 1
    publish();
    tick();
    step_ticks::run_to_falls();
    ASSERT_TRUE(sim::pin_level(Motor_Pins[X_AXIS].dir));
    ASSERT_FALSE(sim::pin_level(Motor_Pins[Y_AXIS].dir));
    ASSERT_FALSE(sim::pin_level(Motor_Pins[E_AXIS].dir));

    strcpy(Command_Buffer, "M2005 X 0");  // announces its write
    Processing_command();
    tick();
    EXPECT_FALSE(sim::pin_level(Motor_Pins[X_AXIS].dir));

    Setting.motor_direction[Y_AXIS] = 0;  // unannounced, as a direct store
    TIM5_IRQHandler();                    // one system tick
    tick();
    EXPECT_TRUE(sim::pin_level(Motor_Pins[Y_AXIS].dir));

    Setting.motor_direction[E2_AXIS] = 0;
    Step_directions_poll();
    tick();
    EXPECT_TRUE(sim::pin_level(Motor_Pins[E2_AXIS].dir));
    EXPECT_FALSE(sim::pin_level(Motor_Pins[E_AXIS].dir));
    EXPECT_FALSE(sim::pin_level(Motor_Pins[X_AXIS].dir));

    strcpy(Command_Buffer, "M502");  // built-in directions again, announced
    Processing_command();
    tick();
    EXPECT_TRUE(sim::pin_level(Motor_Pins[X_AXIS].dir));
    EXPECT_FALSE(sim::pin_level(Motor_Pins[Y_AXIS].dir));
    EXPECT_FALSE(sim::pin_level(Motor_Pins[E2_AXIS].dir));
}

// Every extruder motor's direction pin takes the block's extruder direction, so a
// motor the mixer switches to steps that way from its first step (a pin written
// only for the motor selected when the tick begins would keep the last block's
// level for that step).
TEST_F(StepTick, AMotorTheMixerSwitchesToStepsInTheBlocksDirection) {
    mixer.rate[0] = 0;
    mixer.rate[1] = 100;
    mixer.rate[2] = 0;
    ASSERT_EQ(nozzle_select, 0);
    new_block(2, 0, 0, 0, 2, block_direction_bit(E_AXIS));  // md 1, negative: high
    publish();
    tick();
    step_ticks::run_to_falls();
    for (uint8_t m = E_AXIS; m <= E2_AXIS; m++)
        EXPECT_TRUE(sim::pin_level(Motor_Pins[m].dir)) << int(m);
    tick();
    EXPECT_EQ(step_ticks(E1_AXIS), std::vector<unsigned>{1});
    new_block(2, 0, 0, 0, 2);  // positive: low
    publish();
    tick();  // the last step of the first block, then the second's directions
    step_ticks::run_to_falls();
    EXPECT_EQ(step_count(E1_AXIS), 2u);
    EXPECT_EQ(step_count(E_AXIS) + step_count(E2_AXIS), 0u);
    for (uint8_t m = E_AXIS; m <= E2_AXIS; m++)
        EXPECT_FALSE(sim::pin_level(Motor_Pins[m].dir)) << int(m);
}

TEST_F(StepTick, InitConfiguresPinsTimerAndInterrupt) {
    for (const motor_pins_t &m : Motor_Pins) {
        for (Pin p : {m.step, m.dir, m.enable}) {
            const PinMode want =
                pin_port(p) == pin_port(PD0) ? PinMode::OUT_PP_2MHZ : PinMode::OUT_PP_10MHZ;
            EXPECT_EQ(sim::pin_mode_of(p), want) << int(p);
        }
        EXPECT_TRUE(sim::pin_level(m.enable));  // drivers off
    }
    EXPECT_EQ(sim::timer_prescaler(Timer::TIM8), STEP_TIMER_PRESCALER);
    EXPECT_EQ(timer_period(Timer::TIM8), STEP_IDLE_PERIOD);
    EXPECT_FALSE(sim::timer_running(Timer::TIM8));
    EXPECT_TRUE(sim::irq_enabled(Irq::TIM8_UP));
    EXPECT_EQ(sim::irq_preempt(Irq::TIM8_UP), 0);
    EXPECT_EQ(sim::irq_sub(Irq::TIM8_UP), 0);
    Step_Motor_Timer_Enable();
    EXPECT_TRUE(sim::timer_running(Timer::TIM8));
}

// An enable line never goes low during set-up: a driver switched on there would
// hold (or jerk) a motor before the firmware knows where it is.
TEST(StepMotorInit, EnableLinesNeverDriveLow) {
    sim::reset();
    static bool went_low = false;
    for (const motor_pins_t &m : Motor_Pins)
        sim::pin_hook(
            m.enable, [](Pin, bool level, void *) { went_low |= !level; }, nullptr);
    Step_Motor_Init();
    EXPECT_FALSE(went_low);
    Enable_all_Axis();
    for (const motor_pins_t &m : Motor_Pins) EXPECT_FALSE(sim::pin_level(m.enable));
    Disable_all_Axis();
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(sim::pin_level(m.enable));
}

}  // namespace
