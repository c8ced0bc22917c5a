// Delta geometry, inverse kinematics and the segmentation of linear moves.
//
// Plan_buffer_line is replaced at the link seam by a recorder (this program links
// no other definition of it, nor of the carried-move functions that live beside
// it: the recorder carries nothing), so each test sees exactly the segments the
// segmenter queued, with the feed rate it passed.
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

std::vector<Segment> queued;

void Plan_buffer_line(const float x, const float y, const float z, const float e, float feed_rate,
                      uint8_t extruder, bool segments_follow) {
    queued.push_back({x,
                      y,
                      z,
                      e,
                      feed_rate,
                      extruder,
                      segments_follow,
                      {Destination[X_AXIS], Destination[Y_AXIS], Destination[Z_AXIS]}});
}
void plan_flush_carried() {}
void plan_forget_carried() {}
bool Plan_last_move_too_long() { return false; }

namespace {

class Kinematics : public ::testing::Test {
protected:
    void SetUp() override {
        Get_Printer_Base_Setting();
        Delta_Init();
        Position_known_set(true);  // as after G28: moves of X, Y and Z are allowed
        queued.clear();
    }
    static void run(const char *line) {
        strncpy(Command_Buffer, line, sizeof Command_Buffer - 1);
        Processing_command();
    }
};

TEST_F(Kinematics, BuiltInGeometryDerivesRadiusAndTowerPositions) {
    EXPECT_FLOAT_EQ(Setting.delta_radius, 221.0f);  // overwritten from the offsets
    EXPECT_FLOAT_EQ(delta_radius, 221.0f);
    EXPECT_NEAR(delta_tower1_x, -191.3916f, 1e-4);
    EXPECT_FLOAT_EQ(delta_tower1_y, -110.5f);
    EXPECT_NEAR(delta_tower2_x, 191.3916f, 1e-4);
    EXPECT_FLOAT_EQ(delta_tower2_y, -110.5f);
    EXPECT_FLOAT_EQ(delta_tower3_x, 0.0f);
    EXPECT_FLOAT_EQ(delta_tower3_y, 221.0f);
    EXPECT_FLOAT_EQ(delta_diagonal_rod_2, 211600.0f);
    EXPECT_FLOAT_EQ(delta_segments_per_second, 200.0f);
}

TEST_F(Kinematics, RecalcMovesTowersButKeepsTheStoredGeometry) {
    recalc_delta_settings(100.0f, 300.0f);
    EXPECT_FLOAT_EQ(delta_tower3_y, 100.0f);
    EXPECT_FLOAT_EQ(delta_tower1_y, -50.0f);
    EXPECT_FLOAT_EQ(delta_diagonal_rod_2, 90000.0f);
    EXPECT_FLOAT_EQ(delta_radius, 221.0f);
    EXPECT_FLOAT_EQ(delta_diagonal_rod, 460.0f);
}

struct HeightCase {
    float x, y, z;
    double t1, t2, t3;
};

TEST_F(Kinematics, CarriageHeightsOfTheBuiltInGeometry) {
    const HeightCase cases[] = {
        {0, 0, 0, 403.434, 403.434, 403.434},
        {50, 0, 0, 375.659, 423.554, 400.324},
        {0, 50, 10, 396.276, 396.276, 437.035},
    };
    for (const HeightCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z);
        const float point[3] = {c.x, c.y, c.z};
        ASSERT_TRUE(calculate_delta(point));
        EXPECT_NEAR(delta[0], c.t1, 5e-4);
        EXPECT_NEAR(delta[1], c.t2, 5e-4);
        EXPECT_NEAR(delta[2], c.t3, 5e-4);
    }
}

TEST_F(Kinematics, PointsOutOfReachNeverProduceHeights) {
    const float home[3] = {0, 0, 0};
    ASSERT_TRUE(calculate_delta(home));
    const float beyond[][3] = {
        {700, 0, 0},   // further from towers 1 and 3 than a rod
        {0, -400, 0},  // beyond tower 3's reach
        {NAN, 0, 0},
        {0, 0, INFINITY},
    };
    for (const auto &p : beyond) {
        EXPECT_FALSE(calculate_delta(p));
        EXPECT_FLOAT_EQ(delta[0], delta[1]);  // still the heights of (0, 0, 0)
        EXPECT_NEAR(delta[2], 403.434, 5e-4);
    }
}

