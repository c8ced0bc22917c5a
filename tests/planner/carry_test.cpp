// Moves too short to queue: carried into the next move along a straight path,
// queued as a block of their own when the next move turns away from them.
#include <math.h>

#include <vector>

#include "planner_fixture.h"
#include "planner_home.h"
#include "sim.h"

namespace {

struct Steps {
    int32_t x, y, z, e;
};

// Plan_buffer_line to a step position (carriage steps, raw extruder steps).
void to_steps(Steps s, float feed = 50) {
    const float *spm = Setting.steps_per_mm;
    Plan_buffer_line(s.x / spm[X_AXIS], s.y / spm[Y_AXIS], s.z / spm[Z_AXIS], s.e / spm[E_AXIS],
                     feed, 0);
}

// Signed steps of a queued block (direction bits applied).
Steps steps_of(const block_t &b) {
    auto sign = [&b](Axis_Enum axis, uint32_t n) {
        return (b.direction_bits & block_direction_bit(axis)) ? -static_cast<int32_t>(n)
                                                              : static_cast<int32_t>(n);
    };
    return {sign(X_AXIS, b.steps_x), sign(Y_AXIS, b.steps_y), sign(Z_AXIS, b.steps_z),
            sign(E_AXIS, b.steps_e)};
}

bool operator==(Steps a, Steps b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.e == b.e; }

std::ostream &operator<<(std::ostream &out, Steps s) {
    return out << "(" << s.x << ", " << s.y << ", " << s.z << ", " << s.e << ")";
}

class CarryTest : public PlannerTest {
protected:
    // Motion blocks from the tail on, as signed steps.
    static std::vector<Steps> queued_steps() {
        std::vector<Steps> out;
        for (uint8_t i = block_buffer_tail; i != block_buffer_head; i = next_block_index(i))
            if (!block_buffer[i].tools_chang_flag) out.push_back(steps_of(block_buffer[i]));
        return out;
    }
    // A step tick that drains the ring whenever the producer waits.
    static void drain(void *) {
        while (Blocks_queued_status()) Discard_current_block();
    }
};

// From the origin, a move of 8 or fewer steps on every motor is carried, then the
// next move either takes its steps along (one block from the origin) or, when it
// turns away by more than sqrt(5) steps, finds them queued first (the rest of the
// way, if short, is carried in turn and queued here by plan_flush_carried).
TEST_F(CarryTest, NextMoveMergesOrQueuesTheCarriedPiece) {
    struct Case {
        const char *what;
        Steps carried, next;
        std::vector<Steps> blocks;
    } cases[] = {
        {"straight on", {8, 0, 0, 0}, {16, 0, 0, 0}, {{16, 0, 0, 0}}},
        {"straight on, four motors", {8, 6, -4, 5}, {24, 18, -12, 15}, {{24, 18, -12, 15}}},
        {"corner", {8, 0, 0, 0}, {8, 16, 0, 0}, {{8, 0, 0, 0}, {0, 16, 0, 0}}},
        {"reversal", {8, 0, 0, 0}, {-8, 0, 0, 0}, {{8, 0, 0, 0}, {-16, 0, 0, 0}}},
        {"reversal of a jitter within sqrt(5) steps",
         {2, 1, 0, 0},
         {-16, 0, 0, 0},
         {{-16, 0, 0, 0}}},
        {"reversal of a jitter beyond it",
         {2, 1, 1, 0},
         {-16, 0, 0, 0},
         {{2, 1, 1, 0}, {-18, -1, -1, 0}}},
        {"sqrt(5) off the line", {8, 1, 2, 0}, {16, 0, 0, 0}, {{16, 0, 0, 0}}},
        {"sqrt(6) off the line", {8, 2, 1, 1}, {16, 0, 0, 0}, {{8, 2, 1, 1}, {8, -2, -1, -1}}},
        // The merged path would pass the carried point and turn back to it.
        {"beyond the next target", {8, 8, 0, 0}, {9, 3, 0, 0}, {{8, 8, 0, 0}, {1, -5, 0, 0}}},
        // A short printed spur, then a retraction: its extrusion is not lost in it.
        {"spur, then retraction", {6, 0, 0, 3}, {6, 0, 0, -95}, {{6, 0, 0, 3}, {0, 0, 0, -98}}},
        {"spur, then travel", {5, 5, 0, 2}, {5, 200, 0, 2}, {{5, 5, 0, 2}, {0, 195, 0, 0}}},
    };
    for (const Case &c : cases) {
        Block_clean();
        plan_init();  // fresh: position at the carriage heights of `delta` (zero)
        to_steps(c.carried);
        ASSERT_EQ(queued(), 0u) << c.what;
        to_steps(c.next);
        plan_flush_carried();  // what is left after a queued piece may be short too
        EXPECT_EQ(queued_steps(), c.blocks) << c.what;
        EXPECT_EQ(position[X_AXIS], c.next.x) << c.what;
        EXPECT_EQ(position[Y_AXIS], c.next.y) << c.what;
        EXPECT_EQ(position[E_AXIS], c.next.e) << c.what;
    }
}

// The block of a carried piece is that move's own: coordinates, feed, extruder
// and SD job position of when it was given; its length is the carriage travel.
TEST_F(CarryTest, CarriedPieceIsQueuedWithItsOwnMove) {
    const float *spm = Setting.steps_per_mm;
    sd_line_num = 7, fptr_buf = 512, sd_byte = 600;
    Plan_buffer_line(6 / spm[X_AXIS], 0, 0, 2 / spm[E_AXIS], 20, 1);  // 6 X, 2 E steps
    sd_line_num = 8, fptr_buf = 1024, sd_byte = 640;
    to_steps({6, 50, 0, 2}, 60);
    ASSERT_EQ(queued(), 2u);
    const block_t &piece = tail_block();
    EXPECT_EQ(piece.point_x, 6 / spm[X_AXIS]);
    EXPECT_EQ(piece.point_e, 2 / spm[E_AXIS]);
    EXPECT_EQ(piece.active_extruder, 1);
    EXPECT_EQ(piece.line_num, 7u);
    EXPECT_EQ(piece.sd_block, 512u);
    EXPECT_EQ(piece.sd_byte, 600u);
    EXPECT_EQ(piece.step_event_count, 6u);
    EXPECT_FLOAT_EQ(piece.millimeters, 6 / spm[X_AXIS]);
    EXPECT_NEAR(piece.nominal_speed, 20.0f, 1e-4f);
    EXPECT_EQ(newest().line_num, 8u);
    EXPECT_NEAR(newest().nominal_speed, 60.0f, 1e-3f);
}

// A straight line cut into pieces of a fraction of a step gives the blocks of the
// plain rule (queue when a motor is more than 8 steps from the last queued
// point): four motors at slightly different rates pass through up to 32
// distinct step points before one motor reaches 9 steps.
TEST_F(CarryTest, StraightLineInTinyPiecesGivesThePlainBlocks) {
    const float *spm = Setting.steps_per_mm;
    const float rate[4] = {1.0f, 0.99f, 0.98f, 0.97f};  // steps per unit of t
    int32_t last[4] = {0, 0, 0, 0};
    std::vector<Steps> expected;
    for (int k = 1; k <= 20000; k++) {
        const float t = k * 0.002f;
        float point[4];
        int32_t target[4];
        for (unsigned i = 0; i < 4; i++) {
            point[i] = rate[i] * t / spm[i];
            target[i] = static_cast<int32_t>(lround(point[i] * spm[i]));
        }
        Plan_buffer_line(point[0], point[1], point[2], point[3], 50, 0);
        int32_t most = 0;
        for (unsigned i = 0; i < 4; i++) most = std::max(most, std::abs(target[i] - last[i]));
        if (most > static_cast<int32_t>(Setting.min_segment_steps)) {
            expected.push_back({target[0] - last[0], target[1] - last[1], target[2] - last[2],
                                target[3] - last[3]});
            for (unsigned i = 0; i < 4; i++) last[i] = target[i];
        }
        if (queued() > 50) {  // keep the ring from filling
            Discard_current_block();
            expected.erase(expected.begin());
        }
    }
    ASSERT_GT(expected.size(), 3u);
    EXPECT_EQ(queued_steps(), expected);
}

// A corner of tiny pieces: after 4 X steps, single Y steps. Each new point lies
// on the way of the one after it, but the vertex falls more than sqrt(5) steps
// off the chord from the origin once the pieces have climbed 3 steps: the two
// steps before are queued with it, and the corner is not cut bit by bit.
TEST_F(CarryTest, SlowCornerKeepsItsVertex) {
    to_steps({4, 0, 0, 0});
    for (int32_t y = 1; y <= 12; y++) to_steps({4, y, 0, 0});
    EXPECT_EQ(queued_steps(), (std::vector<Steps>{{4, 2, 0, 0}, {0, 9, 0, 0}}));
    EXPECT_EQ(position[Y_AXIS], 11);  // the step to 12 is carried
}

// Nothing follows: the piece stays carried. A waiting command (Queue_wait) queues
// it before it waits; a mixing change queues it before its own block.
TEST_F(CarryTest, WaitAndMixingChangeQueueTheCarriedPieceFirst) {
    to_steps({5, 0, 0, 7});
    EXPECT_EQ(queued(), 0u);

    sim::set_wait_hook(drain, nullptr);
    Queue_wait();
    sim::set_wait_hook(nullptr, nullptr);
    EXPECT_EQ(position[X_AXIS], 5);
    EXPECT_EQ(position[E_AXIS], 7);
    EXPECT_EQ(steps_of(block_buffer[0]), (Steps{5, 0, 0, 7}));  // released, slot kept

    Block_clean();
    to_steps({10, 0, 0, 14});
    const uint8_t rates[3] = {10, 20, 70};
    Plan_buffer_mix(rates);
    to_steps({20, 0, 0, 28});
    ASSERT_EQ(queued(), 3u);
    EXPECT_EQ(block_buffer[0].tools_chang_flag, 0);
    EXPECT_EQ(steps_of(block_buffer[0]), (Steps{5, 0, 0, 7}));
    EXPECT_EQ(block_buffer[1].tools_chang_flag, 1);
    EXPECT_EQ(steps_of(block_buffer[2]), (Steps{10, 0, 0, 14}));
}

// A reset of the position forgets the carried piece: its steps were counted from
// the old position. G92 and homing queue it first (Queue_wait) and then reset;
// the resets forget it themselves, so that a reset landing on the same step
// position does not queue the old piece after it.
TEST_F(CarryTest, PositionResetForgetsTheCarriedPiece) {
    struct Case {
        const char *what;
        void (*reset)();
    } cases[] = {
        {"plan_init", [] { plan_init(); }},
        {"G92 E0", [] { Single_axis_reset_coordinate(0, E_AXIS); }},
        {"G92", [] { All_axis_reset_coordinate(); }},
    };
    for (const Case &c : cases) {
        Block_clean();
        for (int32_t &p : position) p = 0;
        to_steps({100, 0, 0, 0});
        to_steps({106, 0, 0, 5});  // carried: 6 X, 5 E steps
        c.reset();
        for (int32_t &p : position) p = 0;  // back where the carried piece started
        position[X_AXIS] = 100;
        const uint8_t head = block_buffer_head;
        to_steps({100, 20, 0, 0});
        EXPECT_EQ(block_buffer_head, next_block_index(head)) << c.what;
        EXPECT_EQ(steps_of(newest()), (Steps{0, 20, 0, 0})) << c.what;
    }
}

// A reset behind the planner's back (the position written directly, as the
// homing engine does) forgets it too: the piece is never run from elsewhere.
TEST_F(CarryTest, PositionMovedUnderTheCarriedPieceForgetsIt) {
    to_steps({100, 0, 0, 0});
    to_steps({106, 0, 0, 5});
    position[X_AXIS] = 300;
    to_steps({300, 20, 0, 0});
    ASSERT_EQ(queued(), 2u);
    EXPECT_EQ(steps_of(newest()), (Steps{0, 20, 0, 0}));
}

}  // namespace
