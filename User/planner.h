// Planner: the ring of 64 motion blocks, move admission and look-ahead.
//
// Producers (command side: main loop, or the system tick for menu commands, one
// at a time) append at block_buffer_head with Plan_buffer_line (moves) or
// Plan_buffer_mix (mixing changes); a block is published by advancing the head
// only after every field it carries has been written. The step tick is the only
// consumer: it takes the block at block_buffer_tail with Get_current_block(), sets
// the block's `busy` before it reads the profile, and releases it with
// Discard_current_block(). The look-ahead re-plans every queued block after each
// appended move but never rewrites the step profile of a block whose `busy` is
// set. Waits for ring space and Queue_wait call board_wait().
//
// Speeds are in mm/s, lengths in mm, rates in steps/s, timer values in ticks of
// the 8 MHz step-timer clock (a value P stands for STEP_TIMER_HZ / P steps/s).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "step_motor.h"
#include "types.h"

constexpr uint8_t BLOCK_BUFFER_SIZE = 64;  // power of two: indices wrap by masking
static_assert((BLOCK_BUFFER_SIZE & (BLOCK_BUFFER_SIZE - 1)) == 0, "ring size must be 2^n");

// Every rate the planner stores lies in STEP_RATE_SLOWEST..PLANNER_RATE_FASTEST, so
// every period fits the 16-bit register and none is 0; the fastest is one tick every
// 10 us. Why these bounds: docs/planner.md, "Rate bounds".
constexpr uint32_t PLANNER_RATE_FASTEST = 100000;
static_assert(STEP_TIMER_HZ / STEP_RATE_SLOWEST <= 0xFFFFu, "slowest period fits 16 bits");
static_assert(PLANNER_RATE_FASTEST <= STEP_RATE_FASTEST, "stored rates stay in the tick's range");
// The most step ticks a block may have: the step tick's signed 32-bit error terms
// hold any step count up to this (planner_line.cpp does not queue a longer move).
constexpr uint32_t STEP_EVENTS_MOST = INT32_MAX;
// The largest step position magnitude the planner keeps (2^30 steps, 13 000 km at
// 80 steps/mm): the difference of two such positions always fits 32 bits, so a
// tower's step count and direction come out right. Moves, G92, homing and the
// step-scale commands refuse what would leave it.
constexpr int32_t POSITION_STEPS_MOST = 1 << 30;

// A rate in steps/s, truncated to whole steps and kept in that range (NaN: slowest).
inline uint32_t planner_step_rate(double rate) {
    if (!(rate >= STEP_RATE_SLOWEST)) return STEP_RATE_SLOWEST;
    if (rate >= PLANNER_RATE_FASTEST) return PLANNER_RATE_FASTEST;
    return static_cast<uint32_t>(rate);
}

// direction_bits: bit (BLOCK_DIRECTION_SHIFT + axis) set = that axis moves towards
// smaller coordinates (bit 8 X, 9 Y, 10 Z, 11 extruder).
constexpr unsigned BLOCK_DIRECTION_SHIFT = 8;
constexpr uint16_t block_direction_bit(Axis_Enum axis) {
    return static_cast<uint16_t>(1u << (BLOCK_DIRECTION_SHIFT + axis));
}

struct block_t {
    float point_x;  // coordinates given for the move (tower carriage heights, E)
    float point_y;
    float point_z;
    float point_e;
    uint32_t steps_x;  // step counts (absolute); steps_e after the flow factor
    uint32_t steps_y;
    uint32_t steps_z;
    uint32_t steps_e;
    uint32_t step_event_count;  // largest of the four: step ticks of the block
    uint32_t accelerate_until;  // step-tick index up to which the block accelerates
    uint32_t decelerate_after;  // step-tick index after which it decelerates
    float acceleration_rate;    // step-rate gain per step-timer tick
    uint16_t direction_bits;
    uint8_t active_extruder;
    float steps_per_mm;  // step ticks per mm of path
    float nominal_speed;
    float entry_speed;
    float exit_speed;
    float max_entry_speed;
    float millimeters;
    float acceleration;  // mm/s^2
    float safe_speed;    // jerk-limited speed to start or end without look-ahead
    float fanspeed;
    uint8_t recalculate_flag;     // 1 = trapezoid must be recomputed
    uint8_t nominal_length_flag;  // 1 = reaches nominal_speed from safe_speed
    uint32_t nominal_rate;
    uint32_t initial_rate;
    uint32_t final_rate;
    uint32_t acceleration_st;  // steps/s^2
    uint32_t fan_speed;
    uint16_t nominal_timer;    // period at nominal_rate
    uint16_t first_timer;      // period at initial_rate
    uint8_t tools_chang_flag;  // 1 = mixing-change block, carries no motion
    uint8_t mix_rate[3];       // percentages a mixing-change block carries
    uint32_t sd_block;         // SD job position when the move was queued
    uint32_t line_num;
    uint32_t sd_byte;
    volatile bool busy;  // set by the step tick when it starts the block
};
static_assert(sizeof(block_t) == 136, "block_t layout: 64 blocks are 8704 bytes");

extern block_t block_buffer[BLOCK_BUFFER_SIZE];
extern volatile uint8_t block_buffer_head;  // next free slot; written by producers only
extern volatile uint8_t block_buffer_tail;  // oldest queued block; advanced by the step tick