struct SegmentCase {
    const char *line;  // from the origin
    uint16_t flow;     // Setting.extrude_multiply
    size_t segments;
    float nozzle_speed;  // mm/s along every segment, as the planner will time it
};

// The planner gives a block the time of its carriage travel at the feed it is
// passed; the nozzle's speed along a segment is its Cartesian length over the
// time of its carriage chord (the carriage heights taken as they are: the
// rounding to steps moves each block end by less than a step).
double nozzle_speed_of(const Segment &s, const float from[3], double segment_mm) {
    const double to[3] = {s.x, s.y, s.z};
    double sum = 0;
    for (unsigned t = 0; t < 3; t++) sum += (to[t] - from[t]) * (to[t] - from[t]);
    return s.feed * segment_mm / sqrt(sum);
}

// Every segment moves the nozzle at the feed rate, wherever it is and whichever
// way it goes (the carriages' speeds change along a move near the edge, and a
// pure Z move has every carriage at the nozzle's speed); an extruder-only move
// is one segment at the feed rate; all segments but the last are marked as
// followed by more of the same move.
TEST_F(Kinematics, EverySegmentMovesTheNozzleAtTheFeedRate) {
    const SegmentCase cases[] = {
        {"G1 X10 F3000", 100, 40, 50.0f},         // 10 mm at 50 mm/s: 0.2 s
        {"G1 X50 F3000", 100, 200, 50.0f},        // one second of motion
        {"G1 X0.1 F3000", 100, 1, 50.0f},         // shorter than one segment period
        {"G1 Y-150 F6000", 100, 300, 100.0f},     // towards the edge between two towers
        {"G1 X100 Y100 F3000", 100, 565, 50.0f},  // diagonal, out to near the Z tower
        {"G1 Z10 F3000", 100, 40, 50.0f},         // straight up
        {"G1 X10 F60", 100, 400, 5.0f},           // 1 mm/s raised to min_feedrate 5
        {"G1 X10 F3000", 200, 20, 100.0f},        // a flow factor shortens the time base
        {"G1 E0.5 F300", 100, 1, 5.0f},           // extruder only: one block at the feed
        {"G1 E-2 F2400", 100, 1, 40.0f},          // a retract
        {"G1 X0 Y0 Z0 E0", 100, 0, 0.0f},         // no length: nothing queued
    };
    for (const SegmentCase &c : cases) {
        SCOPED_TRACE(c.line);
        for (float &v : Current_Position) v = 0;
        for (float &v : Destination) v = 0;
        Setting.extrude_multiply = c.flow;
        queued.clear();
        run(c.line);
        ASSERT_EQ(queued.size(), c.segments);
        const float origin[3] = {0, 0, 0};
        ASSERT_TRUE(calculate_delta(origin));
        float from[3] = {delta[0], delta[1], delta[2]};
        const double length = sqrt(double(Current_Position[X_AXIS]) * Current_Position[X_AXIS] +
                                   double(Current_Position[Y_AXIS]) * Current_Position[Y_AXIS] +
                                   double(Current_Position[Z_AXIS]) * Current_Position[Z_AXIS]);
        for (size_t k = 0; k < queued.size(); k++) {
            const Segment &s = queued[k];
            if (length > 0) {
                EXPECT_NEAR(nozzle_speed_of(s, from, length / c.segments), c.nozzle_speed,
                            1e-5 * c.nozzle_speed)
                    << "segment " << k;
            } else {
                EXPECT_FLOAT_EQ(s.feed, c.nozzle_speed);
            }
            EXPECT_EQ(s.segments_follow, k + 1 < queued.size()) << "segment " << k;
            EXPECT_EQ(s.extruder, 0);
            from[0] = s.x, from[1] = s.y, from[2] = s.z;
        }
    }
}

