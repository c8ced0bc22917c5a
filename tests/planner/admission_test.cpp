// Move admission: step counts, lengths, speeds, accelerations and junction speeds
// of the block Plan_buffer_line queues.
#include <math.h>

#include <algorithm>
#include <iterator>

#include "planner_fixture.h"

namespace {

struct Field {
    const char *name;
    double actual;
    double expected;
    double tolerance;
};

void expect_fields(const Field *rows, size_t n) {
    for (size_t i = 0; i < n; i++)
        EXPECT_NEAR(rows[i].actual, rows[i].expected, rows[i].tolerance) << rows[i].name;
}

}  // namespace

// Built-in settings, fresh planner, empty ring: Plan_buffer_line(10, 10, 10, 0, 50, 0).
TEST_F(PlannerTest, WorkedExampleBlock) {
    towers(10, 0, 50);
    ASSERT_EQ(queued(), 1u);
    const block_t &b = block_buffer[0];
    const Field rows[] = {
        {"target X", static_cast<double>(position[X_AXIS]), 803, 0},
        {"target Y", static_cast<double>(position[Y_AXIS]), 803, 0},
        {"target Z", static_cast<double>(position[Z_AXIS]), 803, 0},
        {"steps_x", static_cast<double>(b.steps_x), 803, 0},
        {"steps_y", static_cast<double>(b.steps_y), 803, 0},
        {"steps_z", static_cast<double>(b.steps_z), 803, 0},
        {"steps_e", static_cast<double>(b.steps_e), 0, 0},
        {"step_event_count", static_cast<double>(b.step_event_count), 803, 0},
        {"millimeters", b.millimeters, 17.3281, 5e-5},
        {"nominal_speed", b.nominal_speed, 50, 1e-4},
        {"nominal_rate", static_cast<double>(b.nominal_rate), 2318, 0},
        {"steps_per_mm", b.steps_per_mm, 46.3410, 5e-5},
        {"acceleration_st", static_cast<double>(b.acceleration_st), 231705, 0},
        {"acceleration_rate", b.acceleration_rate, 0.0289631, 5e-8},
        {"safe_speed", b.safe_speed, 20, 0},
        {"max_entry_speed", b.max_entry_speed, 20, 0},
        {"entry_speed", b.entry_speed, 20, 0},
        {"exit_speed", b.exit_speed, 20, 0},
        {"v_allowable", max_allowable_speed(-b.acceleration, b.safe_speed, b.millimeters), 416.75,
         5e-3},
        {"nominal_length_flag", static_cast<double>(b.nominal_length_flag), 1, 0},
        {"initial_rate", static_cast<double>(b.initial_rate), 927, 0},
        {"final_rate", static_cast<double>(b.final_rate), 927, 0},
        {"accelerate_until", static_cast<double>(b.accelerate_until), 10, 0},
        {"decelerate_after", static_cast<double>(b.decelerate_after), 794, 0},
        {"nominal_timer", static_cast<double>(b.nominal_timer), 3451, 0},
        {"first_timer", static_cast<double>(b.first_timer), 8629, 0},
        {"direction_bits", static_cast<double>(b.direction_bits), 0, 0},
    };
    expect_fields(rows, std::size(rows));
    EXPECT_FALSE(b.busy);
    EXPECT_EQ(b.tools_chang_flag, 0);
}

// segment_time is 346562 us: the short-segment slowdown (two blocks queued) starts
// exactly when min_segment_time exceeds it.
TEST_F(PlannerTest, WorkedExampleSegmentTimeBoundsTheSlowdown) {
    struct Case {
        uint32_t min_segment_time;
        bool slowed;
    } cases[] = {{346562, false}, {346563, true}};
    for (const Case &c : cases) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        Setting.min_segment_time = c.min_segment_time;
        towers(10, 0, 50);
        towers(20, 0, 50);
        towers(30, 0, 50);  // 803 steps per tower again, with 2 blocks queued
        ASSERT_EQ(newest().step_event_count, 803u);
        if (c.slowed)
            EXPECT_LT(newest().nominal_speed, 50.0f - 1e-4f) << c.min_segment_time;
        else
            EXPECT_NEAR(newest().nominal_speed, 50.0f, 1e-4f) << c.min_segment_time;
    }
}

