// Timers and SysTick of the sim: update times, period writes in the update
// interrupt, start/stop, reload preload, and the delays built on SysTick.
#include <gtest/gtest.h>

#include <vector>

#include "delay.h"
#include "trace.h"

namespace {

std::vector<sim::Tick> &updates() {
    static std::vector<sim::Tick> times;
    return times;
}

void record_update() {
    timer_clear_update(Timer::TIM8);
    updates().push_back(sim::now());
}

void step_timer(uint16_t prescaler, uint16_t reload, sim::IrqHandler handler = record_update) {
    trace::channel(Irq::TIM8_UP, 0, 0, handler);
    timer_time_base(Timer::TIM8, prescaler, reload);
    timer_update_irq(Timer::TIM8, true);
    timer_start(Timer::TIM8);
}

struct PeriodCase {
    uint16_t prescaler, reload;
    sim::Tick period;  // core ticks
};

class TimerPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(TimerPeriod, UpdatesComeEveryPrescalerTimesReloadTicks) {
    const PeriodCase &c = GetParam();
    step_timer(c.prescaler, c.reload);
    sim::wait_until(3 * c.period);
    ASSERT_EQ(updates().size(), 3u);
    EXPECT_EQ(updates()[0], c.period);
    EXPECT_EQ(updates()[1], 2 * c.period);
    EXPECT_EQ(updates()[2], 3 * c.period);
    EXPECT_EQ(sim::timer_update_ticks(Timer::TIM8), c.period);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerPeriod,
                         ::testing::Values(PeriodCase{0, 1799, 1800},     // 40 kHz step tick
                                           PeriodCase{71, 99, 7200},      // 10 kHz
                                           PeriodCase{7199, 9, 72000},    // 1 kHz
                                           PeriodCase{35, 4095, 147456},  // PWM frame
                                           PeriodCase{0, 0, 1},           // every tick
                                           PeriodCase{65535, 65535, 4294967296ull}));

// The step tick writes the next period inside its update interrupt: the next
// update comes one new period after the update that ran the handler.
TEST(TimerPeriodWrite, PeriodWrittenInTheHandlerCountsFromTheLastUpdate) {
    step_timer(0, 999, [] {
        record_update();
        const uint16_t next[] = {1999, 499, 2999, 99};
        const size_t n = updates().size();
        if (n <= 4) timer_set_period(Timer::TIM8, next[n - 1]);
    });
    sim::wait_until(20000);
    const std::vector<sim::Tick> expected = {1000, 3000, 3500, 6500, 6600, 6700};
    ASSERT_GE(updates().size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(updates()[i], expected[i]) << i;
}

// A period shorter than the time already elapsed since the last update starts
// again from now rather than from the past.
TEST(TimerPeriodWrite, PeriodShorterThanElapsedCountsFromNow) {
    step_timer(0, 9999);
    sim::wait_until(15000);  // update at 10000, 5000 ticks into the next period
    timer_set_period(Timer::TIM8, 999);
    sim::wait_until(18000);
    EXPECT_EQ(updates(), (std::vector<sim::Tick>{10000, 16000, 17000, 18000}));
}

TEST(TimerPeriodWrite, PeriodLongerWhileRunningMovesTheNextUpdate) {
    step_timer(0, 999);
    sim::wait_until(1500);
    timer_set_period(Timer::TIM8, 2999);  // next: 1000 + 3000
    EXPECT_EQ(timer_period(Timer::TIM8), 2999);
    sim::wait_until(7000);
    EXPECT_EQ(updates(), (std::vector<sim::Tick>{1000, 4000, 7000}));
}

TEST(TimerStartStop, StopCancelsAndStartCountsAFullPeriodFromNow) {
    step_timer(0, 999);
    sim::wait_until(1500);
    timer_stop(Timer::TIM8);
    EXPECT_FALSE(sim::timer_running(Timer::TIM8));
    sim::wait_until(5300);
    timer_start(Timer::TIM8);
    sim::wait_until(7300);
    EXPECT_EQ(updates(), (std::vector<sim::Tick>{1000, 6300, 7300}));
    EXPECT_EQ(sim::timer_update_count(Timer::TIM8), 3u);
}

TEST(TimerFlags, FlagSetsWithoutInterruptAndOnlyEnabledTimersRaise) {
    timer_time_base(Timer::TIM6, 0, 99);
    timer_start(Timer::TIM6);
    sim::wait_until(100);
    EXPECT_TRUE(timer_update_pending(Timer::TIM6));
    EXPECT_FALSE(sim::irq_pending(Irq::TIM6));
    timer_clear_update(Timer::TIM6);
    EXPECT_FALSE(timer_update_pending(Timer::TIM6));
    timer_update_irq(Timer::TIM6, true);
    sim::wait_until(200);
    EXPECT_TRUE(sim::irq_pending(Irq::TIM6));  // channel not enabled: stays pending
}

TEST(TimerFlags, EnablingTheInterruptWithTheFlagSetRaisesAtOnce) {
    timer_time_base(Timer::TIM5, 0, 99);
    timer_start(Timer::TIM5);
    sim::wait_until(150);
    EXPECT_FALSE(sim::irq_pending(Irq::TIM5));
    timer_update_irq(Timer::TIM5, true);
    EXPECT_TRUE(sim::irq_pending(Irq::TIM5));
}

TEST(TimerFlags, ResetStopsAndRestoresPowerUpState) {
    step_timer(3, 99);
    timer_reset(Timer::TIM8);
    EXPECT_FALSE(sim::timer_running(Timer::TIM8));
    EXPECT_EQ(timer_period(Timer::TIM8), 0xFFFF);
    EXPECT_EQ(sim::timer_prescaler(Timer::TIM8), 0);
    sim::wait_until(10000);
    EXPECT_TRUE(updates().empty());
}

// PWM timers have reload preload on: a reload written while running takes effect
// at the next update; compares read back as written.
TEST(TimerPwm, ReloadPreloadAppliesAtTheNextUpdate) {
    timer_time_base(Timer::TIM3, 0, 999);
    timer_pwm_channel(Timer::TIM3, 3);
    timer_set_compare(Timer::TIM3, 3, 512);
    timer_start(Timer::TIM3);
    sim::wait_until(500);
    timer_set_period(Timer::TIM3, 1999);
    sim::wait_until(1000);
    EXPECT_EQ(sim::timer_update_count(Timer::TIM3), 1u);
    sim::wait_until(2999);
    EXPECT_EQ(sim::timer_update_count(Timer::TIM3), 1u);
    sim::wait_until(3000);
    EXPECT_EQ(sim::timer_update_count(Timer::TIM3), 2u);
    EXPECT_EQ(timer_compare(Timer::TIM3, 3), 512);
    EXPECT_EQ(timer_compare(Timer::TIM3, 1), 0);
}

// ------------------------------------------------------------ SysTick
TEST(SysTick, FlagAfterReloadCountsAndClearsOnRead) {
    systick_start(90);  // 10 us at 9 MHz
    while (!systick_count_flag()) board_wait();
    EXPECT_EQ(sim::now(), 10 * sim::US);
    EXPECT_FALSE(systick_count_flag());
    systick_stop();
    sim::wait_until(sim::MS);
    EXPECT_FALSE(systick_count_flag());
}

TEST(SysTick, ZeroReloadNeverCounts) {
    systick_start(0);
    sim::wait_until(sim::MS);
    EXPECT_FALSE(systick_count_flag());
}

struct DelayCase {
    const char *name;
    void (*run)();
    sim::Tick elapsed;
};

class Delays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(Delays, TakeExactlyTheirTime) {
    const DelayCase &c = GetParam();
    c.run();
    EXPECT_EQ(sim::now(), c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Delays,
    ::testing::Values(DelayCase{"Us1", [] { delay_us(1); }, sim::US},
                      DelayCase{"Us250", [] { delay_us(250); }, 250 * sim::US},
                      DelayCase{"Ms100", [] { delay_ms(100); }, 100 * sim::MS},
                      // Longer than one 24-bit SysTick pass: split into pieces.
                      DelayCase{"Ms2500", [] { delay_ms(2500); }, 2500 * sim::MS},
                      DelayCase{"S3", [] { delay_s(3); }, 3 * sim::SECOND},
                      DelayCase{"Zero", [] { delay_us(0); }, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
