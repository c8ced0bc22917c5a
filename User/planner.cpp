// Planner block ring and its reset, wait and hand-over operations.
#include "planner.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "Command_delta.h"
#include "board.h"
#include "planner_arith.h"
#include "setting.h"
#include "step_motor_pulse.h"

block_t block_buffer[BLOCK_BUFFER_SIZE];
volatile uint8_t block_buffer_head;
volatile uint8_t block_buffer_tail;

int32_t position[4];
float previous_speed[4];
float previous_vector_factor[3];
float previous_nominal_speed;

uint32_t fptr_buf;
uint32_t sd_line_num;
uint32_t sd_byte;

uint8_t next_block_index(uint8_t block_index) {
    return static_cast<uint8_t>((block_index + 1u) & (BLOCK_BUFFER_SIZE - 1u));
}

uint8_t prev_block_index(uint8_t block_index) {
    return static_cast<uint8_t>((block_index - 1u) & (BLOCK_BUFFER_SIZE - 1u));
}

void plan_init() {
    plan_forget_carried();  // its steps are counted from the old position
    block_buffer_head = 0;
    block_buffer_tail = 0;
    // Saturating where a height's steps would not fit: the homing command checks
    // the home point first (steps_of), so that never happens for a queued move.
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        position[i] = lround_i32(delta[i] * Setting.steps_per_mm[i]);
    position[E_AXIS] = 0;
    for (float &v : previous_vector_factor) v = 0.0f;
    for (float &v : previous_speed) v = 0.0f;
    previous_nominal_speed = 0.0f;
}

bool plan_set_position(const float carriage[3], const float *e) {
    int32_t steps[4];
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        if (!steps_of(carriage[i], Setting.steps_per_mm[i], &steps[i])) return false;
    if (e != nullptr && !steps_of(*e, Setting.steps_per_mm[E_AXIS], &steps[E_AXIS])) return false;
    plan_forget_carried();  // its steps are counted from the old position
    const unsigned axes = e != nullptr ? 4 : 3;
    for (unsigned i = 0; i < axes; i++) {
        position[i] = steps[i];
        previous_speed[i] = 0.0f;
    }
    for (float &v : previous_vector_factor) v = 0.0f;
    previous_nominal_speed = 0.0f;
    return true;
}

void Block_clean() {
    // The cast drops `volatile` from busy for the fill; the step tick must not be
    // executing a block that has to survive (see planner.h).
    memset(static_cast<void *>(block_buffer), 0, sizeof block_buffer);
    block_buffer_tail = 0;
    block_buffer_head = 0;
}

void Current_Block_Clean() { Current_Block = nullptr; }

bool Blocks_queued_status() { return block_buffer_head != block_buffer_tail; }

// A carried piece is motion the host has been told is done: it runs before the
// wait ends (a dwell, a coordinate reset, a new step scale or homing follows). The
// steps of a block's last tick are made at the start of the tick after it: the
// wait ends once they are.
void Queue_wait() {
    plan_flush_carried();
    while (Blocks_queued_status() || Step_pulses_pending()) board_wait();
}

block_t *Get_current_block() {
    uint8_t tail = block_buffer_tail;
    if (block_buffer_head == tail) return nullptr;
    // The producer published the head after filling the block: read it after.
    std::atomic_signal_fence(std::memory_order_acquire);
    return &block_buffer[tail];
}

void Discard_current_block() {
    uint8_t tail = block_buffer_tail;
    if (block_buffer_head != tail) block_buffer_tail = next_block_index(tail);
}

uint8_t planner_wait_for_slot() {
    uint8_t next_head = next_block_index(block_buffer_head);
    while (next_head == block_buffer_tail) board_wait();
    return next_head;
}

void planner_publish(uint8_t next_head) {
    // Every field of the block is written before the step tick can see it.
    std::atomic_signal_fence(std::memory_order_release);
    block_buffer_head = next_head;
}

// A carried piece was commanded before the mixing change: it is queued before
// it, so that its extruder steps are shared by the mix they were commanded with.
void Plan_buffer_mix(const uint8_t mix_rate[3]) {
    plan_flush_carried();
    uint8_t next_head = planner_wait_for_slot();
    block_t *block = &block_buffer[block_buffer_head];
    block->busy = false;
    block->tools_chang_flag = 1;
    for (unsigned i = 0; i < 3; i++) block->mix_rate[i] = mix_rate[i];
    planner_publish(next_head);
}