// min_segment_steps = 8: a move of 8 steps is not queued and its steps join the next.
TEST_F(PlannerTest, ShortMoveIsCarriedIntoTheNext) {
    Plan_buffer_line(0.1f, 0, 0, 0, 50, 0);  // lround(8.026) = 8 steps
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(position[X_AXIS], 0);

    Plan_buffer_line(0.2f, 0, 0, 0, 50, 0);  // 16 steps from the old position
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(newest().steps_x, 16u);
    EXPECT_EQ(position[X_AXIS], 16);

    Plan_buffer_line(0.2f + 0.112f, 0, 0, 0, 50, 0);  // 9 more steps: queued
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(newest().steps_x, 9u);
}

// Extruder-only moves: length |dE| with the flow factor, retract_acceleration, and
// only the extruder's jerk; with a few tower steps the length still comes from E but
// the acceleration is the printing one, capped per axis.
TEST_F(PlannerTest, ExtruderMoves) {
    struct Case {
        const char *what;
        float x, e;
        uint16_t flow;
        uint32_t steps_e;
        float millimeters;
        double acceleration_st;
    } cases[] = {
        {"E only", 0, 1, 100, 95, 1.0f, 3000.0 * 95},
        {"E only, flow 150", 0, 1, 150, 142, 1.5f, 3000.0 * 142 / 1.5},
        {"E with 4 X steps", 0.05f, 1, 100, 95, 1.0f, 76000},  // E axis limit
        // 9.5e6 steps times 1000 % does not fit 32 bits: no wrapped step count.
        {"E only, huge at flow 1000", 0, 100000, 1000, 95000000, 1.0e6f, 3000.0 * 95},
    };
    for (const Case &c : cases) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        for (float &s : previous_speed) s = 0;
        Setting.extrude_multiply = c.flow;
        Plan_buffer_line(c.x, 0, 0, c.e, 10, 0);
        ASSERT_EQ(queued(), 1u) << c.what;
        const block_t &b = newest();
        EXPECT_EQ(b.steps_e, c.steps_e) << c.what;
        EXPECT_FLOAT_EQ(b.millimeters, c.millimeters) << c.what;
        EXPECT_NEAR(b.acceleration_st, c.acceleration_st, 1.0) << c.what;
        EXPECT_EQ(b.safe_speed, Setting.max_e_jerk) << c.what;  // 10 mm/s on E > 5
    }
}

// After an X move, an extruder-only move brings X to rest: X's jerk constrains it too.
TEST_F(PlannerTest, ExtruderMoveAfterTowerMoveHonoursTheStoppingAxis) {
    Setting.max_x_jerk = 3;
    Plan_buffer_line(5, 0, 0, 0, 50, 0);
    Plan_buffer_line(5, 0, 0, 1, 10, 0);
    EXPECT_EQ(newest().safe_speed, 3.0f);
}

// The per-axis acceleration limits apply in the order X, Y, E, Z, each to what the one
// before left, and a limit that applies replaces the acceleration. Two axes move, the
// later one in that order twice as far; the earlier one's limit is the lower and, once
// it applies, the later one's test no longer passes. In the other order the later
// axis' limit would apply first and the earlier one's test would not pass.
TEST_F(PlannerTest, AxisAccelerationLimitsApplyInTheOrderXYEZ) {
    struct Case {
        const char *what;
        Axis_Enum earlier, later;
    } cases[] = {
        {"X, Y", X_AXIS, Y_AXIS}, {"X, E", X_AXIS, E_AXIS}, {"X, Z", X_AXIS, Z_AXIS},
        {"Y, E", Y_AXIS, E_AXIS}, {"Y, Z", Y_AXIS, Z_AXIS}, {"E, Z", E_AXIS, Z_AXIS},
    };
    constexpr uint32_t EARLIER_LIMIT = 20000, LATER_LIMIT = 30000;  // steps/s^2
    uint32_t built_in[4];
    std::copy(std::begin(Setting.axis_steps_per_sqr_second),
              std::end(Setting.axis_steps_per_sqr_second), built_in);
    for (const Case &c : cases) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        for (float &s : previous_speed) s = 0;
        std::copy(std::begin(built_in), std::end(built_in), Setting.axis_steps_per_sqr_second);
        Setting.axis_steps_per_sqr_second[c.earlier] = EARLIER_LIMIT;
        Setting.axis_steps_per_sqr_second[c.later] = LATER_LIMIT;
        float target[4] = {0, 0, 0, 0};
        target[c.earlier] = 5;
        target[c.later] = 10;
        Plan_buffer_line(target[X_AXIS], target[Y_AXIS], target[Z_AXIS], target[E_AXIS], 50, 0);
        ASSERT_EQ(queued(), 1u) << c.what;
        EXPECT_EQ(newest().acceleration_st, EARLIER_LIMIT) << c.what;
    }
}

