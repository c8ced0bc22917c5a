// Move admission: one straight move becomes a planner block at the head, or is
// carried into the next move when it is too short to step (see planner.h).
//
// The three coordinates are treated as independent linear axes (on this machine
// the tower carriage heights), so lengths, directions and speeds are in carriage
// space. Arithmetic is single precision except where a double is written out;
// the order of the operations is part of the result.
#include <float.h>
#include <math.h>

#include "board.h"
#include "halt.h"
#include "main.h"
#include "planner.h"
#include "planner_arith.h"
#include "setting.h"

// A feed rate that is zero, negative or not a number after the floors (both floor
// settings 0 and a move without F, or a bad F word) would divide by zero below.
// Such a move is still executed, slowly, so that it is neither lost nor run at
// an undefined speed.
constexpr float FALLBACK_FEEDRATE = 1.0f;
// Larger feed rates (an F word that overflowed to infinity) are cut here; the
// per-axis limits then bring the move down to max_feedrate as for any fast move.
constexpr float FEEDRATE_CEILING = 1.0e6f;
// A feed-rate override below 1 % (M220 S0 or a negative value) would stop or
// reverse the time base; it acts as 1 %.
constexpr int32_t MIN_PERCENTAGE = 1;

constexpr double US_PER_SECOND = 1000000.0;

