// Step pulses at the edges of the hardware falls, through the timer: periods the
// compare cannot keep, the shortest one it can, direction reversals between blocks
// and ticks held off by masked interrupts. For every case each decided step makes
// one rise, every pulse keeps the drivers' times, and the falls are back in use once
// the periods are long again.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board.h"
#include "planner.h"
#include "sim.h"
#include "step_motor.h"
#include "step_motor_pulse.h"
#include "step_power_up.h"

namespace {

struct Leg {
    uint16_t period;  // the block's cruise period, in counts
    uint16_t dirs;    // its direction bits
};

struct PulseCase {
    const char *name;
    std::vector<Leg> legs;  // blocks in ring order, each of EVENTS events
    unsigned hold_every;    // 0, or every this many ticks the main context masks
    uint16_t hold_counts;   // the interrupts until this many counts past an update
};

void PrintTo(const PulseCase &c, std::ostream *os) { *os << c.name; }

constexpr uint32_t EVENTS = 120;
constexpr sim::Tick CORE_TICKS_PER_COUNT = 9;  // 72 MHz / 8 MHz
constexpr uint16_t ALL_DIRS = 0x0F00;          // the X, Y, Z and E direction bits of a block
constexpr uint16_t HW_MIN = STEP_PERIOD_HW_MIN;

const PulseCase CASES[] = {
    {"cruise below the compare's shortest period", {{1000, 0}, {30, 0}, {1000, 0}}, 0, 0},
    {"cruise one count below it", {{HW_MIN - 1, ALL_DIRS}, {1000, ALL_DIRS}}, 0, 0},
    {"cruise at the shortest period the compare keeps",
     {{HW_MIN, 0}, {HW_MIN, ALL_DIRS}, {HW_MIN, 0}},
     0,
     0},
    {"reversals between short blocks",
     {{HW_MIN + 1, 0}, {HW_MIN + 1, ALL_DIRS}, {30, 0}, {HW_MIN + 1, ALL_DIRS}},
     0,
     0},
    {"ticks held off a little", {{200, 0}, {200, ALL_DIRS}, {1000, 0}}, 7, 6},
    {"ticks held off to just before the compare",
     {{200, 0}, {200, ALL_DIRS}, {1000, 0}},
     3,
     STEP_FALL_DELAY - 2},
    {"ticks held off past their period", {{200, 0}, {60, ALL_DIRS}, {1000, 0}}, 5, 130},
};

class StepPulses : public ::testing::TestWithParam<PulseCase> {
protected:
    static inline unsigned rises[NUM_MOTORS];

    void SetUp() override {
        memset(rises, 0, sizeof rises);
        step_power_up([](Pin, bool level, void *ctx) {
            if (level) rises[uintptr_t(ctx)]++;
        });
        Enable_all_Axis();
    }

    static void queue(const Leg &leg) {
        block_t &b = block_buffer[block_buffer_head];
        memset(static_cast<void *>(&b), 0, sizeof b);
        b.step_event_count = EVENTS;
        b.steps_x = EVENTS;
        b.steps_y = EVENTS / 2;
        b.steps_z = EVENTS / 3;
        b.steps_e = EVENTS / 4;
        b.direction_bits = leg.dirs;
        b.decelerate_after = EVENTS;
        b.initial_rate = b.nominal_rate = b.final_rate = STEP_TIMER_HZ / leg.period;
        b.nominal_timer = b.first_timer = leg.period;
        plan_block_start(block_buffer_head);
        block_buffer_head = next_block_index(block_buffer_head);
    }

    // Every block run and the last tick's steps made, holding the interrupts off as
    // the case says; false if the ring does not drain.
    static bool run(const PulseCase &c) {
        for (unsigned t = 0; t < 100000; t++) {
            if (!Blocks_queued_status() && !Step_pulses_pending()) return true;
            if (c.hold_every != 0 && t % c.hold_every == c.hold_every - 1) {
                const uint32_t mask = irq_mask_from(0);
                // From right after a tick: the next update, then the hold.
                sim::wait_until(sim::now() + sim::timer_update_ticks(Timer::TIM8) +
                                c.hold_counts * CORE_TICKS_PER_COUNT);
                irq_unmask(mask);
            }
            step_ticks::run_one();
        }
        return false;
    }
};

TEST_P(StepPulses, EveryStepRisesOnceWithinTheDriversTimes) {
    const PulseCase &c = GetParam();
    for (const Leg &leg : c.legs) queue(leg);
    ASSERT_TRUE(run(c));
    const unsigned blocks = static_cast<unsigned>(c.legs.size());
    const unsigned expected[NUM_MOTORS] = {
        blocks * EVENTS, blocks * (EVENTS / 2), blocks * (EVENTS / 3), blocks * (EVENTS / 4), 0, 0};
    for (unsigned m = 0; m < NUM_MOTORS; m++) EXPECT_EQ(rises[m], expected[m]) << "motor " << m;
    EXPECT_TRUE(pin_timing.drivers_satisfied())
        << "shortest high " << pin_timing.min_high << ", low " << pin_timing.min_low << ", set-up "
        << pin_timing.min_setup << " core ticks";

    // Long periods again: a block of them, and the compare makes its falls.
    const uint64_t falls = sim::step_fall_count();
    queue({1000, 0});
    ASSERT_TRUE(run(PulseCase{"", {}, 0, 0}));
    EXPECT_GT(sim::step_fall_count(), falls + EVENTS / 2) << "the falls are back on";
    EXPECT_TRUE(pin_timing.drivers_satisfied());
}

INSTANTIATE_TEST_SUITE_P(Edges, StepPulses, ::testing::ValuesIn(CASES), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
