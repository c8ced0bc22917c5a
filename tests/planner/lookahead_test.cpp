// Look-ahead passes and the trapezoid profile.
#include <math.h>
#include <string.h>

#include <random>

#include "planner_fixture.h"

namespace {

// The worked-example block, queued alone.
const block_t &worked_block() {
    Plan_buffer_line(10, 10, 10, 0, 50, 0);
    return block_buffer[0];
}

struct Profile {
    uint32_t accelerate_until, decelerate_after, initial_rate, final_rate;
    uint16_t nominal_timer, first_timer;
    bool operator==(const Profile &o) const {
        return accelerate_until == o.accelerate_until && decelerate_after == o.decelerate_after &&
               initial_rate == o.initial_rate && final_rate == o.final_rate &&
               nominal_timer == o.nominal_timer && first_timer == o.first_timer;
    }
};

Profile profile_of(const block_t &b) {
    return {b.accelerate_until, b.decelerate_after, b.initial_rate,
            b.final_rate,       b.nominal_timer,    b.first_timer};
}

}  // namespace

TEST_F(PlannerTest, TrapezoidShapes) {
    block_t b = worked_block();  // a copy outside the ring
    const uint32_t worked_nominal = b.nominal_rate;
    struct Case {
        const char *what;
        float entry, exit;
        uint32_t acceleration_st;
        uint32_t accelerate_until, decelerate_after;
        uint32_t nominal_rate = 0;  // 0: the worked example's
    } cases[] = {
        {"worked example", 20, 20, 231705, 10, 794},
        {"cruise throughout", 50, 50, 231705, 0, 803},
        {"no acceleration: no ramp", 20, 20, 0, 0, 803},
        // Too little acceleration to reach cruise: the ramps meet in the middle.
        {"never reaches cruise", 20, 20, 2000, 402, 402},
        {"ramps meet, clamped at the end", 20, 49, 2000, 803, 803},
        // Ramps of more than 2^31 steps each (saturated): their sum exceeds 32 bits,
        // and the block still never reaches cruise.
        {"ramps far beyond the block", 20, 20, 1, 402, 402, PLANNER_RATE_FASTEST},
    };
    for (const Case &c : cases) {
        b.acceleration_st = c.acceleration_st;
        b.nominal_rate = c.nominal_rate != 0 ? c.nominal_rate : worked_nominal;
        calculate_trapezoid_for_block(&b, c.entry, c.exit);
        EXPECT_EQ(b.accelerate_until, c.accelerate_until) << c.what;
        EXPECT_EQ(b.decelerate_after, c.decelerate_after) << c.what;
        EXPECT_EQ(b.entry_speed, c.entry) << c.what;
        EXPECT_EQ(b.exit_speed, c.exit) << c.what;
    }
}

// Rates below 123 steps/s would need periods above 65535: they run at 123 steps/s
// (period 65040) instead of at a wrapped period that steps far too fast.
TEST_F(PlannerTest, SlowRatesKeepAPeriodThatFits) {
    block_t b = worked_block();
    calculate_trapezoid_for_block(&b, 0, 0);  // start and end at rest
    EXPECT_EQ(b.initial_rate, STEP_RATE_SLOWEST);
    EXPECT_EQ(b.final_rate, STEP_RATE_SLOWEST);
    EXPECT_EQ(b.first_timer, 65040);

    Block_clean();
    for (int32_t &p : position) p = 0;
    Setting.min_travel_feedrate = 0;
    Plan_buffer_line(0, 0, 10, 0, 1.0f, 0);  // Z alone at 1 mm/s: 80 steps/s
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(newest().nominal_rate, STEP_RATE_SLOWEST);
    EXPECT_EQ(newest().nominal_timer, 65040);
    EXPECT_EQ(newest().first_timer, 65040);
}

// Unchecked settings can ask for step rates the tick could never keep up with;
// such a move runs at the fastest rate the tick sustains instead of occupying
// the processor with a step interrupt every microsecond.
TEST_F(PlannerTest, StepRatesStopAtWhatTheTickSustains) {
    Setting.steps_per_mm[Z_AXIS] = 20000.0f;  // as an unchecked M92 Z20000 would set
    Plan_buffer_line(0, 0, 10, 0, 400.0f, 0);
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(newest().nominal_rate, PLANNER_RATE_FASTEST);
    EXPECT_GE(newest().nominal_timer, 80);  // at least 10 us between step ticks
    EXPECT_LE(newest().initial_rate, PLANNER_RATE_FASTEST);

    // The built-in machine at its fastest stays below the limit.
    Get_Printer_Base_Setting();
    Block_clean();
    for (int32_t &p : position) p = 0;
    Plan_buffer_line(0, 0, 0, 100, 1000.0f, 0);  // extruder alone at its maximum feed
    EXPECT_LT(newest().nominal_rate, PLANNER_RATE_FASTEST);
}