// Non-negative double to unsigned 32-bit, saturating (NaN and negatives give 0).
static uint32_t to_u32_sat(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// extrude_multiply / 100.0 in double, formed again only when the setting changes
// (a double division per move otherwise).
static double flow_factor() {
    static uint16_t multiply;
    static double factor;  // multiply / 100.0 for the multiply above (0 for 0)
    if (Setting.extrude_multiply != multiply) {
        multiply = Setting.extrude_multiply;
        factor = multiply / 100.0;
    }
    return factor;
}

// float(target - from) of the true difference, which need not fit 32 bits
// (docs/planner.md); every difference that fits converts as float_of_i32.
static float float_of_difference(int32_t target, int32_t from) {
    const int64_t d = static_cast<int64_t>(target) - from;
    return d >= INT32_MIN && d <= INT32_MAX ? float_of_i32(static_cast<int32_t>(d))
                                            : static_cast<float>(d);
}

static bool last_move_too_long;  // Plan_last_move_too_long()

bool Plan_last_move_too_long() { return last_move_too_long; }

static uint32_t abs_diff(int32_t target, int32_t from) {
    int64_t d = static_cast<int64_t>(target) - from;
    return static_cast<uint32_t>(d < 0 ? -d : d);
}

// |dE| * extrude_multiply / 100, multiplying first, in 32 bits while that fits.
static uint32_t flow_steps(uint32_t steps, uint16_t multiply) {
    if (multiply == 0 || steps <= UINT32_MAX / multiply) return steps * multiply / 100u;
    return static_cast<uint32_t>(static_cast<uint64_t>(steps) * multiply / 100u);
}

static uint32_t max_u32(uint32_t a, uint32_t b) { return a > b ? a : b; }

// One call of Plan_buffer_line as given, with the SD job position of that moment.
struct carried_move_t {
    float point[4];  // X, Y, Z carriage heights and E, mm
    float feed_rate;
    uint8_t extruder;
    bool segments_follow;  // more pieces of the same command come at once
    uint32_t line_num;
    uint32_t sd_block;
    uint32_t sd_byte;
};

// The step position of each coordinate: lround(coordinate * steps_per_mm), the
// product in float.
static void targets_of(const float coordinate[4], int32_t target[4]) {
    for (unsigned i = 0; i < 4; i++)
        target[i] = lround_i32(coordinate[i] * Setting.steps_per_mm[i]);
}

// ------------------------------------------------------------ building a block
// The stages of append_move, in the order it runs them; each leaves its results
// in the block or in `work`. The order of every operation is part of the result
// (docs/planner.md).

// What the stages pass on to the later ones while one block is built.
struct move_work_t {
    float delta_mm[4];          // signed travel of the towers and the extruder, mm
    float inverse_millimeters;  // 1 / block length
    float inverse_second;       // 1 / the move's duration in seconds
    float events;               // step_event_count as a float
    float current_speed[4];     // per-axis speed, mm/s, after the axis limits
    float vector_factor[3];     // tower travel per mm of the block
    uint8_t moves_queued;       // blocks queued ahead of this one
};

// The fields copied from the move, and the flags a reused slot must not keep.
static void start_block(block_t *block, const carried_move_t &move) {
    block->point_x = move.point[X_AXIS];
    block->point_y = move.point[Y_AXIS];
    block->point_z = move.point[Z_AXIS];
    block->point_e = move.point[E_AXIS];
    block->line_num = move.line_num;
    block->sd_block = move.sd_block;
    block->sd_byte = move.sd_byte;
    block->busy = false;
    // A slot whose mixing change was abandoned by plan_init still carries the flag.
    block->tools_chang_flag = 0;
}

// Step counts of each motor from `position` to `target` (the extruder's after the
// flow factor) and the block's step_event_count, the largest of them.
static void count_steps(block_t *block, const int32_t target[4]) {
    block->steps_x = abs_diff(target[X_AXIS], position[X_AXIS]);
    block->steps_y = abs_diff(target[Y_AXIS], position[Y_AXIS]);
    block->steps_z = abs_diff(target[Z_AXIS], position[Z_AXIS]);
    block->steps_e =
        flow_steps(abs_diff(target[E_AXIS], position[E_AXIS]), Setting.extrude_multiply);
    block->step_event_count =
        max_u32(max_u32(block->steps_x, block->steps_y), max_u32(block->steps_z, block->steps_e));
}

// Signed travel in mm of a block that is queued: a tower's difference is its step
// count, so it fits 32 bits; the extruder's raw difference need not (at a flow
// below 100 % it is larger than steps_e).
static void travel_of(const int32_t target[4], float delta_mm[4]) {
    const float *spm = Setting.steps_per_mm;
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        delta_mm[i] = float_of_i32(target[i] - position[i]) / spm[i];
    delta_mm[E_AXIS] = static_cast<float>(float_of_difference(target[E_AXIS], position[E_AXIS]) /
                                          spm[E_AXIS] * flow_factor());
}

// Direction bits and extruder of the block, and the drivers of the motors it steps
// on switched on (enable lines are active low). A halt keeps them off: if a trip
// came in between, they go off again at once.
static void set_directions_and_drivers(block_t *block, const int32_t target[4], uint8_t extruder) {
    uint16_t direction = 0;
    for (unsigned i = 0; i < 4; i++)
        if (target[i] < position[i]) direction |= static_cast<uint16_t>(1u << i);
    block->direction_bits = static_cast<uint16_t>(direction << BLOCK_DIRECTION_SHIFT);
    block->active_extruder = extruder;

    const uint32_t tower_steps[3] = {block->steps_x, block->steps_y, block->steps_z};
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        if (tower_steps[i] != 0) pin_reset(Motor_Pins[i].enable);
    if (block->steps_e != 0)
        for (unsigned i = E_AXIS; i <= E2_AXIS; i++) pin_reset(Motor_Pins[i].enable);
    if (Printer_halted()) Disable_all_Axis();
}

// The move's feed rate raised to the travel or the extrusion floor, and kept
// within FALLBACK_FEEDRATE..FEEDRATE_CEILING.
static float floored_feed_rate(const block_t *block, float feed_rate) {
    if (block->steps_e == 0) {
        if (feed_rate < float_of_u32(Setting.min_travel_feedrate))
            feed_rate = Setting.min_travel_feedrate;
    } else if (feed_rate < float_of_u32(Setting.min_feedrate)) {
        feed_rate = Setting.min_feedrate;
    }
    if (!(feed_rate > 0.0f)) feed_rate = FALLBACK_FEEDRATE;
    if (feed_rate > FEEDRATE_CEILING) feed_rate = FEEDRATE_CEILING;
    return feed_rate;
}

// The block's length in mm: the carriage travel, or the extruder's when no tower
// steps more than a short segment's count. A carried piece is a piece of a path:
// its length is the carriage travel whenever a tower steps at all.
static float block_length(const block_t *block, const float delta_mm[4], bool carried_piece) {
    const uint32_t few = carried_piece ? 0 : Setting.min_segment_steps;
    const bool towers_short =
        block->steps_x <= few && block->steps_y <= few && block->steps_z <= few;
    if (towers_short) return fabsf(delta_mm[E_AXIS]);
    const float sum = delta_mm[X_AXIS] * delta_mm[X_AXIS] + delta_mm[Y_AXIS] * delta_mm[Y_AXIS] +
                      delta_mm[Z_AXIS] * delta_mm[Z_AXIS];
    return root_of_float(sum);
}

// 1 / the move's duration at `feed_rate` under the feed-rate override (M220).
static float inverse_duration(float feed_rate, float inverse_millimeters) {
    const float inverse_second = feed_rate * inverse_millimeters;
    const int32_t percent = percentage < MIN_PERCENTAGE ? MIN_PERCENTAGE : percentage;
    return static_cast<float>(float_of_i32(percent) * inverse_second * 0.01);
}

// A short segment while the ring is filling is stretched towards min_segment_time
// so that the ring does not drain; not the pieces of a command that has more of
// them to append at once (planner.h). Returns the new inverse duration.
static float short_segment_slowdown(const carried_move_t &move, uint8_t moves_queued,
                                    float inverse_second) {
    if (move.segments_follow || moves_queued < 2 || moves_queued >= BLOCK_BUFFER_SIZE / 2)
        return inverse_second;
    // segment_time serves only this test, so it is formed only here.
    const uint32_t segment_time = to_u32_sat(ceil(US_PER_SECOND / inverse_second));
    const uint32_t min_segment_time = Setting.min_segment_time;
    if (segment_time >= min_segment_time) return inverse_second;
    return static_cast<float>(
        US_PER_SECOND / (segment_time + (2u * (min_segment_time - segment_time)) / moves_queued));
}

// Per-axis speeds, scaled down together so that none exceeds its max_feedrate;
// the block's nominal speed and rate and its steps per mm.
static void limit_axis_speeds(block_t *block, move_work_t &work) {
    float speed_factor = 1.0f;
    for (unsigned i = 0; i < 4; i++) {
        work.current_speed[i] = work.delta_mm[i] * work.inverse_second;
        const float speed = fabsf(work.current_speed[i]);
        const float limit = Setting.max_feedrate[i];
        if (limit < speed) {
            const float factor = quotient_of_floats(limit, speed);
            if (factor < speed_factor) speed_factor = factor;
        }
    }

    block->nominal_speed = block->millimeters * work.inverse_second;
    work.events = float_of_u32(block->step_event_count);
    const float rate = work.events * work.inverse_second;
    if (speed_factor < 1.0f) {
        for (float &s : work.current_speed) s *= speed_factor;
        block->nominal_speed *= speed_factor;
        // The double ceiling stands in for the unsigned 32-bit truncation (docs/planner.md).
        block->nominal_rate =
            planner_step_rate(static_cast<float>(ceil(static_cast<double>(rate))) * speed_factor);
    } else {
        block->nominal_rate = planner_rate_ceil(rate);  // planner_step_rate(ceil(rate))
    }
    block->steps_per_mm = work.events / block->millimeters;
}

// The acceleration in steps/s^2 (the retraction one for an extruder-only block),
// capped by each axis's limit in the order X, Y, E, Z; its mm/s^2 and its
// increase of rate per timer tick.
static void limit_acceleration(block_t *block, float events) {
    const float block_steps_per_mm = block->steps_per_mm;
    uint32_t acceleration_st;
    if (block->steps_x == 0 && block->steps_y == 0 && block->steps_z == 0) {
        acceleration_st = ceil_u32_sat(Setting.retract_acceleration * block_steps_per_mm);
    } else {
        acceleration_st = ceil_u32_sat(Setting.acceleration * block_steps_per_mm);
        // Each test sees the value the previous left (tests/planner pins the order).
        static constexpr Axis_Enum LIMIT_ORDER[4] = {X_AXIS, Y_AXIS, E_AXIS, Z_AXIS};
        const uint32_t axis_steps[4] = {block->steps_x, block->steps_y, block->steps_z,
                                        block->steps_e};
        for (Axis_Enum axis : LIMIT_ORDER) {
            const uint32_t limit = Setting.axis_steps_per_sqr_second[axis];
            if (quotient_exceeds(float_of_u32(acceleration_st) * float_of_u32(axis_steps[axis]),
                                 events, float_of_u32(limit)))
                acceleration_st = limit;
        }
    }
    block->acceleration_st = acceleration_st;
    block->acceleration = float_of_u32(acceleration_st) / block_steps_per_mm;
    constexpr uint32_t FLOAT_EXACT_LIMIT = 1u << 24;
    static_assert(STEP_TIMER_HZ < FLOAT_EXACT_LIMIT, "the timer clock is an exact float");
    block->acceleration_rate =
        acceleration_st < FLOAT_EXACT_LIMIT
            ? quotient_of_floats(float_of_u32(acceleration_st), float_of_u32(STEP_TIMER_HZ))
            : static_cast<float>(acceleration_st / static_cast<double>(STEP_TIMER_HZ));
}

// The block's safe_speed (the jerk limit: the speed it may start or end at with no
// look-ahead), its max_entry_speed at the junction with the previous move, and
// the entry speed and flags the look-ahead starts from.
static void junction_speed(block_t *block, move_work_t &work) {
    float vmax_junction = Setting.max_jerk;
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        work.vector_factor[i] = work.delta_mm[i] * work.inverse_millimeters;
    const float jerk[4] = {Setting.max_x_jerk, Setting.max_y_jerk, Setting.max_z_jerk,
                           Setting.max_e_jerk};
    for (unsigned i = 0; i < 4; i++) {
        const float now = work.current_speed[i];
        const float before = previous_speed[i];
        const bool too_fast = fabsf(now) > jerk[i];
        const bool reverses = now * before <= 0.0f && now != before;
        if ((too_fast || reverses) && jerk[i] < vmax_junction) vmax_junction = jerk[i];
    }
    if (block->nominal_speed < vmax_junction) vmax_junction = block->nominal_speed;
    block->safe_speed = vmax_junction;

    // Direction change: collinear moves may join at the previous cruise speed.
    if (work.moves_queued >= 2 && previous_nominal_speed > 0.0f) {
        float cos_theta = previous_vector_factor[X_AXIS] * work.vector_factor[X_AXIS] +
                          previous_vector_factor[Y_AXIS] * work.vector_factor[Y_AXIS] +
                          previous_vector_factor[Z_AXIS] * work.vector_factor[Z_AXIS];
        if (cos_theta < 0.0f) cos_theta = 0.0f;
        const float junction = previous_nominal_speed * cos_theta;
        vmax_junction = junction >= block->safe_speed ? junction : block->safe_speed;
        if (block->nominal_speed < vmax_junction) vmax_junction = block->nominal_speed;
    }

    block->max_entry_speed = vmax_junction;
    const float v_allowable =
        max_allowable_speed(-block->acceleration, block->safe_speed, block->millimeters);
    block->entry_speed = vmax_junction < v_allowable ? vmax_junction : v_allowable;
    block->nominal_length_flag = block->nominal_speed <= v_allowable ? 1 : 0;
    block->recalculate_flag = 1;
}

// Keeps what the next move is planned against, gives the block its profile and
// hands it to the step tick, then re-plans the queue.
static void publish_block(block_t *block, const move_work_t &work, const int32_t target[4],
                          uint8_t next_head) {
    previous_nominal_speed = block->nominal_speed;
    for (unsigned i = 0; i < 4; i++) previous_speed[i] = work.current_speed[i];
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++) previous_vector_factor[i] = work.vector_factor[i];
    for (unsigned i = 0; i < 4; i++) position[i] = target[i];

    calculate_trapezoid_for_block(block, block->entry_speed, block->safe_speed);
    planner_publish(next_head);
    planner_recalculate();
}

