// Look-ahead over the queued blocks and the step profile (trapezoid) of a block.
//
// After every appended move the reverse pass lowers entry speeds a following
// block could not be reached from, the forward pass lowers entry speeds the
// preceding block cannot accelerate to, and the trapezoid pass turns changed
// junction speeds into step rates, ramp indices and step-timer periods.
// planner_recalculate runs the three only as far as anything can change; the
// double-precision forms are replaced by exact cheaper ones (docs/planner.md).
//
// Mixing-change blocks carry no motion and keep whatever speed fields their slot
// held before; the passes skip them, so the moves on either side of one are
// planned as direct neighbours (the change costs one step tick at the junction).
#include <math.h>

#include <atomic>

#include "board.h"
#include "irq_priority.h"
#include "planner.h"
#include "planner_arith.h"

// float((vt^2 - vi^2) / (2.0 a)), the squares in float: the float division gives
// the same, except for an |a| of 2^127 or more (docs/planner.md).
float estimate_acceleration_distance(float vi, float vt, float a) {
    if (a == 0.0f) return 0.0f;
    constexpr uint32_t FLOAT_2_POW_127 = 0x7F000000u;
    if ((float_bits(a) & ~FLOAT_SIGN) >= FLOAT_2_POW_127)
        return static_cast<float>(static_cast<double>(vt * vt - vi * vi) / (2.0 * a));
    return quotient_of_floats(vt * vt - vi * vi, 2.0f * a);
}

float intersection_distance(float vi, float vt, float a, float d) {
    if (a == 0.0f) return 0.0f;
    return static_cast<float>((2.0 * a * d - vi * vi + vt * vt) / (4.0 * a));
}

// The speed reachable from v over d at acceleration a: the float root of the
// float radicand, which is the double root rounded (docs/planner.md).
float max_allowable_speed(const float a, const float v, const float d) {
    return root_of_float(v * v - 2.0f * a * d);
}

// ceil(steps_per_mm * speed) as a stored rate (a speed of 0 would give rate 0):
// the ceiling of the float product, taken in integers (planner_arith.h).
static uint32_t speed_to_rate(float steps_per_mm, float speed) {
    return planner_rate_ceil(steps_per_mm * speed);
}

// Period register value of a stored rate, floor(8e6 / rate): 80..65040.
static uint16_t rate_to_timer(uint32_t rate) {
    return static_cast<uint16_t>(planner_period_floor(rate));
}

block_start_t block_start[BLOCK_BUFFER_SIZE];

void plan_block_start(uint8_t slot) {
    const block_t &b = block_buffer[slot];
    block_start[slot] = Step_block_start(b, {b.accelerate_until, b.decelerate_after, b.initial_rate,
                                             b.final_rate, b.nominal_timer, b.first_timer});
}

void calculate_trapezoid_for_block(block_t *block, float entry_speed, float exit_speed) {
    const uint32_t initial_rate = speed_to_rate(block->steps_per_mm, entry_speed);
    const uint32_t final_rate = speed_to_rate(block->steps_per_mm, exit_speed);
    block->entry_speed = entry_speed;
    block->exit_speed = exit_speed;

    const int32_t acceleration = static_cast<int32_t>(block->acceleration_st);
    // Exact forms of static_cast<float> of the whole numbers (planner_arith.h).
    const float nominal = float_of_u32(block->nominal_rate);
    // Ceiling and floor of the float distances as signed 32-bit values, saturating.
    int32_t accelerate_steps = ceil_i32_sat(estimate_acceleration_distance(
        float_of_u32(initial_rate), nominal, float_of_i32(acceleration)));
    int32_t decelerate_steps = floor_i32_sat(estimate_acceleration_distance(
        nominal, float_of_u32(final_rate), float_of_i32(-acceleration)));
    // A block asked to start or end faster than its cruise rate (a successor that
    // may be entered faster than this block cruises, or rates rounded up past
    // nominal_rate) has no ramp on that side, rather than a negative length that
    // would put the profile indices outside the block.
    if (accelerate_steps < 0) accelerate_steps = 0;
    if (decelerate_steps < 0) decelerate_steps = 0;
    const int32_t events = static_cast<int32_t>(block->step_event_count);
    // In 64 bits: two ramps of up to INT32_MAX steps each (a tiny acceleration, a
    // high cruise rate) would wrap a 32-bit difference to a plateau longer than the
    // block instead of the negative one that sends the profile to the crossing.
    const int64_t plateau = int64_t{events} - accelerate_steps - decelerate_steps;
    int32_t plateau_steps = plateau < 0 ? -1 : static_cast<int32_t>(plateau);  // at most events

    const uint16_t nominal_timer = rate_to_timer(block->nominal_rate);
    const uint16_t first_timer = rate_to_timer(initial_rate);

    if (plateau_steps < 0) {  // never reaches cruise: meet where the ramps cross
        // ceil(intersection_distance(...)), 0 below 1, events from events on.
        accelerate_steps =
            planner_intersection_steps(initial_rate, final_rate, acceleration, events);
        plateau_steps = 0;
    }

    const uint32_t decelerate_after = static_cast<uint32_t>(accelerate_steps + plateau_steps);
    // A block outside the ring (a single record whose profile is wanted) has no
    // slot, and no start record.
    const block_start_t start =
        Step_block_start(*block, {static_cast<uint32_t>(accelerate_steps), decelerate_after,
                                  initial_rate, final_rate, nominal_timer, first_timer});
    const uintptr_t offset =
        reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(block_buffer);
    block_start_t *const kept =
        offset < sizeof block_buffer ? &block_start[offset / sizeof(block_t)] : nullptr;

    // The step tick sets busy before it reads the profile: test and stores form
    // one unit it cannot split, so it never starts from a half-written profile.
    const uint32_t mask = irq_mask_from(IRQ_STEP_TICK.preempt);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!block->busy) {
        block->accelerate_until = static_cast<uint32_t>(accelerate_steps);
        block->decelerate_after = decelerate_after;
        block->initial_rate = initial_rate;
        block->final_rate = final_rate;
        block->nominal_timer = nominal_timer;
        block->first_timer = first_timer;
        if (kept != nullptr) *kept = start;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    irq_unmask(mask);
}