TEST_F(Kinematics, SegmentEndsLieEvenlyOnTheLineAndTheLastIsTheTarget) {
    run("G1 X10 F3000");
    ASSERT_EQ(queued.size(), 40u);
    for (size_t s = 0; s < queued.size(); s++) {
        const float end[3] = {0.25f * (s + 1), 0, 0};
        ASSERT_TRUE(calculate_delta(end));
        EXPECT_NEAR(queued[s].x, delta[0], 1e-4) << s;
        EXPECT_NEAR(queued[s].y, delta[1], 1e-4) << s;
        EXPECT_NEAR(queued[s].z, delta[2], 1e-4) << s;
    }
    EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 10.0f);
    EXPECT_FLOAT_EQ(Destination[X_AXIS], 10.0f);
}

TEST_F(Kinematics, FeedRatePersistsAndAbsentAxesKeepTheirPosition) {
    run("G1 X10 Y5 E2 F6000");
    queued.clear();
    run("G1 Z3");  // no F: 100 mm/s again; X, Y, E stay
    ASSERT_GE(queued.size(), 2u);
    const Segment &before = queued[queued.size() - 2];
    const float from[3] = {before.x, before.y, before.z};
    EXPECT_NEAR(nozzle_speed_of(queued.back(), from, 3.0 / queued.size()), 100.0, 1e-3);
    EXPECT_FLOAT_EQ(Current_Feedrate, 100.0f);
    EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 10.0f);
    EXPECT_FLOAT_EQ(Current_Position[Y_AXIS], 5.0f);
    EXPECT_FLOAT_EQ(Current_Position[Z_AXIS], 3.0f);
    EXPECT_FLOAT_EQ(Current_Position[E_AXIS], 2.0f);
    EXPECT_FLOAT_EQ(queued.back().e, 2.0f);
}

TEST_F(Kinematics, MinimumFeedRaisesTheMoveButNotTheCarriedFeed) {
    run("G1 X1 F60");
    EXPECT_FLOAT_EQ(Current_Feedrate, 5.0f);
    EXPECT_FLOAT_EQ(Previous_Feedrate, 1.0f);
}

// Unsound targets are refused with an "Error:" line: nothing is queued and neither
// the position nor the base of the next relative move changes.
TEST(KinematicsRefusal, UnsoundMovesAreRefusedAndKeepThePosition) {
    struct Case {
        const char *line;
        const char *reply;
    };
    const Case cases[] = {
        {"G1 X700", "Error: Move refused: target out of reach\n"},
        {"G1 Y-1000 Z5", "Error: Move refused: target out of reach\n"},
        {"G1 Xnan", "Error: Move refused: target out of reach\n"},
        {"G1 E1e39", "Error: Move refused: bad E value\n"},
        {"G1 E1e30 F60000", "Error: Move refused: beyond the step range\n"},
        {"G1 Z3e7 F1e38", "Error: Move refused: beyond the step range\n"},
    };
    harness::boot();
    harness::run_for(300 * sim::MS);
    Position_known_set(true);
    harness::command("G91");
    harness::command("G1 X5 F3000");
    queued.clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        harness::take_output();
        EXPECT_EQ(harness::command(c.line), std::string(c.reply) + "ok\r\n");
        EXPECT_TRUE(queued.empty());
        EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 5.0f);
        EXPECT_FLOAT_EQ(Destination[X_AXIS], 5.0f);
        EXPECT_FLOAT_EQ(Current_Position[E_AXIS], 0.0f);
    }
    harness::command("G1 X5");  // relative to 5, not to a refused target
    EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 10.0f);
}

TEST(KinematicsRefusal, ZeroFeedWithoutMinimumIsRefused) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    Position_known_set(true);
    Setting.min_feedrate = 0;
    harness::take_output();
    EXPECT_EQ(harness::command("G1 X5 F0"), "Error: Move refused: feed rate not positive\nok\r\n");
    EXPECT_TRUE(queued.empty());
    EXPECT_FLOAT_EQ(Current_Position[X_AXIS], 0.0f);
}

}  // namespace