// Step positions of opposite signs near the ends of the 32-bit range (M92 accepts
// steps_per_mm in the billions): the distance is that of the true difference of the
// positions, not of a wrapped 32-bit one. Here the extruder's, at a flow of 10 %,
// which makes a block of a tenth of the difference's steps.
TEST_F(PlannerTest, DistanceOfStepPositionsFarApart) {
    Setting.steps_per_mm[E_AXIS] = 2.0e9f;
    Setting.extrude_multiply = 10;
    for (int32_t &p : position) p = 0;
    position[E_AXIS] = -2000000000;  // -1 mm
    Plan_buffer_line(0, 0, 0, 1.0f, 50, 0);
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(newest().steps_e, 400000000u);
    EXPECT_FLOAT_EQ(newest().millimeters, 0.2f);  // 2 mm of filament at 10 %
}

// A move of more step ticks than the step tick's signed 32-bit error terms hold is
// not queued, and the planner's position stays: the next move within reach is
// planned from where the machine is.
TEST_F(PlannerTest, MoveTooLongToStepIsNotQueued) {
    Setting.steps_per_mm[E_AXIS] = 1.0f;
    for (int32_t &p : position) p = 0;
    position[E_AXIS] = (1 << 30) + 100;
    Plan_buffer_line(0, 0, 0, -1073741824.0f, 50, 0);  // -2^30: 2^31 + 100 steps
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(position[E_AXIS], (1 << 30) + 100);
    Plan_buffer_line(0, 0, 0, 1073741824.0f, 50, 0);  // 2^30: 100 steps back
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(newest().steps_e, 100u);
    EXPECT_EQ(newest().step_event_count, 100u);
}

// A feed rate of 0 with both floors at 0, a feed rate that is not a number or
// infinite, or an override of 0 % or less, still queues a move with finite,
// positive speeds and valid periods.
TEST_F(PlannerTest, BadFeedRatesAreNeitherLostNorDividedBy) {
    Setting.min_travel_feedrate = 0;
    Setting.min_feedrate = 0;
    struct Case {
        float feed;
        int32_t percent;
    } cases[] = {{0, 100}, {-5, 100}, {NAN, 100}, {INFINITY, 100}, {50, 0}, {50, -20}};
    float h = 0;
    for (const Case &c : cases) {
        percentage = c.percent;
        towers(h += 1, 0, c.feed);
        ASSERT_GT(queued(), 0u);
        const block_t &b = newest();
        EXPECT_GT(b.nominal_speed, 0.0f) << c.feed << " at " << c.percent << "%";
        EXPECT_TRUE(isfinite(b.nominal_speed));
        EXPECT_TRUE(isfinite(b.entry_speed));
        EXPECT_LE(b.nominal_speed, 2 * Setting.max_feedrate[X_AXIS]);
        EXPECT_GE(b.nominal_rate, STEP_RATE_SLOWEST);
        EXPECT_GT(b.nominal_timer, 0);
        EXPECT_GT(b.first_timer, 0);
    }
    EXPECT_EQ(queued(), std::size(cases));
}

// A block the step tick has started keeps its profile; only its speeds are stored.
TEST_F(PlannerTest, BusyBlockKeepsItsProfile) {
    block_t &b = block_buffer[0];
    worked_block();
    const Profile started = profile_of(b);
    b.busy = true;
    calculate_trapezoid_for_block(&b, 35, 5);
    EXPECT_TRUE(profile_of(b) == started);
    EXPECT_EQ(b.entry_speed, 35.0f);
    EXPECT_EQ(b.exit_speed, 5.0f);

    b.busy = false;  // the same call on an idle block does change it
    calculate_trapezoid_for_block(&b, 35, 5);
    EXPECT_FALSE(profile_of(b) == started);
}

// The look-ahead after an append re-plans a busy tail: its exit speed follows the
// new successor, its profile does not.
TEST_F(PlannerTest, BusyTailIsReplannedWithoutTouchingItsProfile) {
    Setting.acceleration = 100;
    Plan_buffer_line(10, 0, 0, 0, 50, 0);
    Plan_buffer_line(10.15f, 0, 0, 0, 50, 0);  // short: 12 steps
    block_t &tail = tail_block();
    tail.busy = true;
    const Profile started = profile_of(tail);
    const float old_exit = tail.exit_speed;
    Plan_buffer_line(5, 0, 0, 0, 5, 0);  // slow reversal: the short block must slow
    EXPECT_LT(tail.exit_speed, old_exit);
    EXPECT_TRUE(profile_of(tail) == started);
}

// With two blocks queued the reverse pass has no block to revisit.
TEST_F(PlannerTest, ReversePassWithTwoBlocksChangesNothing) {
    towers(10, 0, 50);
    towers(12, 0, 5);
    block_buffer[0].entry_speed = 1;  // would be raised if the tail were revisited
    block_buffer[1].entry_speed = 1;  // would be raised if the newest were revisited
    unsigned char before[sizeof block_buffer];
    memcpy(before, static_cast<const void *>(block_buffer), sizeof before);
    planner_reverse_pass();
    EXPECT_EQ(memcmp(before, static_cast<const void *>(block_buffer), sizeof before), 0);
}

