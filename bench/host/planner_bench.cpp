// Plan_buffer_line with its look-ahead, fed the segments the delta segmenter
// makes while printing: 0.25 mm Cartesian segments (50 mm/s at 200 segments/s)
// around a circle of 40 mm radius, all three towers moving, with extrusion.
//
//   BM_PlanSegment_FullRing   63 blocks queued: the consumer releases the oldest,
//                             the producer appends one (the steady state of a
//                             print: the ring is full and each step-tick release
//                             lets one segment in).
//   BM_PlanSegment_EmptyRing  nothing queued: append one, release it.
//   BM_PlanSegment_FullRing_Zigzag  full ring, every segment turning by 90
//                             degrees at alternating feed rates: junctions and
//                             passes with work to do at every block.
#include <benchmark/benchmark.h>
#include <math.h>

#include "planner.h"
#include "setting.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr float FEED = 50.0f;  // mm/s
constexpr float SEGMENT_MM = 0.25f;
constexpr float CIRCLE_RADIUS = 40.0f;
constexpr float FILAMENT_PER_MM = 0.033f;
constexpr unsigned PATH_POINTS = 1006;  // 2 pi 40 / 0.25: one lap

// Carriage heights of the built-in delta geometry (radius 221 mm, rods 460 mm,
// towers at 210, 330 and 90 degrees), enough to give the planner realistic moves.
struct Point {
    float tower[3];
    float e;
};
Point path[PATH_POINTS];

void make_path(bool zigzag) {
    const double radius = 221.0, rod = 460.0;
    const double angle[3] = {210.0, 330.0, 90.0};
    float e = 0;
    for (unsigned i = 0; i < PATH_POINTS; i++) {
        double x, y;
        if (zigzag) {  // a staircase: +X, +Y, +X, +Y ... then back
            const unsigned half = PATH_POINTS / 2;
            const unsigned k = i < half ? i : PATH_POINTS - i;
            x = -60 + SEGMENT_MM * ((k + 1) / 2);
            y = -60 + SEGMENT_MM * (k / 2);
        } else {
            const double a = 2 * PI * i / PATH_POINTS;
            x = CIRCLE_RADIUS * cos(a);
            y = CIRCLE_RADIUS * sin(a);
        }
        for (unsigned t = 0; t < 3; t++) {
            const double tx = radius * cos(angle[t] * PI / 180),
                         ty = radius * sin(angle[t] * PI / 180);
            path[i].tower[t] = static_cast<float>(
                10.0 + sqrt(rod * rod - (x - tx) * (x - tx) - (y - ty) * (y - ty)));
        }
        path[i].e = e += SEGMENT_MM * FILAMENT_PER_MM;
    }
}

unsigned next_point;
float lap_e;
uint64_t calls;

void append_segment(float feed) {
    calls++;
    const Point &p = path[next_point];
    Plan_buffer_line(p.tower[0], p.tower[1], p.tower[2], lap_e + p.e, feed, 0);
    if (++next_point == PATH_POINTS) {
        next_point = 0;
        lap_e += p.e;
    }
}

void reset_planner(bool zigzag) {
    Get_Printer_Base_Setting();
    make_path(zigzag);
    Block_clean();
    next_point = 0;
    lap_e = 0;
    const Point &start = path[0];
    for (unsigned t = 0; t < 3; t++)
        position[t] = static_cast<int32_t>(lround(start.tower[t] * Setting.steps_per_mm[t]));
    position[E_AXIS] = 0;
    next_point = 1;
}

unsigned queued() {
    return static_cast<uint8_t>(block_buffer_head - block_buffer_tail) % BLOCK_BUFFER_SIZE;
}

// Segments of 8 steps or fewer on every motor are carried into the next one, as
// in a real print; the loop appends until one block is queued again. Items are
// Plan_buffer_line calls; "blocks" counts the queued ones.
void append_block(float feed) {
    const uint8_t head = block_buffer_head;
    while (block_buffer_head == head) append_segment(feed);
}

void report(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(calls));
    state.counters["blocks"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void full_ring(benchmark::State &state, bool zigzag) {
    reset_planner(zigzag);
    unsigned n = 0;
    auto feed = [&] { return zigzag && (n++ & 1) ? FEED / 2 : FEED; };
    while (queued() < BLOCK_BUFFER_SIZE - 1) append_block(feed());
    calls = 0;
    for (auto _ : state) {
        Discard_current_block();
        append_block(feed());
    }
    report(state);
}

void BM_PlanSegment_FullRing(benchmark::State &state) { full_ring(state, false); }
void BM_PlanSegment_FullRing_Zigzag(benchmark::State &state) { full_ring(state, true); }

void BM_PlanSegment_EmptyRing(benchmark::State &state) {
    reset_planner(false);
    calls = 0;
    for (auto _ : state) {
        append_block(FEED);
        Discard_current_block();
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_PlanSegment_FullRing);
BENCHMARK(BM_PlanSegment_FullRing_Zigzag);
BENCHMARK(BM_PlanSegment_EmptyRing);