// Look-ahead state kept beside the ring, indexed by slot like block_buffer:
// - reverse_entry_speed: the entry speed the reverse kernel last computed for the
//   block (for the newest block, the one admission gave it);
// - entry_before: during planner_recalculate, the entry speed the block's profile
//   was computed from (its entry speed before this re-planning).
static float reverse_entry_speed[BLOCK_BUFFER_SIZE];
static float entry_before[BLOCK_BUFFER_SIZE];

static uint8_t slot_of(const block_t *block) { return static_cast<uint8_t>(block - block_buffer); }

// `stored != value` for floats, in integer operations: different bits, unless
// both are zeros (+0 == -0); a NaN compares unequal to everything, and when both
// bit patterns are the same NaN the store that follows changes nothing.
static bool differs(float stored, float value) {
    const uint32_t a = float_bits(stored), b = float_bits(value);
    return a != b && ((a | b) << 1) != 0;
}

// The entry speed of `current`: max_entry_speed, unless it could then not slow to
// `next`'s entry speed within its length. Depends on `current`'s fixed fields and
// `next`'s entry speed alone, which the early stop relies on (docs/planner.md).
static float reverse_entry(const block_t *current, const block_t *next) {
    float entry_speed = current->max_entry_speed;
    const bool safe_without_check =
        entry_speed <= next->entry_speed ||
        (current->nominal_length_flag && next->entry_speed >= current->safe_speed);
    if (!safe_without_check) {
        const float reachable =
            max_allowable_speed(-current->acceleration, next->entry_speed, current->millimeters);
        if (reachable < entry_speed) entry_speed = reachable;
    }
    return entry_speed;
}

// The trapezoid is marked for recomputation only when the entry speed changes.
static void set_reverse_entry(block_t *current, float entry_speed) {
    reverse_entry_speed[slot_of(current)] = entry_speed;
    if (differs(current->entry_speed, entry_speed)) {
        current->entry_speed = entry_speed;
        current->recalculate_flag = 1;
    }
}

void planner_reverse_pass_kernel(block_t *previous, block_t *current, block_t *next) {
    (void)previous;
    if (!current || !next) return;
    set_reverse_entry(current, reverse_entry(current, next));
}

void planner_forward_pass_kernel(block_t *previous, block_t *current, block_t *next) {
    (void)next;
    if (!previous || previous->nominal_length_flag) return;
    if (previous->entry_speed < current->entry_speed) {
        const float reachable = max_allowable_speed(-previous->acceleration, previous->entry_speed,
                                                    previous->millimeters);
        const float entry_speed =
            current->entry_speed < reachable ? current->entry_speed : reachable;
        if (differs(current->entry_speed, entry_speed)) {
            current->entry_speed = entry_speed;
            current->recalculate_flag = 1;
        }
    }
}