// A mixing-change block between two moves leaves their junction as it would be
// without it, although its slot holds zero speeds (after Block_clean).
TEST_F(PlannerTest, MixingChangeDoesNotSlowItsNeighbours) {
    float junction_without_mix = 0;
    for (bool with_mix : {false, true}) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        for (float &s : previous_speed) s = 0;
        previous_nominal_speed = 0;
        towers(5, 0, 50);
        towers(10, 0, 50);
        const uint8_t mix[3] = {10, 80, 10};
        if (with_mix) Plan_buffer_mix(mix);
        towers(15, 0, 50);
        towers(20, 0, 50);
        const block_t &before_change = block_buffer[1];
        const block_t &after_change = block_buffer[with_mix ? 3 : 2];
        EXPECT_EQ(before_change.exit_speed, after_change.entry_speed);
        if (!with_mix) {
            junction_without_mix = before_change.exit_speed;
            continue;
        }
        EXPECT_EQ(before_change.exit_speed, junction_without_mix);
        const block_t &change = block_buffer[2];
        EXPECT_EQ(change.tools_chang_flag, 1);
        EXPECT_EQ(memcmp(change.mix_rate, mix, sizeof mix), 0);
        EXPECT_EQ(change.entry_speed, 0.0f);  // its stale fields are left alone
        EXPECT_EQ(change.exit_speed, 0.0f);
    }
    EXPECT_GT(junction_without_mix, 20.0f);  // collinear: faster than safe_speed
}

// Long random sequences (short and long moves, reversals, slow and fast feeds,
// extrusion, mixing changes, a consumer starting and releasing blocks at random):
// after every append the queue is consistent.
TEST_F(PlannerTest, InvariantsHoldOnRandomSequences) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    float pos[4] = {400, 400, 400, 0};
    unsigned appended = 0;
    for (int n = 0; n < 20000; n++) {
        const float r = unit(rng);
        if (r < 0.03f) {
            const uint8_t mix[3] = {50, 30, 20};
            Plan_buffer_mix(mix);
        } else {
            const float length = r < 0.6f ? 0.05f + unit(rng) * 0.5f : unit(rng) * 20.0f;
            for (unsigned i = 0; i < 3; i++) {
                const float step = (unit(rng) * 2 - 1) * length;
                if (pos[i] + step > 300 && pos[i] + step < 500) pos[i] += step;
            }
            if (unit(rng) < 0.5f) pos[E_AXIS] += (unit(rng) - 0.2f) * length;
            const float feed = unit(rng) < 0.1f ? unit(rng) * 5 : 5 + unit(rng) * 300;
            Plan_buffer_line(pos[0], pos[1], pos[2], pos[3], feed, 0);
            appended++;
        }
        // The consumer: release a few blocks now and then (never all of them).
        unsigned release = queued() > 40      ? 8u
                           : unit(rng) < 0.3f ? static_cast<unsigned>(unit(rng) * 4)
                                              : 0u;
        while (release-- && queued() > 1) Discard_current_block();
        if (unit(rng) < 0.5f) tail_block().busy = true;  // the step tick started it

        // Motion blocks from tail to head.
        const block_t *moves[BLOCK_BUFFER_SIZE];
        unsigned count = 0;
        for (uint8_t i = block_buffer_tail; i != block_buffer_head; i = next_block_index(i))
            if (!block_buffer[i].tools_chang_flag) moves[count++] = &block_buffer[i];
        for (unsigned k = 0; k < count; k++) {
            const block_t &b = *moves[k];
            ASSERT_LE(b.entry_speed, b.max_entry_speed) << "step " << n;
            ASSERT_LE(b.accelerate_until, b.decelerate_after) << "step " << n;
            ASSERT_LE(b.decelerate_after, b.step_event_count) << "step " << n;
            ASSERT_GE(b.initial_rate, STEP_RATE_SLOWEST);
            ASSERT_GE(b.final_rate, STEP_RATE_SLOWEST);
            ASSERT_GE(b.nominal_rate, STEP_RATE_SLOWEST);
            const bool newest_move = k + 1 == count;
            const float exit = newest_move ? b.safe_speed : moves[k + 1]->entry_speed;
            ASSERT_EQ(b.exit_speed, exit) << "step " << n << " block " << k;
            // Every block but the oldest (the step tick may be executing it, so the
            // passes leave it alone) can slow to its exit speed within its length.
            if (k == 0) continue;
            const float reachable = max_allowable_speed(-b.acceleration, exit, b.millimeters);
            ASSERT_LE(b.entry_speed, reachable * (1 + 1e-5f) + 1e-5f)
                << "step " << n << " block " << k << " of " << count << ": max_entry "
                << b.max_entry_speed << ", safe " << b.safe_speed << ", nominal_length_flag "
                << int(b.nominal_length_flag) << ", exit " << exit;
        }
    }
    EXPECT_GT(appended, 15000u);
}