// Builds the block of `move` to `target` (its step position) at the head and queues
// it. Not queued (false, position unchanged): min_segment_steps or fewer on every
// motor unless `carried_piece` (then any step queues), or too many step ticks.
static bool append_move(const carried_move_t &move, const int32_t target[4], bool carried_piece) {
    const uint8_t next_head = planner_wait_for_slot();
    block_t *block = &block_buffer[block_buffer_head];
    start_block(block, move);
    count_steps(block, target);

    // Too short to step: position stays, so these steps join the next move.
    const uint32_t too_short = carried_piece ? 0 : Setting.min_segment_steps;
    if (block->step_event_count <= too_short) return false;
    // Too long for the step tick's signed 32-bit error terms: not queued, and the
    // position stays (docs/planner.md).
    if (block->step_event_count > STEP_EVENTS_MOST) {
        last_move_too_long = true;
        return false;
    }

    move_work_t work;
    travel_of(target, work.delta_mm);
    set_directions_and_drivers(block, target, move.extruder);
    const float feed_rate = floored_feed_rate(block, move.feed_rate);
    block->millimeters = block_length(block, work.delta_mm, carried_piece);
    work.inverse_millimeters = quotient_of_floats(1.0f, block->millimeters);
    const float inverse_second = inverse_duration(feed_rate, work.inverse_millimeters);
    work.moves_queued =
        static_cast<uint8_t>((block_buffer_head - block_buffer_tail) & (BLOCK_BUFFER_SIZE - 1u));
    work.inverse_second = short_segment_slowdown(move, work.moves_queued, inverse_second);
    limit_axis_speeds(block, work);
    limit_acceleration(block, work.events);
    junction_speed(block, work);
    publish_block(block, work, target, next_head);
    return true;
}

