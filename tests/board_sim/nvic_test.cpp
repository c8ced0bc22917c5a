// Interrupt controller of the sim: pre-emption by pre-emption number only, order of
// pending channels, waits inside handlers, BASEPRI masking, determinism.
#include <gtest/gtest.h>

#include "trace.h"

using trace::channel;
using trace::note;

namespace {

// ------------------------------------------------------------ pre-emption table
// The outer handler raises the inner channel and waits once; the inner one runs
// inside that wait only when its pre-emption number is lower.
struct PreemptCase {
    const char *name;
    bool grouping2;
    uint8_t outer_pre, outer_sub, inner_pre, inner_sub;
    const char *expected;
};

void outer_raises_inner() {
    note("A+");
    sim::irq_raise(Irq::TIM8_UP);
    board_wait();
    note("A-");
}
void inner() { note("B"); }

class Preemption : public ::testing::TestWithParam<PreemptCase> {};

TEST_P(Preemption, InnerRunsInsideOuterOnlyWhenMoreUrgent) {
    const PreemptCase &c = GetParam();
    if (c.grouping2) nvic_priority_grouping_2();
    channel(Irq::TIM6, c.outer_pre, c.outer_sub, outer_raises_inner);
    channel(Irq::TIM8_UP, c.inner_pre, c.inner_sub, inner);
    sim::irq_raise(Irq::TIM6);
    board_wait();
    EXPECT_EQ(trace::log(), c.expected);
}

// Nested: the inner handler runs before the outer one's wait returns (no time
// passes). Not nested: the outer wait finds nothing due and lets 1 us pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preemption,
    ::testing::Values(
        PreemptCase{"LowerNumberPreempts", true, 2, 0, 1, 0, "A+@0 B@0 A-@0 "},
        PreemptCase{"ZeroPreemptsOne", true, 1, 3, 0, 3, "A+@0 B@0 A-@0 "},
        PreemptCase{"EqualLevelWaits", true, 2, 0, 2, 0, "A+@0 A-@72 B@72 "},
        PreemptCase{"LowerSubPriorityDoesNotPreempt", true, 1, 3, 1, 0, "A+@0 A-@72 B@72 "},
        PreemptCase{"HigherNumberWaits", true, 1, 0, 3, 0, "A+@0 A-@72 B@72 "},
        // Before the grouping is chosen all four priority bits pre-empt, as after
        // the chip's reset: (0,2) is then more urgent than (0,3).
        PreemptCase{"ResetGroupingAllBitsPreempt", false, 0, 3, 0, 2, "A+@0 B@0 A-@0 "},
        PreemptCase{"Grouping2SameGroupWaits", true, 0, 3, 0, 2, "A+@0 A-@72 B@72 "}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ order of pending channels
struct PendingCase {
    const char *name;
    uint8_t pre[3], sub[3];  // for USART1 (37), TIM8_UP (44), TIM5 (50)
    const char *expected;
};

class PendingOrder : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingOrder, MostUrgentFirstThenSubPriorityThenChannelNumber) {
    const PendingCase &c = GetParam();
    nvic_priority_grouping_2();
    channel(Irq::USART1, c.pre[0], c.sub[0], [] { note("U"); });
    channel(Irq::TIM8_UP, c.pre[1], c.sub[1], [] { note("T8"); });
    channel(Irq::TIM5, c.pre[2], c.sub[2], [] { note("T5"); });
    sim::irq_raise(Irq::TIM5);
    sim::irq_raise(Irq::TIM8_UP);
    sim::irq_raise(Irq::USART1);
    board_wait();
    EXPECT_EQ(trace::log(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingOrder,
    ::testing::Values(PendingCase{"PreemptionNumber", {2, 3, 1}, {0, 0, 0}, "T5@0 U@0 T8@0 "},
                      PendingCase{"SubPriorityWithinLevel", {1, 1, 1}, {2, 1, 0}, "T5@0 T8@0 U@0 "},
                      PendingCase{"ChannelNumberLast", {2, 2, 2}, {1, 1, 1}, "U@0 T8@0 T5@0 "},
                      PendingCase{"PreemptionBeforeSub", {1, 1, 0}, {0, 0, 3}, "T5@0 U@0 T8@0 "}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ nesting
TEST(Nesting, ThreeLevelsNestAndReportTheirLevel) {
    nvic_priority_grouping_2();
    static uint8_t levels[3];
    channel(Irq::TIM6, 2, 0, [] {
        levels[0] = irq_current_level();
        note("A+");
        sim::irq_raise(Irq::TIM5);
        board_wait();
        note("A-");
    });
    channel(Irq::TIM5, 1, 0, [] {
        levels[1] = irq_current_level();
        note("B+");
        sim::irq_raise(Irq::TIM8_UP);
        board_wait();
        note("B-");
    });
    channel(Irq::TIM8_UP, 0, 0, [] {
        levels[2] = irq_current_level();
        EXPECT_EQ(sim::irq_running(), static_cast<int>(Irq::TIM8_UP));
        note("C");
    });
    EXPECT_EQ(irq_current_level(), IRQ_LEVEL_THREAD);
    sim::irq_raise(Irq::TIM6);
    board_wait();
    EXPECT_EQ(trace::log(), "A+@0 B+@0 C@0 B-@0 A-@0 ");
    EXPECT_EQ(levels[0], 2);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[2], 0);
    EXPECT_EQ(irq_current_level(), IRQ_LEVEL_THREAD);
    EXPECT_EQ(sim::irq_running(), -1);
}

// A handler at level 2 waits 1 ms: the level-0 timer keeps running inside the
// wait, the level-3 timer's channel stays pending and runs once after the exit.
TEST(Nesting, WaitInsideHandlerRunsOnlyMoreUrgentHandlers) {
    nvic_priority_grouping_2();
    static int fast_inside, slow_inside, slow_after;
    static bool in_outer;
    channel(Irq::TIM6, 2, 0, [] {
        in_outer = true;
        const sim::Tick until = sim::now() + sim::MS;
        while (sim::now() < until) board_wait();
        in_outer = false;
        note("A-");
    });
    channel(Irq::TIM8_UP, 0, 0, [] {
        if (in_outer) fast_inside++;
    });
    channel(Irq::TIM5, 3, 0, [] {
        if (in_outer)
            slow_inside++;
        else
            slow_after++;
        note("S");
    });
    timer_time_base(Timer::TIM8, 71, 99);   // 100 us
    timer_time_base(Timer::TIM5, 71, 249);  // 250 us
    timer_update_irq(Timer::TIM8, true);
    timer_update_irq(Timer::TIM5, true);
    timer_start(Timer::TIM8);
    timer_start(Timer::TIM5);
    sim::irq_raise(Irq::TIM6);
    board_wait();
    EXPECT_EQ(fast_inside, 10);
    EXPECT_EQ(slow_inside, 0);
    EXPECT_EQ(slow_after, 1);
    EXPECT_EQ(sim::timer_update_count(Timer::TIM5), 4u);
    EXPECT_EQ(trace::log(), "A-@72000 S@72000 ");
}

// ------------------------------------------------------------ enable and BASEPRI
TEST(Masking, DisabledChannelStaysPendingUntilEnabled) {
    static int runs;
    channel(Irq::TIM5, 1, 0, [] { runs++; });
    nvic_disable(Irq::TIM5);
    sim::irq_raise(Irq::TIM5);
    board_wait();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(sim::irq_pending(Irq::TIM5));
    nvic_enable(Irq::TIM5);
    board_wait();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(sim::irq_pending(Irq::TIM5));
}

TEST(Masking, BasepriHoldsLevelsFromTheMaskAndOnlyTightens) {
    nvic_priority_grouping_2();
    channel(Irq::TIM5, 2, 0, [] { note("L2"); });
    channel(Irq::TIM6, 1, 0, [] { note("L1"); });
    const uint32_t outer = irq_mask_from(2);
    const uint32_t inner = irq_mask_from(3);  // looser: must not open level 2
    sim::irq_raise(Irq::TIM5);
    sim::irq_raise(Irq::TIM6);
    board_wait();
    irq_unmask(inner);
    board_wait();
    EXPECT_EQ(trace::log(), "L1@0 ");
    irq_unmask(outer);
    board_wait();
    EXPECT_EQ(trace::log(), "L1@0 L2@72 ");
}

TEST(Masking, MaskFromZeroHoldsEveryLevel) {
    nvic_priority_grouping_2();
    channel(Irq::TIM8_UP, 0, 0, [] { note("L0"); });
    const uint32_t previous = irq_mask_from(0);
    sim::irq_raise(Irq::TIM8_UP);
    board_wait();
    EXPECT_EQ(trace::log(), "");
    irq_unmask(previous);
    board_wait();
    EXPECT_EQ(trace::log(), "L0@72 ");
}

TEST(Grouping, ReportsTheChosenSplit) {
    nvic_set_priority(Irq::TIM8_UP, 0, 0);
    EXPECT_EQ(sim::irq_priority_grouping(), 0u);
    nvic_priority_grouping_2();
    nvic_set_priority(Irq::TIM5, 2, 1);
    EXPECT_EQ(sim::irq_priority_grouping(), 2u);
    EXPECT_EQ(sim::irq_preempt(Irq::TIM5), 2);
    EXPECT_EQ(sim::irq_sub(Irq::TIM5), 1);
    EXPECT_EQ(sim::irq_preempt(Irq::TIM8_UP), 0);
}

// ------------------------------------------------------------ ending runs
TEST(Running, DeadlineStopsExactlyAndLeavesThreadLevel) {
    nvic_priority_grouping_2();
    // A handler that never returns on its own: the deadline unwinds it.
    channel(Irq::TIM6, 1, 0, [] {
        for (;;) board_wait();
    });
    timer_time_base(Timer::TIM5, 71, 999);  // an event beyond the deadline
    timer_start(Timer::TIM5);
    sim::set_deadline(500 * sim::US);
    sim::irq_raise(Irq::TIM6);
    EXPECT_THROW(
        {
            for (;;) board_wait();
        },
        sim::Stop);
    EXPECT_EQ(sim::now(), 500 * sim::US);
    EXPECT_EQ(irq_current_level(), IRQ_LEVEL_THREAD);
    EXPECT_EQ(sim::irq_running(), -1);
}

TEST(Running, WaitUntilLandsOnTheTickAndHookSeesEveryWait) {
    static unsigned hook_calls;
    sim::set_wait_hook([](void *) { hook_calls++; }, nullptr);
    timer_time_base(Timer::TIM5, 0, 999);  // 1000 ticks
    timer_start(Timer::TIM5);
    sim::wait_until(3500);
    EXPECT_EQ(sim::now(), 3500u);
    EXPECT_EQ(sim::timer_update_count(Timer::TIM5), 3u);
    EXPECT_EQ(hook_calls, 4u);  // updates at 1000, 2000, 3000, then the alarm
}

// A handler's own wait_until() does not take the interrupted context's alarm.
TEST(Running, NestedWaitUntilKeepsTheOuterTarget) {
    trace::channel(Irq::TIM5, 1, 0, [] {
        timer_stop(Timer::TIM5);
        sim::wait_until(sim::now() + 100);
        note("T");
    });
    timer_time_base(Timer::TIM5, 0, 199);
    timer_update_irq(Timer::TIM5, true);
    timer_start(Timer::TIM5);
    sim::wait_until(1000);
    EXPECT_EQ(sim::now(), 1000u);
    EXPECT_EQ(trace::log(), "T@300 ");
}

TEST(Running, SystemResetCountsAndEndsInTheHandler) {
    EXPECT_THROW(system_reset(), sim::SystemReset);
    EXPECT_EQ(sim::system_reset_count(), 1u);
    struct Custom {};
    sim::set_reset_handler([] { throw Custom{}; });
    EXPECT_THROW(system_reset(), Custom);
    EXPECT_EQ(sim::system_reset_count(), 2u);
    // A handler that returns still does not let system_reset() return.
    sim::set_reset_handler([] {});
    EXPECT_THROW(system_reset(), sim::SystemReset);
}

// ------------------------------------------------------------ determinism
// Step tick with a changing period, system tick that waits inside itself, a
// slow tick at the lowest level and serial bytes: the trace of two runs matches.
std::string busy_run() {
    sim::reset();
    trace::log().clear();
    nvic_set_priority(Irq::TIM8_UP, 0, 0);
    nvic_priority_grouping_2();
    static uint32_t lcg;
    lcg = 12345;
    channel(Irq::TIM8_UP, 0, 0, [] {
        timer_clear_update(Timer::TIM8);
        lcg = lcg * 1103515245u + 12345u;
        timer_set_period(Timer::TIM8, static_cast<uint16_t>(900 + (lcg >> 16) % 3000));
        if (irq_current_level() != 0) note("bad-level");
        if (sim::irq_running() == static_cast<int>(Irq::TIM8_UP) && (lcg & 0x70000) == 0) note("s");
    });
    channel(Irq::TIM5, 1, 0, [] {
        timer_clear_update(Timer::TIM5);
        note("T+");
        const sim::Tick until = sim::now() + 300 * sim::US;
        while (sim::now() < until) board_wait();
        note("T-");
    });
    channel(Irq::USART1, 2, 0, [] {
        char what[8];
        snprintf(what, sizeof what, "r%c", usart1_read());
        note(what);
    });
    channel(Irq::TIM6, 3, 0, [] {
        timer_clear_update(Timer::TIM6);
        note("H");
    });
    timer_time_base(Timer::TIM8, 0, 1799);
    timer_time_base(Timer::TIM5, 71, 999);
    timer_time_base(Timer::TIM6, 71, 4999);
    for (Timer t : {Timer::TIM8, Timer::TIM5, Timer::TIM6}) {
        timer_update_irq(t, true);
        timer_start(t);
    }
    usart1_init(115200);
    usart1_rx_irq(true);
    const char *line = "G1 X10\n";
    sim::uart_send(reinterpret_cast<const uint8_t *>(line), 7);
    sim::wait_until(20 * sim::MS);
    char tail[64];
    snprintf(tail, sizeof tail, "| steps=%llu",
             static_cast<unsigned long long>(sim::timer_update_count(Timer::TIM8)));
    return trace::log() + tail;
}

TEST(Determinism, TwoRunsWithTheSameInputsGiveTheSameTrace) {
    const std::string first = busy_run();
    const std::string second = busy_run();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.find("bad-level"), std::string::npos);
    // The run exercised what it should: nested waits, serial bytes, slow ticks.
    EXPECT_NE(first.find("T+"), std::string::npos);
    EXPECT_NE(first.find("r\n"), std::string::npos);
    EXPECT_NE(first.find("H@"), std::string::npos);
}

}  // namespace