// Planner state carried from one appended move to the next (X, Y, Z, E).
extern int32_t position[4];  // step position at the end of the last queued move
extern float previous_speed[4];
extern float previous_vector_factor[3];
extern float previous_nominal_speed;

// Current_Block (the block the step tick is executing) is a field of the step
// tick's record (step_motor.h).

// SD job position stamped into every queued move. The SD print job advances
// them; defined in planner.cpp so that the planner links on its own.
extern uint32_t fptr_buf;
extern uint32_t sd_line_num;
extern uint32_t sd_byte;

uint8_t next_block_index(uint8_t block_index);  // +1, 63 wraps to 0
uint8_t prev_block_index(uint8_t block_index);  // -1, 0 wraps to 63

// Ring resets (command side, only when no block that must survive is executing).
void plan_init();  // empty ring; position from `delta` (X..Z) and 0 (E); state zeroed,
                   // a carried piece forgotten
// Sets the planner's step position without touching the ring (command side, the
// ring drained): towers from the carriage heights `carriage` (mm), the extruder from
// *e (mm) unless e is null. The speeds carried from the last move (of the axes
// set) are zeroed and a carried piece is forgotten. False, and nothing changed,
// when a value's steps do not fit POSITION_STEPS_MOST.
bool plan_set_position(const float carriage[3], const float *e);
void Block_clean();          // zero every block, empty ring
void Current_Block_Clean();  // Current_Block = null: next step tick fetches afresh

bool Blocks_queued_status();  // true while a block is queued or executing
void Queue_wait();  // queues a carried piece, then waits (board_wait) for the ring to drain
                    // and the last tick's steps to be made

// Step tick only.
block_t *Get_current_block();  // block at the tail, or null on an empty ring
void Discard_current_block();  // release the tail block (nothing on an empty ring)

// Producer steps shared by the two appends: wait (board_wait) until the slot at
// the head is free and return the index that will follow it; publish that index
// once the slot is complete.
uint8_t planner_wait_for_slot();
void planner_publish(uint8_t next_head);

// Appends one straight move to the target (mm) at feed_rate (mm/s), waiting while the
// ring is full, then re-plans. A move too short to step is carried into the next one
// (docs/planner.md, "Carried moves"). `segments_follow`: more pieces of the same
// command follow at once, so the short-segment slowdown is left out (same doc).
void Plan_buffer_line(const float x, const float y, const float z, const float e, float feed_rate,
                      uint8_t extruder, bool segments_follow = false);
// Whether the last Plan_buffer_line was not queued for having more than
// STEP_EVENTS_MOST step ticks (position stays).
bool Plan_last_move_too_long();

// Carried moves (planner_line.cpp): the end points since the last queued point P, in
// steps from P, merge into the next move only if each lies within the tolerance of
// its straight step-space path; the bounds keep that test exact in 64 bits. Why
// sqrt(5) steps: docs/planner.md, "Carried moves".
constexpr int64_t PLANNER_CARRY_TOLERANCE_SQ = 5;     // steps^2
constexpr uint8_t PLANNER_CARRY_POINTS = 32;          // a straight line passes at most 4 x 8 points
constexpr int32_t PLANNER_CARRY_MAX_OFFSET = 512;     // steps from P of a checked point
constexpr int64_t PLANNER_CARRY_MAX_REACH = 1 << 20;  // steps from P of a target checked against

void plan_flush_carried();   // queue the carried piece, if any, as its own block
void plan_forget_carried();  // drop it (the position was reset)

// Appends a mixing-change block carrying mix_rate[0..2] (percent per extruder
// motor), waiting while the ring is full; a carried piece is queued before it.
// The step tick applies it when it reaches the tail, in order with the moves
// around it. No re-planning: the look-ahead passes skip mixing-change blocks.
// Used by Plan_mix_rate.
void Plan_buffer_mix(const uint8_t mix_rate[3]);

// Distance (same units as the speeds) to change speed from vi to vt at a.
float estimate_acceleration_distance(float vi, float vt, float a);
// Where a profile accelerating from vi at a must start decelerating to end at vt after d.
float intersection_distance(float vi, float vt, float a, float d);
// Highest start speed from which length d still reaches v at (negative) acceleration a.
float max_allowable_speed(const float a, const float v, const float d);

// Step profile of one block from its entry and exit speeds (mm/s). The speeds are
// always stored; the profile only while the step tick has not started the block.
void calculate_trapezoid_for_block(block_t *block, float entry_speed, float exit_speed);

// The start record of each block's first step tick (step_motor.h block_start_t), by
// slot like the look-ahead state, made with the profile in the same unit the step
// tick cannot split.
extern block_start_t block_start[BLOCK_BUFFER_SIZE];
// Makes block_start[slot] from the block's step counts and profile, for a block put
// into the ring by hand (tests); calculate_trapezoid_for_block does it for the planner's.
void plan_block_start(uint8_t slot);

// Look-ahead over the motion blocks between tail and head (mixing-change blocks
// are skipped: the moves on either side of one are planned as neighbours).
void planner_reverse_pass_kernel(block_t *previous, block_t *current, block_t *next);
void planner_forward_pass_kernel(block_t *previous, block_t *current, block_t *next);
void planner_reverse_pass();
void planner_forward_pass();
void planner_recalculate_trapezoids();
// The three passes above, in that order, after Plan_buffer_line has appended a
// move; limited to the blocks whose speeds or profile can change, with the ring
// left bit for bit as the full passes leave it (planner_lookahead.cpp).
void planner_recalculate();