// ------------------------------------------------------------ carried moves
// The moves carried since the last queued point `from` (the planner position when
// the first was carried; a reset of the position forgets them). `offset` holds
// the distinct end points in steps from `from`, oldest first; `last` is the
// latest carried move and `last_target` its step position, which a flush queues.
static struct {
    uint8_t count;   // carried end points; 0 = nothing carried
    bool unchecked;  // a point beyond PLANNER_CARRY_MAX_OFFSET: never merged
    int32_t from[4];
    int16_t offset[PLANNER_CARRY_POINTS][4];
    int32_t last_target[4];
    carried_move_t last;
} carry;

static_assert(PLANNER_CARRY_MAX_OFFSET <= INT16_MAX, "offsets are stored in 16 bits");
// The sums below stay exact in 64 bits: |c| <= MAX_OFFSET, |d| <= MAX_REACH per
// motor, so each 2x2 minor is below 2^30 and six squared minors below 2^63.
static_assert(2 * static_cast<int64_t>(PLANNER_CARRY_MAX_OFFSET) * PLANNER_CARRY_MAX_REACH <=
                  (int64_t{1} << 30),
              "squared minors must fit");

// True when the carried point c (steps from `from`) lies within the tolerance of
// the straight path from `from` to d, exactly in 64 bits. Without `in_reach` (some
// |d[i]| beyond PLANNER_CARRY_MAX_REACH) only a point near the start is.
static bool lies_on_the_way(const int16_t offset[4], const int64_t d[4], bool in_reach) {
    int64_t c[4], cc = 0;
    for (unsigned i = 0; i < 4; i++) {
        c[i] = offset[i];
        cc += c[i] * c[i];
    }
    if (cc <= PLANNER_CARRY_TOLERANCE_SQ) return true;  // as close to the start itself
    if (!in_reach) return false;
    int64_t cd = 0, dd = 0;
    for (unsigned i = 0; i < 4; i++) {
        cd += c[i] * d[i];
        dd += d[i] * d[i];
    }
    if (cd <= 0) return false;  // nearest to the start, which is farther than the tolerance
    if (cd >= dd) {             // nearest to the new target
        int64_t ee = 0;
        for (unsigned i = 0; i < 4; i++) ee += (c[i] - d[i]) * (c[i] - d[i]);
        return ee <= PLANNER_CARRY_TOLERANCE_SQ;
    }
    // Squared distance from the line times |d|^2: |c|^2 |d|^2 - (c.d)^2, formed as
    // the sum of the squared 2x2 minors so that no term exceeds 64 bits.
    uint64_t cross = 0;
    for (unsigned i = 0; i < 4; i++)
        for (unsigned j = i + 1; j < 4; j++) {
            const int64_t minor = c[i] * d[j] - c[j] * d[i];
            cross += static_cast<uint64_t>(minor * minor);
        }
    return cross <= static_cast<uint64_t>(PLANNER_CARRY_TOLERANCE_SQ * dd);
}