// Slowdown of short segments only with 2..31 blocks queued; direction-change
// allowance only with 2 or more.
TEST_F(PlannerTest, QueuedCountGatesSlowdown) {
    const unsigned counts[] = {0, 1, 2, 31, 32, 40};
    for (unsigned n : counts) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        float h = 0;
        for (unsigned i = 0; i < n; i++) towers(h += 0.25f, 0, 50);
        towers(h += 0.25f, 0, 50);  // 20 steps per tower, about 8.6 ms at 50 mm/s
        ASSERT_EQ(queued(), n + 1);
        const bool slowed = n >= 2 && n <= 31;
        if (slowed)
            EXPECT_LT(newest().nominal_speed, 45.0f) << n << " queued";
        else
            EXPECT_NEAR(newest().nominal_speed, 50.0f, 1e-3f) << n << " queued";
    }
}

TEST_F(PlannerTest, QueuedCountGatesDirectionAllowance) {
    struct Case {
        unsigned before;
        float max_entry_speed;  // collinear 5 mm moves at 50 mm/s
    } cases[] = {{0, 20}, {1, 20}, {2, 50}};
    for (const Case &c : cases) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        float h = 0;
        for (unsigned i = 0; i < c.before; i++) towers(h += 5, 0, 50);
        towers(h += 5, 0, 50);
        EXPECT_NEAR(newest().max_entry_speed, c.max_entry_speed, 1e-3f) << c.before;
    }
}

// The junction of collinear moves is entered at the previous cruise speed; a
// reversal at the reversing axis's jerk.
TEST_F(PlannerTest, JunctionSpeeds) {
    Setting.max_x_jerk = 12;  // below max_jerk: the limit is this axis's own
    struct Case {
        const char *what;
        float third_target;
        float max_entry_speed;
    } cases[] = {{"collinear", 15, 50}, {"reversal", 5, 12}};
    for (const Case &c : cases) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        for (float &s : previous_speed) s = 0;
        previous_nominal_speed = 0;
        Plan_buffer_line(5, 0, 0, 0, 50, 0);
        Plan_buffer_line(10, 0, 0, 0, 50, 0);
        const float previous_cruise = newest().nominal_speed;
        Plan_buffer_line(c.third_target, 0, 0, 0, 50, 0);
        EXPECT_NEAR(newest().max_entry_speed, c.max_entry_speed, 1e-3f) << c.what;
        if (c.max_entry_speed == 50) {
            EXPECT_NEAR(newest().max_entry_speed, previous_cruise, 1e-3f);
        }
    }
}

// The override scales inverse_second before the per-axis limit (max 400 mm/s).
TEST_F(PlannerTest, PercentageScalesBeforeTheAxisLimit) {
    struct Case {
        int32_t percent;
        float x, feed;
        float nominal_speed;
    } cases[] = {
        {100, 10, 50, 50},
        {50, 10, 50, 25},  // worked-example length on X alone
        {100, 10, 600, 400},
        {50, 10, 600, 300},  // limited at 100 %, not at 50 %
    };
    for (const Case &c : cases) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        percentage = c.percent;
        Plan_buffer_line(c.x, 0, 0, 0, c.feed, 0);
        EXPECT_NEAR(newest().nominal_speed, c.nominal_speed, 1e-3f)
            << c.percent << "% of " << c.feed;
    }
    // The worked example at 50 %: the rate halves with the speed.
    Block_clean();
    for (int32_t &p : position) p = 0;
    percentage = 50;
    towers(10, 0, 50);
    EXPECT_EQ(newest().nominal_rate, 2318u / 2);
}

// Direction bits 8..11 for X, Y, Z, E moving towards smaller coordinates.
TEST_F(PlannerTest, DirectionBits) {
    Plan_buffer_line(10, 10, 10, 10, 50, 0);
    Plan_buffer_line(5, 10, 12, 9, 50, 0);  // X and E back, Z up, Y still
    EXPECT_EQ(newest().direction_bits, block_direction_bit(X_AXIS) | block_direction_bit(E_AXIS));
}
