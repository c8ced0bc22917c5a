// Arcs (G2, G3) as the segmenter queues them (segment_recorder.h): every segment
// end on or just inside the commanded circle, the angle advancing one way from
// the start to the end, Z and E in proportion to it, chords within the tolerance
// and not shorter than the shortest segment; bad arcs refused with nothing queued.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "Command.h"
#include "Command_delta.h"
#include "harness.h"
#include "main.h"
#include "segment_recorder.h"
#include "setting.h"

namespace {

constexpr double PI = 3.141592653589793;

void run(const char *line) {
    memset(Command_Buffer, 0, sizeof Command_Buffer);
    strncpy(Command_Buffer, line, sizeof Command_Buffer - 1);
    Processing_command();
}

// Start of every case: X10 Y0 Z5 E0 (known, as after G28), absolute, 20 mm/s.
void start_at_x10() {
    const float start[4] = {10, 0, 5, 0};
    memcpy(Current_Position, start, sizeof start);
    memcpy(Destination, start, sizeof start);
    Position_known_set(true);
    Current_Feedrate = Previous_Feedrate = 20;
    run("G90");
    run("M82");
    queued.clear();
}

struct ArcCase {
    const char *name;
    std::vector<const char *> lines;  // after start_at_x10; the last is the arc
    double cx, cy, radius;
    double sweep;   // radians, clockwise negative
    double end[4];  // X, Y, Z, E
};

TEST(Arcs, SegmentEndsFollowTheCircleFromStartToEnd) {
    Get_Printer_Base_Setting();
    Delta_Init();
    const ArcCase cases[] = {
        {"I J counter-clockwise quarter", {"G3 X0 Y10 I-10 J0"}, 0, 0, 10, PI / 2, {0, 10, 5, 0}},
        {"I J clockwise quarter", {"G2 X0 Y-10 I-10 J0"}, 0, 0, 10, -PI / 2, {0, -10, 5, 0}},
        {"I J full circle", {"G2 I-10 J0"}, 0, 0, 10, -2 * PI, {10, 0, 5, 0}},
        {"R counter-clockwise, shorter arc", {"G3 X0 Y10 R10"}, 0, 0, 10, PI / 2, {0, 10, 5, 0}},
        {"R counter-clockwise, longer arc",
         {"G3 X0 Y10 R-10"},
         10,
         10,
         10,
         3 * PI / 2,
         {0, 10, 5, 0}},
        {"R clockwise, shorter arc", {"G2 X0 Y10 R10"}, 10, 10, 10, -PI / 2, {0, 10, 5, 0}},
        {"R half circle", {"G2 X-10 Y0 R10"}, 0, 0, 10, -PI, {-10, 0, 5, 0}},
        {"helix with filament", {"G3 Z7 I-10 J0 E3 F1200"}, 0, 0, 10, 2 * PI, {10, 0, 7, 3}},
        {"relative words",
         {"G91", "M83", "G2 X-10 Y-10 I-10 J0 E0.5", "G90"},
         0,
         0,
         10,
         -PI / 2,
         {0, -10, 5, 0.5}},
        {"small radius", {"G3 X9 Y0 I-0.5 J0"}, 9.5, 0, 0.5, PI, {9, 0, 5, 0}},
        {"large radius",
         {"G3 X-10 Y0 I-10 J-150"},
         0,
         -150,
         sqrt(150.0 * 150 + 100),
         2 * asin(10 / sqrt(22600.0)),
         {-10, 0, 5, 0}},
    };
    for (const ArcCase &c : cases) {
        SCOPED_TRACE(c.name);
        start_at_x10();
        for (const char *line : c.lines) run(line);
        ASSERT_GE(queued.size(), 2u);
        double swept = 0, previous = atan2(0 - c.cy, 10 - c.cx), farthest = 0;
        for (size_t k = 0; k < queued.size(); k++) {
            const Segment &s = queued[k];
            const double dx = s.cartesian[0] - c.cx, dy = s.cartesian[1] - c.cy;
            const double r = sqrt(dx * dx + dy * dy);
            farthest = std::max(farthest, fabs(r - c.radius));
            double step = atan2(dy, dx) - previous;
            if (step > PI) step -= 2 * PI;
            if (step < -PI) step += 2 * PI;
            EXPECT_GE(step * c.sweep, 0.0) << "segment " << k << " goes back";
            swept += step;
            previous = atan2(dy, dx);
            const double f = swept / c.sweep;  // Z and E in proportion to the angle
            EXPECT_NEAR(s.cartesian[2], 5 + (c.end[2] - 5) * f, 1e-3) << k;
            EXPECT_NEAR(s.e, c.end[3] * f, 1e-3) << k;
            EXPECT_EQ(s.segments_follow, k + 1 < queued.size()) << k;
        }
        EXPECT_LE(farthest, ARC_CHORD_TOLERANCE_MM);
        EXPECT_NEAR(swept, c.sweep, 1e-4);
        for (unsigned i = 0; i < 4; i++) EXPECT_NEAR(Current_Position[i], c.end[i], 1e-4) << i;
        for (unsigned i = 0; i < 3; i++)
            EXPECT_NEAR(queued.back().cartesian[i], c.end[i], 1e-4) << i;
    }
}

// Chords: within the tolerance of the circle, and none shorter than the shortest
// segment, so that a tiny radius does not turn into a flood of tiny moves.
TEST(Arcs, ChordsAreAsLongAsTheToleranceAllowsAndNotShorterThanTheShortestSegment) {
    Get_Printer_Base_Setting();
    Delta_Init();
    struct Case {
        const char *line;
        double radius;
    } cases[] = {{"G3 I-10 J0", 10},
                 {"G3 I-100 J0", 100},
                 {"G3 I-0.07 J0", 0.07},
                 {"G3 I-1 J0", 1},
                 {"G3 I-0.3 J0", 0.3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        start_at_x10();
        Current_Feedrate = Previous_Feedrate = 1e4f;  // so fast that every chord is one segment
        run(c.line);
        ASSERT_GE(queued.size(), 2u);
        // Farthest from the circle: a chord's ends or its middle.
        double shortest = 1e9, farthest = 0, x = 10, y = 0;
        const double cx = 10 - c.radius;
        for (const Segment &s : queued) {
            shortest = std::min(shortest, hypot(s.cartesian[0] - x, s.cartesian[1] - y));
            for (double f : {0.5, 1.0}) {
                const double px = x + (s.cartesian[0] - x) * f, py = y + (s.cartesian[1] - y) * f;
                farthest = std::max(farthest, fabs(hypot(px - cx, py) - c.radius));
            }
            x = s.cartesian[0], y = s.cartesian[1];
        }
        EXPECT_GE(shortest, ARC_SEGMENT_MIN_MM - 1e-4);
        const size_t n = queued.size();
        const double needed = ceil(PI / acos(1 - ARC_CHORD_TOLERANCE_MM / c.radius));
        if (n >= needed) {  // the tolerance decides, with no more chords than it needs
            EXPECT_EQ(n, needed);
            // Half inside, half outside; the first and last chords, from a point
            // on the circle to one outside it, come three quarters of it inside.
            EXPECT_LE(farthest, 0.75 * ARC_CHORD_TOLERANCE_MM + 1e-5);
        } else {  // the shortest segment does: one chord more would be too short
            EXPECT_LT(2 * c.radius * sin(PI / (n + 1)), ARC_SEGMENT_MIN_MM);
        }
    }
}

// Bad arcs: an "Error:" line, nothing queued, and neither the position nor the
// base of the next relative move changes.
TEST(Arcs, BadArcsAreRefusedAndKeepThePosition) {
    struct Case {
        const char *line;
        const char *reason;
    };
    const Case cases[] = {
        {"G2 X50 Y0 R10", "radius too small for the distance"},
        {"G2 X10 Y20 R5 I2.5 J-1", "radius too small for the distance"},  // R wins over I, J
        {"G3 X10 Y0 R5", "no length (R with the start as the end)"},
        {"G2 X20 Y0", "no length (zero radius)"},
        {"G2 X20 Y3 I5 J0", "end not on the arc's circle"},
        {"G2 X20 Y0 Inan J0", "not a number"},
        {"G2 X20 Rinf", "not a number"},
        {"G2 X20 Y0 I5 J0 E1e39", "not a number"},
        {"G3 I-300 J0", "out of reach"},
        {"G3 I-1e30 J0", "too long"},
    };
    harness::boot();
    harness::run_for(300 * sim::MS);
    Current_Position[X_AXIS] = Destination[X_AXIS] = 10;
    Position_known_set(true);  // as after G28
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        queued.clear();
        harness::take_output();
        EXPECT_EQ(harness::command(c.line),
                  std::string("Error: Arc ignored: ") + c.reason + "\nok\r\n");
        EXPECT_TRUE(queued.empty());
        EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 10.0f);
        EXPECT_FLOAT_EQ(Current_Position[Y_AXIS], 0.0f);
        for (unsigned i = 0; i < 4; i++) EXPECT_EQ(Destination[i], Current_Position[i]) << i;
    }
    harness::command("G91");
    harness::command("G1 X5 F3000");  // relative to 10, not to a refused target
    EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 15.0f);
}

// A feed rate given with an arc stays in effect, as with any move.
TEST(Arcs, AnArcsFeedRateStaysInEffect) {
    Get_Printer_Base_Setting();
    Delta_Init();
    start_at_x10();
    run("G3 X0 Y10 I-10 J0 F1200");
    EXPECT_FLOAT_EQ(Current_Feedrate, 20.0f);
    EXPECT_FLOAT_EQ(Previous_Feedrate, 20.0f);
    queued.clear();
    run("G1 X0 Y0");
    ASSERT_FALSE(queued.empty());
    EXPECT_FLOAT_EQ(Current_Feedrate, 20.0f);
}

}  // namespace