// Whether anything is carried from the present position.
static bool carrying() {
    if (carry.count == 0) return false;
    for (unsigned i = 0; i < 4; i++)
        if (position[i] != carry.from[i]) {  // reset behind the planner's back
            carry.count = 0;
            return false;
        }
    return true;
}

static bool carried_on_the_way(const int32_t target[4]) {
    if (carry.unchecked) return false;
    int64_t d[4];
    bool in_reach = true;
    for (unsigned i = 0; i < 4; i++) {
        d[i] = static_cast<int64_t>(target[i]) - carry.from[i];
        in_reach &= d[i] <= PLANNER_CARRY_MAX_REACH && d[i] >= -PLANNER_CARRY_MAX_REACH;
    }
    for (unsigned k = 0; k < carry.count; k++)
        if (!lies_on_the_way(carry.offset[k], d, in_reach)) return false;
    return true;
}

// Whether the carried piece ends at `target` already.
static bool carried_to(const int32_t target[4]) {
    if (carry.count == 0) return false;
    for (unsigned i = 0; i < 4; i++)
        if (target[i] != carry.last_target[i]) return false;
    return true;
}

// `move` (to `target`) was too short to queue: keep its end point.
static void carry_keep(const carried_move_t &move, const int32_t target[4]) {
    if (carry.count == 0) {
        bool moves = false;
        for (unsigned i = 0; i < 4; i++) moves |= target[i] != position[i];
        if (!moves) return;  // ends where the last queued move ended
        for (unsigned i = 0; i < 4; i++) carry.from[i] = position[i];
        carry.unchecked = false;
    }
    if (!carried_to(target)) {
        int16_t *offset = carry.offset[carry.count++];
        for (unsigned i = 0; i < 4; i++) {
            const int64_t steps = static_cast<int64_t>(target[i]) - carry.from[i];
            if (steps > PLANNER_CARRY_MAX_OFFSET || steps < -PLANNER_CARRY_MAX_OFFSET)
                carry.unchecked = true;
            offset[i] = carry.unchecked ? 0 : static_cast<int16_t>(steps);
        }
    }
    for (unsigned i = 0; i < 4; i++) carry.last_target[i] = target[i];
    carry.last = move;
}

void plan_flush_carried() {
    if (!carrying()) return;
    carry.count = 0;
    append_move(carry.last, carry.last_target, true);
}

void plan_forget_carried() { carry.count = 0; }

void Plan_buffer_line(const float x, const float y, const float z, const float e, float feed_rate,
                      uint8_t extruder, bool segments_follow) {
    const carried_move_t move = {{x, y, z, e}, feed_rate, extruder, segments_follow,
                                 sd_line_num,  fptr_buf,  sd_byte};
    last_move_too_long = false;
    int32_t target[4];
    targets_of(move.point, target);
    if (carrying() && !carried_on_the_way(target)) plan_flush_carried();
    if (append_move(move, target, false)) {
        carry.count = 0;  // the carried steps are part of this block
        return;
    }
    if (carry.count == PLANNER_CARRY_POINTS && !carried_to(target)) {  // no room for it
        plan_flush_carried();
        if (append_move(move, target, false)) return;
    }
    carry_keep(move, target);
}
