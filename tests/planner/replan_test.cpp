// The firmware's planner (cheap exact arithmetic, look-ahead passes that stop
// where nothing can change) against the reference planner (double arithmetic,
// full passes after every append): every field of every block, the ring indices
// and the planner state must be bit for bit the same after every append, on long
// random move streams and on delta segmenter streams, with a consumer releasing
// blocks at random points and a busy tail (the step tick executing it).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>

#include "Command_delta.h"
#include "main.h"
#include "planner.h"
#include "reference_planner.h"
#include "setting.h"
#include "sim.h"

namespace {

#define BLOCK_FIELDS(X)                                                                      \
    X(point_x)                                                                               \
    X(point_y)                                                                               \
    X(point_z)                                                                               \
    X(point_e)                                                                               \
    X(steps_x) X(steps_y) X(steps_z) X(steps_e) X(step_event_count) X(accelerate_until)      \
        X(decelerate_after) X(acceleration_rate) X(direction_bits) X(active_extruder)        \
            X(steps_per_mm) X(nominal_speed) X(entry_speed) X(exit_speed) X(max_entry_speed) \
                X(millimeters) X(acceleration) X(safe_speed) X(fanspeed) X(recalculate_flag) \
                    X(nominal_length_flag) X(nominal_rate) X(initial_rate) X(final_rate)     \
                        X(acceleration_st) X(fan_speed) X(nominal_timer) X(first_timer)      \
                            X(tools_chang_flag) X(mix_rate) X(sd_block) X(line_num) X(sd_byte)

template <typename T>
bool same_bits(const T &a, const T &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

bool same_start(const block_start_t &a, const block_start_t &b) {
    const step_run_t &x = a.run, &y = b.run;
    return x.x_error == y.x_error && x.y_error == y.y_error && x.z_error == y.z_error &&
           x.e_error == y.e_error && x.completed == y.completed &&
           x.acc_step_rate == y.acc_step_rate && x.acceleration_time == y.acceleration_time &&
           x.deceleration_time == y.deceleration_time && x.cruise_last == y.cruise_last &&
           x.nominal_timer == y.nominal_timer && x.short_periods == y.short_periods &&
           a.period == b.period && a.steps == b.steps;
}

// The first difference between the firmware's ring and state and the reference's,
// or an empty string.
std::string first_difference(const ReferencePlanner &ref) {
    char text[160];
    for (unsigned i = 0; i < BLOCK_BUFFER_SIZE; i++) {
        const block_t &a = block_buffer[i];
        const block_t &b = ref.ring[i];
#define COMPARE_FIELD(name)                                                                        \
    if (!same_bits(a.name, b.name)) {                                                              \
        snprintf(text, sizeof text, "block %u (tail %u, head %u): " #name, i, ref.tail, ref.head); \
        return text;                                                                               \
    }
        BLOCK_FIELDS(COMPARE_FIELD)
#undef COMPARE_FIELD
        if (a.busy != b.busy) return "busy of block " + std::to_string(i);
    }
    if (block_buffer_head != ref.head || block_buffer_tail != ref.tail) return "ring indices";
    // The start record kept beside each queued move is the one its profile gives.
    for (uint8_t i = block_buffer_tail; i != block_buffer_head; i = next_block_index(i)) {
        const block_t &b = block_buffer[i];
        if (b.tools_chang_flag) continue;
        const block_start_t want =
            Step_block_start(b, {b.accelerate_until, b.decelerate_after, b.initial_rate,
                                 b.final_rate, b.nominal_timer, b.first_timer});
        if (!same_start(block_start[i], want)) return "start record of block " + std::to_string(i);
    }
    if (!same_bits(position, ref.position)) return "position";
    if (!same_bits(previous_speed, ref.previous_speed)) return "previous_speed";
    if (!same_bits(previous_vector_factor, ref.previous_vector_factor))
        return "previous_vector_factor";
    if (!same_bits(previous_nominal_speed, ref.previous_nominal_speed))
        return "previous_nominal_speed";
    return "";
}

unsigned queued() {
    return static_cast<uint8_t>(block_buffer_head - block_buffer_tail) % BLOCK_BUFFER_SIZE;
}

// Both planners side by side, with the step tick's part on both rings.
//
// One call may append two blocks (a carried piece, then the move), so a call can
// find the ring full although the consumer left room for one. Where the firmware
// waits for room (sim wait hook) the step tick releases blocks, and the
// reference, wherever its ring is full when it is about to append, applies what
// the consumer did at that point. Each call must wait as often on both sides.
class Replan : public ::testing::Test {
protected:
    ReferencePlanner ref{};
    std::mt19937 rng{2718};
    unsigned appends = 0;

    unsigned full_appends = 0;  // appends that found 62 blocks queued

    struct Release {
        unsigned blocks;
        bool busy;
    };
    Release events[4096];
    unsigned recorded = 0, replayed = 0;

    void SetUp() override {
        Get_Printer_Base_Setting();
        Delta_Init();
        Block_clean();
        plan_init();
        ref.copy_from_firmware();
        sim::set_wait_hook(on_wait, this);
        ref.wait = replay_wait;
        ref.wait_context = this;
    }
    void TearDown() override { sim::set_wait_hook(nullptr, nullptr); }

    static void on_wait(void *ctx) {
        Replan &t = *static_cast<Replan *>(ctx);
        if (queued() < BLOCK_BUFFER_SIZE - 1) return;  // not the planner's wait
        const Release e{1 + (t.unit() < 0.2f ? static_cast<unsigned>(t.unit() * 5) : 0u),
                        t.unit() < 0.7f};
        if (t.recorded < std::size(t.events)) t.events[t.recorded++] = e;
        for (unsigned n = 0; n < e.blocks; n++) Discard_current_block();
        if (e.busy) block_buffer[block_buffer_tail].busy = true;
    }

    static void replay_wait(void *ctx) {
        Replan &t = *static_cast<Replan *>(ctx);
        if (t.ref.queued() < BLOCK_BUFFER_SIZE - 1) return;
        ASSERT_LT(t.replayed, t.recorded) << "the reference waited where the firmware did not";
        const Release &e = t.events[t.replayed++];
        for (unsigned n = 0; n < e.blocks; n++) t.ref.discard_tail();
        if (e.busy) t.ref.ring[t.ref.tail].busy = true;
    }

    float unit() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); }

    void release(unsigned n) {
        while (n-- && queued() > 0) {
            Discard_current_block();
            ref.discard_tail();
        }
    }
    void start_tail() {  // the step tick starts the oldest block
        if (queued() == 0) return;
        block_buffer[block_buffer_tail].busy = true;
        ref.ring[ref.tail].busy = true;
    }
    // The consumer at a random point. As in printing, the ring mostly stays full:
    // the step tick releases a block when the producer waits for one, now and then
    // a few more (a run of short blocks), rarely all of them (the print paused).
    // Both ends of the ring thus move relative to each other in every way.
    void consume() {
        const float r = unit();
        if (queued() == BLOCK_BUFFER_SIZE - 1)
            release(1 + (r < 0.2f ? static_cast<unsigned>(unit() * 6) : 0));
        else if (r < 0.1f)
            release(1 + static_cast<unsigned>(unit() * 3));
        else if (r < 0.105f)
            release(BLOCK_BUFFER_SIZE);
        if (unit() < 0.6f) start_tail();
    }

    void line(float x, float y, float z, float e, float feed) {
        if (queued() == BLOCK_BUFFER_SIZE - 2) full_appends++;
        recorded = replayed = 0;
        Plan_buffer_line(x, y, z, e, feed, 0);
        ref.plan_buffer_line(x, y, z, e, feed, 0);
        ASSERT_EQ(replayed, recorded);
        appends++;
    }
    void mix(const uint8_t rates[3]) {
        recorded = replayed = 0;
        Plan_buffer_mix(rates);
        ref.plan_buffer_mix(rates);
        ASSERT_EQ(replayed, recorded);
    }

    // The next move of a print path from `at`: a line to a random point of the
    // bed, or a short perimeter-like step, extruding, or now and then a travel
    // with a retraction; sometimes one layer up. Returns its feed rate (mm/s).
    float print_move(const float at[4], float to[4]) {
        if (unit() < 0.04f) {  // a retract or a prime: the extruder alone
            for (unsigned i = 0; i < 4; i++) to[i] = at[i];
            to[E_AXIS] += unit() < 0.5f ? -2.0f : 2.0f;
            return 40;
        }
        const bool travel = unit() < 0.15f;
        const float angle = unit() * 6.2831853f, radius = unit() * 90.0f;
        to[X_AXIS] = radius * cosf(angle);
        to[Y_AXIS] = radius * sinf(angle);
        if (unit() < 0.3f) {
            to[X_AXIS] = at[X_AXIS] + (unit() - 0.5f) * 4;
            to[Y_AXIS] = at[Y_AXIS] + (unit() - 0.5f) * 4;
        }
        to[Z_AXIS] = at[Z_AXIS] + (unit() < 0.05f ? 0.2f : 0.0f);
        const float dx = to[X_AXIS] - at[X_AXIS], dy = to[Y_AXIS] - at[Y_AXIS];
        to[E_AXIS] = at[E_AXIS] + (travel ? -0.5f * unit() : sqrtf(dx * dx + dy * dy) * 0.033f);
        return travel ? 150 + unit() * 250 : 20 + unit() * 60;
    }
};

#define EXPECT_SAME_AS_REFERENCE(what)                        \
    do {                                                      \
        const std::string difference = first_difference(ref); \
        ASSERT_EQ(difference, "") << what;                    \
    } while (0)

// Settings that give the look-ahead different work: the built-in machine; a low
// acceleration, whose deceleration ramps span the whole ring; a flow factor and a
// feed-rate override; a long minimum segment time (slowdown while filling).
struct Variant {
    const char *name;
    float acceleration;
    uint16_t extrude_multiply;
    int32_t percent;
    uint32_t min_segment_time;
};
constexpr Variant VARIANTS[] = {
    {"built-in", 0, 0, 100, 0},
    {"low acceleration", 150, 0, 100, 0},
    {"flow 150 %, override 70 %", 0, 150, 70, 0},
    {"long minimum segment time", 0, 0, 100, 200000},
};

void apply(const Variant &v) {
    if (v.acceleration > 0) Setting.acceleration = v.acceleration;
    if (v.extrude_multiply) Setting.extrude_multiply = v.extrude_multiply;
    percentage = v.percent;
    if (v.min_segment_time) Setting.min_segment_time = v.min_segment_time;
}

// Random carriage moves: short and long, reversals, slow and fast feeds, extruder
// only moves and retractions, mixing changes, moves too short to queue.
TEST_F(Replan, RandomMoveStreamsGiveTheReferenceRing) {
    for (const Variant &variant : VARIANTS) {
        Get_Printer_Base_Setting();
        apply(variant);
        float pos[4] = {400, 400, 400, 0};
        for (int n = 0; n < 12000; n++) {
            const float r = unit();
            if (r < 0.03f) {
                const uint8_t rates[3] = {static_cast<uint8_t>(unit() * 100), 30, 20};
                mix(rates);
            } else if (r < 0.04f) {  // a waiting command: the carried piece is queued
                recorded = replayed = 0;
                plan_flush_carried();
                ref.queue_carried();
                ASSERT_EQ(replayed, recorded);
                EXPECT_SAME_AS_REFERENCE(variant.name << ", flush " << n);
            } else {
                const float length = r < 0.7f ? 0.02f + unit() * 0.4f : unit() * 20.0f;
                if (unit() < 0.9f)
                    for (unsigned i = 0; i < 3; i++) {
                        const float step = (unit() * 2 - 1) * length;
                        if (pos[i] + step > 300 && pos[i] + step < 500) pos[i] += step;
                    }
                if (unit() < 0.6f) pos[E_AXIS] += (unit() - 0.2f) * length;
                const float feed = unit() < 0.1f ? unit() * 5 : 5 + unit() * 300;
                line(pos[0], pos[1], pos[2], pos[3], feed);
                EXPECT_SAME_AS_REFERENCE(variant.name << ", move " << n);
            }
            consume();
        }
    }
    EXPECT_GT(appends, 40000u);
}

// calculate_delta against the reference's double root and sum over points in and
// far beyond the rods' reach: the same refusals and the same heights, bit for bit.
TEST_F(Replan, CarriageHeightsAreTheReferenceOnes) {
    std::uniform_real_distribution<float> across(-500.0f, 500.0f), up(-50.0f, 400.0f);
    unsigned reachable = 0;
    for (int n = 0; n < 3000000; n++) {
        const float point[3] = {across(rng), across(rng), up(rng)};
        float heights[3];
        const bool in_reach = reference::calculate_delta(point, heights);
        ASSERT_EQ(calculate_delta(point), in_reach)
            << point[0] << " " << point[1] << " " << point[2];
        if (!in_reach) continue;
        reachable++;
        for (unsigned t = 0; t < 3; t++)
            ASSERT_TRUE(same_bits(delta[t], heights[t]))
                << "tower " << t << " at " << point[0] << " " << point[1] << " " << point[2];
    }
    EXPECT_GT(reachable, 300000u);
}

// Print paths as the delta segmenter cuts them (the statements of its loop), the
// carriage heights from the firmware's calculate_delta against the reference's.
TEST_F(Replan, DeltaSegmenterStreamsGiveTheReferenceRing) {
    for (const Variant &variant : VARIANTS) {
        Get_Printer_Base_Setting();
        Delta_Init();
        apply(variant);
        float at[4] = {0, 0, 0.3f, 0};
        for (int move = 0; move < 250; move++) {
            float target[4];
            const float feed = print_move(at, target);
            const float dx = target[X_AXIS] - at[X_AXIS], dy = target[Y_AXIS] - at[Y_AXIS];
            const float mm = sqrtf(dx * dx + dy * dy);

            int32_t steps = static_cast<int32_t>(delta_segments_per_second * (mm / feed));
            if (steps < 1) steps = 1;
            float difference[4];
            for (unsigned i = 0; i < 4; i++) difference[i] = target[i] - at[i];
            for (int32_t s = 1; s <= steps; s++) {
                const float fraction = static_cast<float>(s) / static_cast<float>(steps);
                for (unsigned i = 0; i < 4; i++) Destination[i] = difference[i] * fraction + at[i];
                float heights[3];
                ASSERT_TRUE(reference::calculate_delta(Destination, heights));
                ASSERT_TRUE(calculate_delta(Destination));
                for (unsigned t = 0; t < 3; t++)
                    ASSERT_TRUE(same_bits(delta[t], heights[t])) << "tower " << t;
                if (queued() == BLOCK_BUFFER_SIZE - 2) full_appends++;
                recorded = replayed = 0;
                Plan_buffer_line(delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS], Destination[E_AXIS],
                                 feed, 0);
                ref.plan_buffer_line(heights[X_AXIS], heights[Y_AXIS], heights[Z_AXIS],
                                     Destination[E_AXIS], feed, 0);
                ASSERT_EQ(replayed, recorded);
                appends++;
                EXPECT_SAME_AS_REFERENCE(variant.name << ", move " << move << ", segment " << s);
                consume();
            }
            for (unsigned i = 0; i < 4; i++) at[i] = target[i];
        }
    }
    EXPECT_GT(appends, 20000u);
}

