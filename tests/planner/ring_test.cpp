// The block ring: indices, resets, the queue test and wait, the consumer hand-over,
// and the producer waiting for space while the step timer releases blocks.
#include <math.h>
#include <string.h>

#include "Command_delta.h"
#include "board.h"
#include "irq_priority.h"
#include "planner_fixture.h"
#include "sim.h"

TEST(PlannerRing, IndicesWrap) {
    EXPECT_EQ(next_block_index(0), 1);
    EXPECT_EQ(next_block_index(62), 63);
    EXPECT_EQ(next_block_index(63), 0);
    EXPECT_EQ(prev_block_index(0), 63);
    EXPECT_EQ(prev_block_index(1), 0);
}

TEST_F(PlannerTest, ConsumerHandOver) {
    EXPECT_EQ(Get_current_block(), nullptr);
    Discard_current_block();  // empty ring: nothing moves
    EXPECT_EQ(block_buffer_tail, 0);
    EXPECT_FALSE(Blocks_queued_status());

    const sim::Tick start = sim::now();
    Queue_wait();  // empty ring: returns at once
    EXPECT_EQ(sim::now(), start);

    towers(10, 0, 50);
    towers(20, 0, 50);
    EXPECT_TRUE(Blocks_queued_status());
    EXPECT_EQ(Get_current_block(), &block_buffer[0]);
    Discard_current_block();
    EXPECT_EQ(Get_current_block(), &block_buffer[1]);
    Discard_current_block();
    EXPECT_EQ(Get_current_block(), nullptr);
    EXPECT_FALSE(Blocks_queued_status());
}

TEST_F(PlannerTest, BlockCleanZeroesEveryBlock) {
    memset(static_cast<void *>(block_buffer), 0xA5, sizeof block_buffer);
    block_buffer_head = 17;
    block_buffer_tail = 9;
    Current_Block = &block_buffer[9];
    Block_clean();
    Current_Block_Clean();
    static const unsigned char zero[sizeof block_buffer] = {};
    EXPECT_EQ(sizeof block_buffer, 8704u);
    EXPECT_EQ(memcmp(static_cast<const void *>(block_buffer), zero, sizeof zero), 0);
    EXPECT_EQ(block_buffer_head, 0);
    EXPECT_EQ(block_buffer_tail, 0);
    EXPECT_EQ(Current_Block, nullptr);
}

// A slot reused for a mixing change keeps its move fields; a move reusing a slot
// whose mixing change was never applied is a move again.
TEST_F(PlannerTest, SlotReuse) {
    towers(10, 0, 50);
    const block_t move = block_buffer[0];
    block_buffer_head = block_buffer_tail = 0;  // abandon it, as a reset does
    const uint8_t mix[3] = {5, 90, 5};
    Plan_buffer_mix(mix);
    EXPECT_EQ(block_buffer[0].tools_chang_flag, 1);
    EXPECT_EQ(block_buffer[0].steps_x, move.steps_x);
    EXPECT_EQ(block_buffer[0].nominal_rate, move.nominal_rate);
    EXPECT_EQ(block_buffer_head, 1);

    block_buffer_head = block_buffer_tail = 0;
    towers(20, 0, 50);
    EXPECT_EQ(block_buffer[0].tools_chang_flag, 0);
}

namespace {

unsigned released;
unsigned most_queued;

// Stand-in step tick: releases the tail block at every update of TIM8.
void release_one() {
    timer_clear_update(Timer::TIM8);
    const unsigned n = static_cast<uint8_t>(block_buffer_head - block_buffer_tail) % 64u;
    if (n > most_queued) most_queued = n;
    if (n) released++;
    Discard_current_block();
}

void start_step_timer() {
    sim::irq_set_handler(Irq::TIM8_UP, release_one);
    timer_time_base(Timer::TIM8, STEP_TIMER_PRESCALER, STEP_IDLE_PERIOD);
    timer_update_irq(Timer::TIM8, true);
    nvic_set_priority(Irq::TIM8_UP, IRQ_STEP_TICK.preempt, IRQ_STEP_TICK.sub);
    nvic_enable(Irq::TIM8_UP);
    timer_start(Timer::TIM8);
}

}  // namespace

// 63 blocks fill the ring; the 64th append waits until the step tick releases one.
TEST_F(PlannerTest, FullRingBlocksTheProducerUntilTheConsumerReleases) {
    float h = 0;
    for (int i = 0; i < 63; i++) towers(h += 1, 0, 50);
    EXPECT_EQ(queued(), 63u);
    EXPECT_EQ(block_buffer_tail, 0);
    EXPECT_EQ(next_block_index(block_buffer_head), block_buffer_tail);

    start_step_timer();
    const sim::Tick start = sim::now();
    towers(h += 1, 0, 50);
    EXPECT_EQ(released, 1u);  // exactly one release let it in
    EXPECT_EQ(most_queued, 63u);
    EXPECT_GE(sim::now() - start, sim::timer_update_ticks(Timer::TIM8));
    EXPECT_EQ(queued(), 63u);
    EXPECT_EQ(block_buffer_tail, 1);
    EXPECT_EQ(newest().steps_x, 80u);  // 64 mm to 65 mm: lround(5217.2) - lround(5136.9)

    Queue_wait();  // the step timer drains the rest
    EXPECT_FALSE(Blocks_queued_status());
    EXPECT_EQ(released, 64u);
}

// plan_init empties the ring (blocks untouched), takes X..Z from the carriage
// heights rounded half away from zero, zeroes E and the junction state.
TEST_F(PlannerTest, PlanInitTakesThePositionFromTheCarriages) {
    towers(10, 5, 50);
    towers(20, 6, 50);
    const block_t kept = block_buffer[1];
    Setting.steps_per_mm[X_AXIS] = 2;  // exact halves: 0.25 mm is 0.5 steps
    Setting.steps_per_mm[Y_AXIS] = 2;
    const float heights[3] = {0.25f, -0.25f, 403.434f};
    for (unsigned i = 0; i < 3; i++) delta[i] = heights[i];
    plan_init();
    EXPECT_EQ(position[X_AXIS], 1);
    EXPECT_EQ(position[Y_AXIS], -1);
    EXPECT_EQ(position[Z_AXIS], lround(403.434f * Setting.steps_per_mm[Z_AXIS]));
    EXPECT_EQ(position[E_AXIS], 0);
    EXPECT_EQ(previous_nominal_speed, 0.0f);
    for (float s : previous_speed) EXPECT_EQ(s, 0.0f);
    for (float v : previous_vector_factor) EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(Blocks_queued_status());
    EXPECT_EQ(block_buffer_tail, 0);
    EXPECT_EQ(memcmp(&block_buffer[1], &kept, sizeof kept), 0);
}

// Every queued move carries the SD job position of the moment it was queued.
TEST_F(PlannerTest, MovesCarryTheSdJobPosition) {
    fptr_buf = 1024;
    sd_line_num = 7;
    sd_byte = 1100;
    towers(10, 0, 50);
    EXPECT_EQ(newest().sd_block, 1024u);
    EXPECT_EQ(newest().line_num, 7u);
    EXPECT_EQ(newest().sd_byte, 1100u);
}
