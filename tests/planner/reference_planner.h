// The planner and the delta segment end as first written, in the plain
// double-precision form (double divisions, double roots, ceil, floor, lround),
// with the full look-ahead passes over every queued block after each append: the
// reference the firmware's cheaper forms must reproduce bit for bit.
//
// It keeps a ring and planner state of its own, reads the same settings and
// globals as the firmware (Setting, percentage, the SD job counters) and has no
// side effects on pins. Its consumer operations mirror the step tick's part.
//
// Moves too short to queue are carried as the firmware carries them (planner.h):
// kept as a list of end points, merged into the next move only when every one
// lies within the tolerance of its straight path (distance to a segment in the
// textbook form, exact in long double), otherwise queued first as a block of
// their own. `wait` (if set) runs where the firmware waits for ring space.
#pragma once

#include <stdint.h>

#include "planner.h"

struct ReferencePlanner {
    block_t ring[BLOCK_BUFFER_SIZE];
    uint8_t head, tail;
    int32_t position[4];
    float previous_speed[4];
    float previous_vector_factor[3];
    float previous_nominal_speed;

    // One call of plan_buffer_line as given, with the SD job position of then.
    struct Move {
        float x, y, z, e, feed_rate;
        uint8_t extruder;
        bool segments_follow;  // no short-segment slowdown (planner.h)
        uint32_t line_num, sd_block, sd_byte;
    };
    struct Carried {
        unsigned count;  // distinct end points carried since `from`
        int32_t from[4];
        int32_t point[PLANNER_CARRY_POINTS][4];  // step positions, oldest first
        Move last;
    } carried;

    void (*wait)(void *context);  // called before every append, ring full or not
    void *wait_context;

    // The firmware's state right now (ring, indices, planner state); nothing
    // carried (call it where the firmware has nothing carried either).
    void copy_from_firmware();
    unsigned queued() const { return static_cast<uint8_t>(head - tail) % BLOCK_BUFFER_SIZE; }

    void plan_buffer_line(float x, float y, float z, float e, float feed_rate, uint8_t extruder,
                          bool segments_follow = false);
    void plan_buffer_mix(const uint8_t mix_rate[3]);
    void queue_carried();  // the carried piece as its own block (Queue_wait)
    void discard_tail() {
        if (head != tail) tail = next_block_index(tail);
    }

    void recalculate();  // reverse, forward and trapezoid passes over the whole ring

private:
    bool append(const Move &move, const int32_t target[4], bool carried_piece);
    bool carried_points_on_the_way(const int32_t target[4]) const;
};

namespace reference {

// Saturating conversions of the double results (NaN gives 0).
uint32_t to_u32_sat(double v);
int32_t to_i32_sat(double v);

float estimate_acceleration_distance(float vi, float vt, float a);
float intersection_distance(float vi, float vt, float a, float d);
float max_allowable_speed(float a, float v, float d);
void calculate_trapezoid_for_block(block_t *block, float entry_speed, float exit_speed);

// Carriage heights of a Cartesian point in the plain form (double root
// and sum); false where the firmware's calculate_delta refuses the point.
bool calculate_delta(const float cartesian[3], float heights[3]);

}  // namespace reference