// The segmenter itself: whole moves through Prepare_linear_move, the ring kept
// full by a step tick that releases blocks only while the producer waits for
// room. The reference cuts the same moves in plain double-precision arithmetic:
// each segment's feed is the move's feed times the carriage chord of the segment
// (between the heights of its ends) over its Cartesian length, every segment but
// the last marked as followed by more, and an extruder-only move is one block.
// The rings are compared after every move; each move is also checked to have
// waited as often as the replay.
class ReplanSegmenter : public Replan {
protected:
    void reference_move(const float from[4], const float to[4], float feed) {
        float difference[4];
        for (unsigned i = 0; i < 4; i++) difference[i] = to[i] - from[i];
        float cartesian_mm = static_cast<float>(sqrt(static_cast<double>(
            difference[X_AXIS] * difference[X_AXIS] + difference[Y_AXIS] * difference[Y_AXIS] +
            difference[Z_AXIS] * difference[Z_AXIS])));
        const bool extruder_only = cartesian_mm < 1.0000001e-6f;
        if (extruder_only) cartesian_mm = fabsf(difference[E_AXIS]);
        if (cartesian_mm < 1.0000001e-6f) return;
        if (feed < Setting.min_feedrate) feed = Setting.min_feedrate;
        float seconds = (6000.0f * cartesian_mm) / (60.0f * feed);
        seconds = seconds / static_cast<float>(Setting.extrude_multiply);
        int32_t steps = static_cast<int32_t>(delta_segments_per_second * seconds);
        if (steps < 1 || extruder_only) steps = 1;
        const float feed_rate = static_cast<float>(Setting.extrude_multiply) * feed / 100.0f;
        const float segment_mm = cartesian_mm / static_cast<float>(steps);
        float point[4], before[3], heights[3] = {0, 0, 0};
        ASSERT_TRUE(reference::calculate_delta(from, before));
        for (int32_t s = 1; s <= steps; s++) {
            const float fraction = static_cast<float>(s) / static_cast<float>(steps);
            for (unsigned i = 0; i < 4; i++) point[i] = difference[i] * fraction + from[i];
            ASSERT_TRUE(reference::calculate_delta(point, heights));
            float sum = 0;
            for (unsigned t = 0; t < 3; t++)
                sum += (heights[t] - before[t]) * (heights[t] - before[t]);
            const float chord = static_cast<float>(sqrt(static_cast<double>(sum)));
            const float feed_here =
                extruder_only || chord == 0 ? feed_rate : feed_rate * (chord / segment_mm);
            ref.plan_buffer_line(heights[X_AXIS], heights[Y_AXIS], heights[Z_AXIS], point[E_AXIS],
                                 feed_here, 0, s < steps);
            memcpy(before, heights, sizeof before);
            appends++;
        }
    }
};

TEST_F(ReplanSegmenter, WholeMovesGiveTheReferenceRing) {
    for (const Variant &variant : VARIANTS) {
        Get_Printer_Base_Setting();
        Delta_Init();
        apply(variant);
        for (float &p : Current_Position) p = 0;
        Current_Position[Z_AXIS] = 0.3f;
        ASSERT_TRUE(calculate_delta(Current_Position));
        Block_clean();
        plan_init();
        Position_known_set(true);  // as after G28
        ref.copy_from_firmware();
        for (int move = 0; move < 300; move++) {
            float to[4];
            const float feed = print_move(Current_Position, to);
            float from[4];
            memcpy(from, Current_Position, sizeof from);

            recorded = replayed = 0;
            memcpy(Destination, to, sizeof to);
            Current_Feedrate = feed;
            Prepare_linear_move();
            reference_move(from, to, feed);
            ASSERT_EQ(replayed, recorded) << variant.name << ", move " << move;
            EXPECT_SAME_AS_REFERENCE(variant.name << ", move " << move);
            // Between moves the step tick runs on as in consume().
            consume();
        }
    }
    EXPECT_GT(appends, 30000u);
}

}  // namespace