static bool carries_motion(const block_t *block) { return block->tools_chang_flag == 0; }

// Newest block first; neither the newest nor the oldest motion block is `current`.
void planner_reverse_pass() {
    const uint8_t tail = block_buffer_tail;
    uint8_t index = block_buffer_head;
    block_t *block[3] = {nullptr, nullptr, nullptr};
    while (index != tail) {
        index = prev_block_index(index);
        block_t *candidate = &block_buffer[index];
        if (!carries_motion(candidate)) continue;
        block[2] = block[1];
        block[1] = block[0];
        block[0] = candidate;
        planner_reverse_pass_kernel(block[0], block[1], block[2]);
    }
}

// Oldest block first; the oldest serves as `previous` but is never changed.
void planner_forward_pass() {
    uint8_t index = block_buffer_tail;
    block_t *block[3] = {nullptr, nullptr, nullptr};
    while (index != block_buffer_head) {
        block_t *candidate = &block_buffer[index];
        if (carries_motion(candidate)) {
            block[0] = block[1];
            block[1] = block[2];
            block[2] = candidate;
            planner_forward_pass_kernel(block[0], block[1], block[2]);
        }
        index = next_block_index(index);
    }
    planner_forward_pass_kernel(block[1], block[2], nullptr);
}

// Each block ends at its successor's entry speed; the newest ends at its own
// safe_speed, from which it can join any later move or stop.
void planner_recalculate_trapezoids() {
    uint8_t index = block_buffer_tail;
    block_t *current = nullptr;
    block_t *next = nullptr;
    while (index != block_buffer_head) {
        block_t *candidate = &block_buffer[index];
        if (carries_motion(candidate)) {
            current = next;
            next = candidate;
            if (current && (current->recalculate_flag || next->recalculate_flag)) {
                calculate_trapezoid_for_block(current, current->entry_speed, next->entry_speed);
                current->recalculate_flag = 0;
            }
        }
        index = next_block_index(index);
    }
    if (next) {
        calculate_trapezoid_for_block(next, next->entry_speed, next->safe_speed);
        next->recalculate_flag = 0;
    }
}

// The block's profile for its final entry speed and `exit_speed`, recomputed only
// when one of the two changed; flags cleared (docs/planner.md).
static void finish_block(block_t *block, float exit_speed) {
    if (float_bits(block->entry_speed) != float_bits(entry_before[slot_of(block)]) ||
        float_bits(exit_speed) != float_bits(block->exit_speed))
        calculate_trapezoid_for_block(block, block->entry_speed, exit_speed);
    block->recalculate_flag = 0;
}

// The three passes, limited to the blocks whose speeds or profile can change: the
// ring ends bit for bit as after the three full passes (why: docs/planner.md;
// tests/planner/replan_test.cpp compares them). The tail is read once.
void planner_recalculate() {
    const uint8_t tail = block_buffer_tail;
    // The newest motion block: the move Plan_buffer_line has just appended.
    uint8_t newest = block_buffer_head;
    do {
        if (newest == tail) return;  // no motion queued
        newest = prev_block_index(newest);
    } while (!carries_motion(&block_buffer[newest]));
    block_t *next = &block_buffer[newest];
    reverse_entry_speed[newest] = next->entry_speed;
    entry_before[newest] = next->entry_speed;

    // Reverse pass, newest first. A motion block is `current` once an older motion
    // block is known, so the oldest one never is.
    uint8_t start = newest;
    block_t *pending = nullptr;
    uint8_t index = newest;
    while (index != tail) {
        index = prev_block_index(index);
        block_t *candidate = &block_buffer[index];
        if (!carries_motion(candidate)) continue;
        if (pending) {
            const float entry_speed = reverse_entry(pending, next);
            if (float_bits(entry_speed) == float_bits(reverse_entry_speed[start])) break;
            entry_before[start] = pending->entry_speed;
            set_reverse_entry(pending, entry_speed);
            next = pending;
        }
        pending = candidate;
        start = index;
    }
    block_t *previous = &block_buffer[start];
    entry_before[start] = previous->entry_speed;

    // Forward pass from `start`, each block finished as soon as its successor's
    // entry speed is final.
    index = start;
    while (index != newest) {
        index = next_block_index(index);
        block_t *current = &block_buffer[index];
        if (!carries_motion(current)) continue;
        planner_forward_pass_kernel(previous, current, nullptr);
        finish_block(previous, current->entry_speed);
        previous = current;
    }
    finish_block(previous, previous->safe_speed);
}
