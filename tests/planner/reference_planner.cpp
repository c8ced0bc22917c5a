// Reference planner: the plain double-precision form and the full passes (see the
// header).
#include "reference_planner.h"

#include <math.h>
#include <string.h>

#include "Command_delta.h"
#include "main.h"
#include "setting.h"

namespace reference {

namespace {

// Stands in for a feed that is still zero, negative or not a number after the minimum feeds are
// applied. Without it the inverse time in append could be zero and the segment time would divide
// by it.
constexpr float FALLBACK_FEEDRATE = 1.0f;
// Caps an infinite or huge feed, so that the products formed from it in append stay finite.
constexpr float FEEDRATE_CEILING = 1.0e6f;
// An override of 0 % or less counts as 1 %, which keeps the move time finite and positive.
constexpr int32_t MIN_PERCENTAGE = 1;
constexpr double US_PER_SECOND = 1000000.0;

// The difference is taken in 64 bits because positions of opposite sign can lie more than 2^31
// apart: from -2000000000 to 2000000000 gives 4000000000, which still fits the unsigned result.
uint32_t abs_diff(int32_t target, int32_t from) {
    int64_t d = static_cast<int64_t>(target) - from;
    return static_cast<uint32_t>(d < 0 ? -d : d);
}

// Applies the flow percentage and truncates, so 5 steps at 10 % become 0. The product is widened
// to 64 bits only where 32 would overflow: 4000000000 steps at 10 % exceed UINT32_MAX / 10 and
// take the second path to 400000000. Testing for zero first keeps that division defined.
uint32_t flow_steps(uint32_t steps, uint16_t multiply) {
    if (multiply == 0 || steps <= UINT32_MAX / multiply) return steps * multiply / 100u;
    return static_cast<uint32_t>(static_cast<uint64_t>(steps) * multiply / 100u);
}

uint32_t max_u32(uint32_t a, uint32_t b) { return a > b ? a : b; }

// The product is formed in float and only then widened and rounded up, so its rounding is that of
// single precision.
uint32_t speed_to_rate(float steps_per_mm, float speed) {
    return planner_step_rate(ceil(static_cast<double>(steps_per_mm * speed)));
}

// The rate must be high enough for the period to fit 16 bits; callers pass rates that went through
// planner_step_rate. At 123 steps/s the period is floored to 65040.
uint16_t rate_to_timer(uint32_t rate) {
    return static_cast<uint16_t>(
        floor(STEP_TIMER_HZ / static_cast<double>(static_cast<float>(rate))));
}

// A mixing change fills in only its rates and flags, so its speeds and length are stale. The
// look-ahead passes skip such blocks with this test and treat the moves on either side as
// neighbours.
bool carries_motion(const block_t *block) { return block->tools_chang_flag == 0; }

// Sets the entry speed of current to the highest one, up to max_entry_speed, from which it can
// still brake to the entry speed of next. It can raise the speed as well as lower it, since it
// starts again from the maximum.
void reverse_kernel(block_t *current, block_t *next) {
    if (!current || !next) return;
    float entry_speed = current->max_entry_speed;
    // No braking check is needed if the block need not slow down at all, or if nominal_length_flag
    // says it can brake from its nominal speed to safe_speed and the next block enters at least
    // that fast.
    const bool safe_without_check =
        entry_speed <= next->entry_speed ||
        (current->nominal_length_flag && next->entry_speed >= current->safe_speed);
    if (!safe_without_check) {
        // The acceleration is negated so that the distance term adds: leaving at 30 with
        // acceleration 1000 over 0.35 mm allows an entry of sqrt(900 + 700) = 40.
        const float reachable =
            max_allowable_speed(-current->acceleration, next->entry_speed, current->millimeters);
        if (reachable < entry_speed) entry_speed = reachable;
    }
    // The flag is raised only on a real change, so that blocks with unchanged speeds at both ends
    // keep their trapezoid.
    if (entry_speed != current->entry_speed) {
        current->entry_speed = entry_speed;
        current->recalculate_flag = 1;
    }
}

// Lowers the entry speed of current to what previous can accelerate to from its own entry speed
// within its length; it never raises it. A previous block with nominal_length_flag set is taken as
// long enough not to limit its successor.
void forward_kernel(block_t *previous, block_t *current) {
    if (!previous || previous->nominal_length_flag) return;
    if (previous->entry_speed < current->entry_speed) {
        const float reachable = max_allowable_speed(-previous->acceleration, previous->entry_speed,
                                                    previous->millimeters);
        const float entry_speed =
            current->entry_speed < reachable ? current->entry_speed : reachable;
        if (entry_speed != current->entry_speed) {
            current->entry_speed = entry_speed;
            current->recalculate_flag = 1;
        }
    }
}

// Height of one carriage: z plus the vertical leg of the triangle whose hypotenuse is the diagonal
// rod. The horizontal distances enter as negative squares, (x - tx) * (tx - x). The flag is only
// ever cleared, so one variable can gather the result of several towers.
float carriage_height(float x, float y, float z, float tx, float ty, bool *reachable) {
    const float radicand = ((x - tx) * (tx - x) + delta_diagonal_rod_2) + (y - ty) * (ty - y);
    // Written as a negated comparison so that a radicand that is not a number is refused along
    // with a negative one, where the rod is too short.
    if (!(radicand >= 0.0f)) {
        *reachable = false;
        return 0.0f;
    }
    const float height =
        static_cast<float>(static_cast<double>(z) + sqrt(static_cast<double>(radicand)));
    // Catches a z, or a radicand, that is infinite or otherwise not finite and passed the test
    // above.
    if (!isfinite(height)) *reachable = false;
    return height;
}

}  // namespace

// Converting an out-of-range double to an integer is undefined in C++, so the ends saturate. A
// value that is not a number fails the first comparison and gives 0.
uint32_t to_u32_sat(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// The negated comparison catches both values at or below the lower limit and those that are not a
// number; v != v tells them apart, giving 0 for the latter.
int32_t to_i32_sat(double v) {
    if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// Steps needed to go from rate vi to vt at acceleration a: 100 to 300 at 400 takes 80000 / 800 =
// 100 steps. Braking passes a negative a, so both signs cancel. Zero acceleration yields no ramp
// instead of a division by zero.
float estimate_acceleration_distance(float vi, float vt, float a) {
    if (a == 0.0f) return 0.0f;
    return static_cast<float>(static_cast<double>(vt * vt - vi * vi) / (2.0 * a));
}

// Point within d steps at which accelerating from vi must turn into braking to end at vt. Equal
// rates meet halfway: 803 steps give 401.5, which the caller rounds up to 402.
float intersection_distance(float vi, float vt, float a, float d) {
    if (a == 0.0f) return 0.0f;
    return static_cast<float>((2.0 * a * d - vi * vi + vt * vt) / (4.0 * a));
}

// Speed at one end of a distance d when the other end has speed v. Callers pass a negated
// acceleration, which makes the radicand v * v plus a positive term.
float max_allowable_speed(const float a, const float v, const float d) {
    return static_cast<float>(sqrt(static_cast<double>(v * v - 2.0f * a * d)));
}

// Turns the entry and exit speeds into a step profile: ramp up to accelerate_until, cruise to
// decelerate_after, then ramp down. With 803 steps and ramps of 10 and 9, the plateau is 784 and
// braking starts after step 794.
void calculate_trapezoid_for_block(block_t *block, float entry_speed, float exit_speed) {
    const uint32_t initial_rate = speed_to_rate(block->steps_per_mm, entry_speed);
    const uint32_t final_rate = speed_to_rate(block->steps_per_mm, exit_speed);
    block->entry_speed = entry_speed;
    block->exit_speed = exit_speed;

    const int32_t acceleration = static_cast<int32_t>(block->acceleration_st);
    const float nominal = static_cast<float>(block->nominal_rate);
    int32_t accelerate_steps = to_i32_sat(ceil(estimate_acceleration_distance(
        static_cast<float>(initial_rate), nominal, static_cast<float>(acceleration))));
    int32_t decelerate_steps = to_i32_sat(floor(estimate_acceleration_distance(
        nominal, static_cast<float>(final_rate), static_cast<float>(-acceleration))));
    // A ramp comes out negative when the block enters or leaves faster than its nominal rate; it
    // is then dropped.
    if (accelerate_steps < 0) accelerate_steps = 0;
    if (decelerate_steps < 0) decelerate_steps = 0;
    const int32_t events = static_cast<int32_t>(block->step_event_count);
    // The difference without wrapping (as the firmware forms it): only its sign
    // matters when it is negative.
    const int64_t plateau = int64_t{events} - accelerate_steps - decelerate_steps;
    // Two saturated ramps together exceed 32 bits, hence the 64-bit sum above. A negative plateau
    // is reduced to -1 before narrowing, so a large deficit cannot wrap into a positive cruise
    // length.
    int32_t plateau_steps = plateau < 0 ? -1 : static_cast<int32_t>(plateau);

    const uint16_t nominal_timer = rate_to_timer(block->nominal_rate);
    const uint16_t first_timer = rate_to_timer(initial_rate);

    // The ramps overlap, so cruise is never reached and the block switches straight from
    // accelerating to braking where they cross. A crossing before the first step means braking
    // throughout; one at or past the end means accelerating throughout.
    if (plateau_steps < 0) {
        accelerate_steps = to_i32_sat(ceil(
            intersection_distance(static_cast<float>(initial_rate), static_cast<float>(final_rate),
                                  static_cast<float>(acceleration), static_cast<float>(events))));
        if (accelerate_steps < 1) accelerate_steps = 0;
        if (accelerate_steps >= events) accelerate_steps = events;
        plateau_steps = 0;
    }

    // The profile fields belong together and are replaced as a set, or not at all once the block
    // is running. The entry and exit speeds above are stored either way, because the look-ahead
    // passes read them.
    if (!block->busy) {
        block->accelerate_until = static_cast<uint32_t>(accelerate_steps);
        block->decelerate_after = static_cast<uint32_t>(accelerate_steps + plateau_steps);
        block->initial_rate = initial_rate;
        block->final_rate = final_rate;
        block->nominal_timer = nominal_timer;
        block->first_timer = first_timer;
    }
}

// The heights are written only when all three towers can reach the point; on failure the caller's
// array is unchanged.
bool calculate_delta(const float cartesian[3], float heights[3]) {
    const float x = cartesian[X_AXIS], y = cartesian[Y_AXIS], z = cartesian[Z_AXIS];
    bool reachable = true;
    const float h1 = carriage_height(x, y, z, delta_tower1_x, delta_tower1_y, &reachable);
    const float h2 = carriage_height(x, y, z, delta_tower2_x, delta_tower2_y, &reachable);
    const float h3 = carriage_height(x, y, z, delta_tower3_x, delta_tower3_y, &reachable);
    if (!reachable) return false;
    heights[X_AXIS] = h1;
    heights[Y_AXIS] = h2;
    heights[Z_AXIS] = h3;
    return true;
}

}  // namespace reference

namespace ref = reference;
using reference::abs_diff;
using reference::carries_motion;
using reference::FALLBACK_FEEDRATE;
using reference::FEEDRATE_CEILING;
using reference::flow_steps;
using reference::forward_kernel;
using reference::max_u32;
using reference::MIN_PERCENTAGE;
using reference::reverse_kernel;
using reference::to_u32_sat;
using reference::US_PER_SECOND;

// Starts from the same ring and junction history as the globals, which the members of the same
// name hide, hence the :: prefix. Any carried piece is dropped, since its start point belonged to
// the replaced position.
void ReferencePlanner::copy_from_firmware() {
    memcpy(static_cast<void *>(ring), static_cast<const void *>(block_buffer), sizeof ring);
    head = block_buffer_head;
    tail = block_buffer_tail;
    memcpy(position, ::position, sizeof position);
    memcpy(previous_speed, ::previous_speed, sizeof previous_speed);
    memcpy(previous_vector_factor, ::previous_vector_factor, sizeof previous_vector_factor);
    previous_nominal_speed = ::previous_nominal_speed;
    carried.count = 0;
}

// The carried piece is queued first so that its steps run before the change of mix. Only the flags
// and rates of the slot are written; the remaining fields keep whatever the slot held.
void ReferencePlanner::plan_buffer_mix(const uint8_t mix_rate[3]) {
    queue_carried();
    if (wait) wait(wait_context);
    block_t *block = &ring[head];
    block->busy = false;
    block->tools_chang_flag = 1;
    for (unsigned i = 0; i < 3; i++) block->mix_rate[i] = mix_rate[i];
    head = next_block_index(head);
}

// Fills the slot at head in place and publishes it only by advancing head near the end. A move
// that is too short returns false with head, position and the junction history untouched, so its
// steps are still contained in the distance to the next target.
bool ReferencePlanner::append(const Move &move, const int32_t target[4], bool carried_piece) {
    if (wait) wait(wait_context);
    const uint8_t next_head = next_block_index(head);
    block_t *block = &ring[head];

    block->point_x = move.x;
    block->point_y = move.y;
    block->point_z = move.z;
    block->point_e = move.e;
    block->line_num = move.line_num;
    block->sd_block = move.sd_block;
    block->sd_byte = move.sd_byte;
    block->busy = false;
    block->tools_chang_flag = 0;

    const float *spm = Setting.steps_per_mm;
    float feed_rate = move.feed_rate;

    // Distances come from the whole steps actually taken, not from the requested coordinates, so
    // rounding errors do not build up from move to move.
    float delta_mm[4];
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        delta_mm[i] = static_cast<float>(target[i] - position[i]) / spm[i];
    // Flow scales the extruder distance as it scales the steps: 2 mm of filament at 10 % counts as
    // 0.2 mm.
    delta_mm[E_AXIS] = static_cast<float>(static_cast<float>(target[E_AXIS] - position[E_AXIS]) /
                                          spm[E_AXIS] * (Setting.extrude_multiply / 100.0));

    block->steps_x = abs_diff(target[X_AXIS], position[X_AXIS]);
    block->steps_y = abs_diff(target[Y_AXIS], position[Y_AXIS]);
    block->steps_z = abs_diff(target[Z_AXIS], position[Z_AXIS]);
    block->steps_e =
        flow_steps(abs_diff(target[E_AXIS], position[E_AXIS]), Setting.extrude_multiply);
    block->step_event_count =
        max_u32(max_u32(block->steps_x, block->steps_y), max_u32(block->steps_z, block->steps_e));

    // A plain move needs a motor with more than min_segment_steps steps. A carried piece needs
    // just one step, but is still refused if flow scaling leaves none.
    if (block->step_event_count <= (carried_piece ? 0 : Setting.min_segment_steps)) return false;

    uint16_t direction = 0;
    for (unsigned i = 0; i < 4; i++)
        if (target[i] < position[i]) direction |= static_cast<uint16_t>(1u << i);
    block->direction_bits = static_cast<uint16_t>(direction << BLOCK_DIRECTION_SHIFT);
    block->active_extruder = move.extruder;

    // Whether extruder steps remain after flow scaling decides which minimum feed applies.
    if (block->steps_e == 0) {
        if (feed_rate < static_cast<float>(Setting.min_travel_feedrate))
            feed_rate = Setting.min_travel_feedrate;
    } else if (feed_rate < static_cast<float>(Setting.min_feedrate)) {
        feed_rate = Setting.min_feedrate;
    }
    // A feed that is not a number passes both floors, as its comparisons are false, and is caught
    // by this negated test.
    if (!(feed_rate > 0.0f)) feed_rate = FALLBACK_FEEDRATE;
    if (feed_rate > FEEDRATE_CEILING) feed_rate = FEEDRATE_CEILING;

    // A carried piece measures its length on E only when no tower steps.
    const uint32_t few = carried_piece ? 0 : Setting.min_segment_steps;
    // The length must come from a motor that really moves. If no tower exceeds the threshold, the
    // extruder must, since the step count did; this keeps the length from being zero in the
    // reciprocal below.
    const bool towers_short =
        block->steps_x <= few && block->steps_y <= few && block->steps_z <= few;
    if (towers_short) {
        block->millimeters = fabsf(delta_mm[E_AXIS]);
    } else {
        float sum = delta_mm[X_AXIS] * delta_mm[X_AXIS] + delta_mm[Y_AXIS] * delta_mm[Y_AXIS] +
                    delta_mm[Z_AXIS] * delta_mm[Z_AXIS];
        block->millimeters = static_cast<float>(sqrt(static_cast<double>(sum)));
    }

    const float inverse_millimeters = static_cast<float>(1.0 / block->millimeters);
    // Inverse duration of the move: 50 mm/s over 10 mm gives 5 per second, or 0.2 s. At an
    // override of 50 % it becomes 2.5, and the segment time below 400000 us.
    float inverse_second = feed_rate * inverse_millimeters;
    const int32_t percent = percentage < MIN_PERCENTAGE ? MIN_PERCENTAGE : percentage;
    inverse_second = static_cast<float>(static_cast<float>(percent) * inverse_second * 0.01);

    const uint32_t segment_time = to_u32_sat(ceil(US_PER_SECOND / inverse_second));

    // The new block is not counted, as head has not advanced yet. The mask relies on the ring size
    // being a power of two.
    const uint8_t moves_queued = static_cast<uint8_t>((head - tail) & (BLOCK_BUFFER_SIZE - 1u));
    const uint32_t min_segment_time = Setting.min_segment_time;
    // Stretches short segments while the queue is partly filled, less so the fuller it is. With a
    // minimum of 20000 us, a segment of 10000 us becomes 20000 us with 2 blocks queued and 15000
    // us with 4. Moves announced as part of a longer series are exempt.
    if (!move.segments_follow && moves_queued >= 2 && moves_queued < BLOCK_BUFFER_SIZE / 2 &&
        segment_time < min_segment_time) {
        inverse_second = static_cast<float>(
            US_PER_SECOND /
            (segment_time + (2u * (min_segment_time - segment_time)) / moves_queued));
    }

    float current_speed[4];
    // The most restrictive axis sets one factor for all of them, which slows the move without
    // changing its direction. An axis at 200 with a limit of 100 halves every speed.
    float speed_factor = 1.0f;
    for (unsigned i = 0; i < 4; i++) {
        current_speed[i] = delta_mm[i] * inverse_second;
        const double speed = fabs(static_cast<double>(current_speed[i]));
        const double limit = Setting.max_feedrate[i];
        if (limit < speed) {
            const float factor = static_cast<float>(limit / speed);
            if (factor < speed_factor) speed_factor = factor;
        }
    }

    block->nominal_speed = block->millimeters * inverse_second;
    double nominal_rate = ceil(static_cast<float>(block->step_event_count) * inverse_second);
    if (speed_factor < 1.0f) {
        for (float &s : current_speed) s *= speed_factor;
        block->nominal_speed *= speed_factor;
        nominal_rate = static_cast<float>(nominal_rate) * speed_factor;
    }
    block->nominal_rate = planner_step_rate(nominal_rate);

    // Relates the motor with the most steps to the length of the block;
    // calculate_trapezoid_for_block uses it to turn speeds into step rates.
    const float block_steps_per_mm =
        static_cast<float>(block->step_event_count) / block->millimeters;
    block->steps_per_mm = block_steps_per_mm;

    uint32_t acceleration_st;
    if (block->steps_x == 0 && block->steps_y == 0 && block->steps_z == 0) {
        acceleration_st = to_u32_sat(ceil(Setting.retract_acceleration * block_steps_per_mm));
    } else {
        acceleration_st = to_u32_sat(ceil(Setting.acceleration * block_steps_per_mm));
        static constexpr Axis_Enum LIMIT_ORDER[4] = {X_AXIS, Y_AXIS, E_AXIS, Z_AXIS};
        const uint32_t axis_steps[4] = {block->steps_x, block->steps_y, block->steps_z,
                                        block->steps_e};
        const float events = static_cast<float>(block->step_event_count);
        // Each axis is tested with the acceleration left by the axes before it, so the order
        // matters. The limit replaces the block's own value without scaling: at 20000 with half of
        // the steps, an axis would see 10000; a limit of 8000 then sets the block to 8000.
        for (Axis_Enum axis : LIMIT_ORDER) {
            const uint32_t limit = Setting.axis_steps_per_sqr_second[axis];
            if (static_cast<float>(acceleration_st) * static_cast<float>(axis_steps[axis]) /
                    events >
                static_cast<float>(limit))
                acceleration_st = limit;
        }
    }
    block->acceleration_st = acceleration_st;
    // Converted back from the limited and rounded step value, so that the look-ahead passes and
    // the trapezoid work with the same acceleration.
    block->acceleration = static_cast<float>(acceleration_st) / block_steps_per_mm;
    block->acceleration_rate =
        static_cast<float>(acceleration_st / static_cast<double>(STEP_TIMER_HZ));

    float vmax_junction = Setting.max_jerk;
    float current_vector_factor[3];
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        current_vector_factor[i] = delta_mm[i] * inverse_millimeters;
    const float jerk[4] = {Setting.max_x_jerk, Setting.max_y_jerk, Setting.max_z_jerk,
                           Setting.max_e_jerk};
    for (unsigned i = 0; i < 4; i++) {
        const float now = current_speed[i];
        const float before = previous_speed[i];
        const bool too_fast = fabs(static_cast<double>(now)) > static_cast<double>(jerk[i]);
        // Starting or stopping an axis counts as a reversal, because the product is then zero and
        // the speeds differ. An axis at rest in both moves does not.
        const bool reverses = now * before <= 0.0f && now != before;
        if ((too_fast || reverses) && jerk[i] < vmax_junction) vmax_junction = jerk[i];
    }
    if (block->nominal_speed < vmax_junction) vmax_junction = block->nominal_speed;
    block->safe_speed = vmax_junction;

    // Entering faster than safe_speed depends on how well the tower directions agree. After a
    // nominal speed of 50, a 60 degree turn allows 50 * 0.5 = 25; at 90 degrees or more the cosine
    // counts as 0 and safe_speed applies.
    if (moves_queued >= 2 && previous_nominal_speed > 0.0f) {
        float cos_theta = previous_vector_factor[X_AXIS] * current_vector_factor[X_AXIS] +
                          previous_vector_factor[Y_AXIS] * current_vector_factor[Y_AXIS] +
                          previous_vector_factor[Z_AXIS] * current_vector_factor[Z_AXIS];
        if (cos_theta < 0.0f) cos_theta = 0.0f;
        const float junction = previous_nominal_speed * cos_theta;
        vmax_junction = junction >= block->safe_speed ? junction : block->safe_speed;
        if (block->nominal_speed < vmax_junction) vmax_junction = block->nominal_speed;
    }

    block->max_entry_speed = vmax_junction;
    // As the newest block has no successor yet, it must be able to brake to safe_speed within its
    // length; this limits its entry speed.
    const float v_allowable =
        ref::max_allowable_speed(-block->acceleration, block->safe_speed, block->millimeters);
    block->entry_speed = vmax_junction < v_allowable ? vmax_junction : v_allowable;

    block->nominal_length_flag = block->nominal_speed <= v_allowable ? 1 : 0;
    block->recalculate_flag = 1;

    // Junction history for the next append. It changes only once a block is accepted, so a refused
    // move does not count as a predecessor.
    previous_nominal_speed = block->nominal_speed;
    for (unsigned i = 0; i < 4; i++) previous_speed[i] = current_speed[i];
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        previous_vector_factor[i] = current_vector_factor[i];
    // The position takes the full target, while flow reduces or increases only the steps of the
    // block.
    for (unsigned i = 0; i < 4; i++) position[i] = target[i];

    ref::calculate_trapezoid_for_block(block, block->entry_speed, block->safe_speed);
    // Head must advance before the passes run, because they walk from tail to head and have to
    // include the new block.
    head = next_head;
    recalculate();
    return true;
}

// Squared distance of point p from the segment a..b, all in steps, as the exact
// fraction numerator / denominator (long double holds these products exactly:
// below 2^64 for the offsets and reaches the firmware checks).
static bool within_tolerance(const int32_t a[4], const int32_t b[4], const int32_t p[4]) {
    long double ab[4], ap[4], ab_ab = 0, ab_ap = 0, ap_ap = 0;
    for (unsigned i = 0; i < 4; i++) {
        // Widened before subtracting, as the difference of two 32-bit positions may not fit 32
        // bits.
        ab[i] = static_cast<long double>(b[i]) - a[i];
        ap[i] = static_cast<long double>(p[i]) - a[i];
        ab_ab += ab[i] * ab[i];
        ab_ap += ab[i] * ap[i];
        ap_ap += ap[i] * ap[i];
    }
    const long double tolerance = PLANNER_CARRY_TOLERANCE_SQ;
    if (ap_ap <= tolerance) return true;  // the start itself is close enough
    for (unsigned i = 0; i < 4; i++)
        if (fabsl(ab[i]) > PLANNER_CARRY_MAX_REACH) return false;  // not checked: queued
    // The nearest point of the segment is its start, which was already found too far away. A
    // segment of zero length also ends here.
    if (ab_ap <= 0) return ap_ap <= tolerance;
    // The point projects beyond the target, so its distance to the target counts. For target (9,
    // 3) and point (8, 8) the projection is 96 against 90 and the squared distance 26, so the
    // point is off the way.
    if (ab_ap >= ab_ab) {
        long double bp_bp = 0;
        for (unsigned i = 0; i < 4; i++) bp_bp += (ap[i] - ab[i]) * (ap[i] - ab[i]);
        return bp_bp <= tolerance;
    }
    // Perpendicular distance, multiplied out to avoid a division. For a segment of (16, 0, 0, 0),
    // point (8, 1, 2, 0) gives 69 * 256 - 128 * 128 = 1280, exactly a tolerance of 5 * 256; (8, 2,
    // 1, 1) gives 1536 and fails.
    return ap_ap * ab_ab - ab_ap * ab_ap <= tolerance * ab_ab;
}

// Tests all carried points, because an early one can leave the line while the latest is still
// close. With (4, 0), (4, 1) and (4, 2) carried, target (4, 3) fails on the first: 16 * 25 - 16 *
// 16 = 144 exceeds 5 * 25.
bool ReferencePlanner::carried_points_on_the_way(const int32_t target[4]) const {
    for (unsigned k = 0; k < carried.count; k++) {
        for (unsigned i = 0; i < 4; i++)
            if (llabs(static_cast<long long>(carried.point[k][i]) - carried.from[i]) >
                PLANNER_CARRY_MAX_OFFSET)
                return false;
        if (!within_tolerance(carried.from, target, carried.point[k])) return false;
    }
    return true;
}

// Queues the carried moves as one block ending at the last of them. The piece is forgotten
// whatever happens, even if append refuses it or the position is no longer where it started.
void ReferencePlanner::queue_carried() {
    if (carried.count == 0) return;
    if (memcmp(position, carried.from, sizeof position) != 0) {  // position reset meanwhile
        carried.count = 0;
        return;
    }
    carried.count = 0;
    const Move &m = carried.last;
    const float coordinate[4] = {m.x, m.y, m.z, m.e};
    int32_t target[4];
    for (unsigned i = 0; i < 4; i++)
        target[i] = static_cast<int32_t>(lround(coordinate[i] * Setting.steps_per_mm[i]));
    append(m, target, true);
}

// Carried moves leave the position unchanged, so an append that follows takes their steps along: 8
// carried steps and a target of 16 make one block of 16.
void ReferencePlanner::plan_buffer_line(const float x, const float y, const float z, const float e,
                                        float feed_rate, uint8_t extruder, bool segments_follow) {
    // The SD job position is captured now, because a carried move may be queued only after these
    // globals have moved on.
    const Move move{x,           y,        z,      e, feed_rate, extruder, segments_follow,
                    sd_line_num, fptr_buf, sd_byte};
    const float coordinate[4] = {x, y, z, e};
    int32_t target[4];
    for (unsigned i = 0; i < 4; i++)
        target[i] = static_cast<int32_t>(lround(coordinate[i] * Setting.steps_per_mm[i]));

    if (carried.count != 0 && memcmp(position, carried.from, sizeof position) != 0)
        carried.count = 0;
    // Must come before append: it moves the position to the end of the piece, so the new move is
    // measured from there. With (8, 0) carried and target (8, 16), the blocks are (8, 0) and (0,
    // 16).
    if (carried.count != 0 && !carried_points_on_the_way(target)) queue_carried();
    if (append(move, target, false)) {
        carried.count = 0;
        return;
    }
    // Too short: its end point is carried, unless it is where the carried piece
    // (or, with nothing carried, the last queued move) already ends.
    const int32_t *end = carried.count ? carried.point[carried.count - 1] : position;
    // A repeated step position takes no further room among the carried points; only the
    // coordinates, feed and job position of the latest move are kept.
    if (memcmp(end, target, sizeof position) == 0) {
        if (carried.count) carried.last = move;
        return;
    }
    if (carried.count == PLANNER_CARRY_POINTS) {  // no room: the piece so far is queued
        queue_carried();
        if (append(move, target, false)) return;
        if (memcmp(position, target, sizeof position) == 0) return;
    }
    // The start is recorded with the first point only. Later calls compare it with the position to
    // notice a reset.
    if (carried.count == 0) memcpy(carried.from, position, sizeof position);
    memcpy(carried.point[carried.count++], target, sizeof position);
    carried.last = move;
}

// The order of the passes matters: braking sets the entry speeds, acceleration then lowers those
// out of reach, and the trapezoids need the final values of both neighbours.
void ReferencePlanner::recalculate() {
    // Reverse pass: newest first; the newest and the oldest motion block are never current.
    {
        uint8_t index = head;
        block_t *block[3] = {nullptr, nullptr, nullptr};
        while (index != tail) {
            index = prev_block_index(index);
            block_t *candidate = &ring[index];
            if (!carries_motion(candidate)) continue;
            block[2] = block[1];
            block[1] = block[0];
            block[0] = candidate;
            // The block just read is only shifted in, and becomes current when an older one
            // follows. With three moves, only the middle one is recalculated; with fewer, a null
            // neighbour makes the kernel return.
            reverse_kernel(block[1], block[2]);
        }
    }
    // Forward pass: oldest first; the oldest is never changed.
    {
        uint8_t index = tail;
        block_t *block[3] = {nullptr, nullptr, nullptr};
        while (index != head) {
            block_t *candidate = &ring[index];
            if (carries_motion(candidate)) {
                block[0] = block[1];
                block[1] = block[2];
                block[2] = candidate;
                forward_kernel(block[0], block[1]);
            }
            index = next_block_index(index);
        }
        // The calls in the loop lag one block behind, so the newest block still has to be checked
        // against its predecessor.
        forward_kernel(block[1], block[2]);
    }
    // Trapezoids of every block flagged or followed by a flagged block; the newest
    // always, to its safe_speed.
    {
        uint8_t index = tail;
        block_t *current = nullptr;
        block_t *next = nullptr;
        while (index != head) {
            block_t *candidate = &ring[index];
            if (carries_motion(candidate)) {
                current = next;
                next = candidate;
                // A profile depends on the speeds at both ends, so a change in the next block's
                // entry also calls for a new one.
                if (current && (current->recalculate_flag || next->recalculate_flag)) {
                    ref::calculate_trapezoid_for_block(current, current->entry_speed,
                                                       next->entry_speed);
                    // Only the flag of current is cleared. That of next must survive until next
                    // has become current and had its own profile redone.
                    current->recalculate_flag = 0;
                }
            }
            index = next_block_index(index);
        }
        // An empty ring, or one with only mixing changes, leaves next null.
        if (next) {
            ref::calculate_trapezoid_for_block(next, next->entry_speed, next->safe_speed);
            next->recalculate_flag = 0;
        }
    }
}
