// A host homes the simulated printer and streams a small print over the serial
// link; the recorded toolpath is checked against the commands: the belief after
// homing, the path, the carriage speeds, the print time and the extrusion shares.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Command_delta.h"
#include "harness.h"
#include "main.h"
#include "mechanics.h"
#include "planner.h"
#include "setting.h"
#include "step_motor.h"
#include "toolpath.h"

namespace {

struct Vec {
    double x, y, z;
};
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(Vec a) { return sqrt(dot(a, a)); }

double distance_to_segment(Vec p, Vec a, Vec b) {
    const Vec ab = b - a;
    const double len2 = dot(ab, ab);
    double t = len2 > 0 ? dot(p - a, ab) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return norm(p - Vec{a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z});
}

struct Move {
    Vec to;
    double e;     // absolute E after the move
    double feed;  // mm/s
};

// Carriage heights as the machine as built has them (independent of the firmware).
void carriages_of(Vec p, double h[3]) {
    const double c30 = 0.8660254037844386, r = mechanics::RADIUS_MM;
    const double tx[3] = {-c30 * r, c30 * r, 0}, ty[3] = {-0.5 * r, -0.5 * r, r};
    for (int t = 0; t < 3; t++)
        h[t] = p.z + sqrt(mechanics::ROD_MM * mechanics::ROD_MM - (p.x - tx[t]) * (p.x - tx[t]) -
                          (p.y - ty[t]) * (p.y - ty[t]));
}

// Time lost against cruising at v when a ramp at acceleration a runs from v0 up to
// v (or from v down to v0).
double ramp_loss_s(double v, double v0, double a) {
    v0 = std::min(v0, v);
    return (v - v0) * (v - v0) / (2 * a * v);
}

// The machine moves the nozzle at the commanded feed: each move is cut into
// segments of 1/200 s of Cartesian time, each segment run at the carriage speed
// that takes the nozzle along it at the feed (its length in carriage space, the
// three carriage displacements as one vector, over its Cartesian length, times
// the feed), capped so no carriage exceeds its maximum feed rate, with the
// acceleration applied in carriage space. Junctions between the commanded moves
// (all corners here) are passed at the jerk speed; the start and end at rest.
// The ramps are short against the moves, so each costs its loss against the
// carriage speed of the segment where it runs.
double expected_print_s(Vec start, const std::vector<Move> &moves) {
    const double a = Setting.acceleration, jerk = Setting.max_jerk;
    const double carriage_max = Setting.max_feedrate[X_AXIS];
    double total = 0;
    Vec from = start;
    for (size_t m = 0; m < moves.size(); m++) {
        const Move &mv = moves[m];
        const double cart = norm(mv.to - from);
        const int segments =
            std::max(1, static_cast<int>(Setting.delta_segments_per_sec * cart / mv.feed));
        double h0[3], first_speed = 0, last_speed = 0;
        carriages_of(from, h0);
        for (int s = 1; s <= segments; s++) {
            const double f = static_cast<double>(s) / segments;
            const Vec p{from.x + (mv.to.x - from.x) * f, from.y + (mv.to.y - from.y) * f,
                        from.z + (mv.to.z - from.z) * f};
            double h1[3];
            carriages_of(p, h1);
            const double seg =
                sqrt((h1[0] - h0[0]) * (h1[0] - h0[0]) + (h1[1] - h0[1]) * (h1[1] - h0[1]) +
                     (h1[2] - h0[2]) * (h1[2] - h0[2]));
            double speed = mv.feed * seg / (cart / segments);
            for (int t = 0; t < 3; t++)
                if (fabs(h1[t] - h0[t]) > 0)
                    speed = std::min(speed, carriage_max * seg / fabs(h1[t] - h0[t]));
            total += seg / speed;
            if (s == 1) first_speed = speed;
            last_speed = speed;
            for (int t = 0; t < 3; t++) h0[t] = h1[t];
        }
        const double v0 = m == 0 ? 0 : jerk, v1 = m + 1 == moves.size() ? 0 : jerk;
        total += ramp_loss_s(first_speed, v0, a) + ramp_loss_s(last_speed, v1, a);
        from = mv.to;
    }
    return total;
}

std::string g1(const Move &m, bool with_e) {
    char line[96];
    if (with_e)
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f E%.4f F%.0f", m.to.x, m.to.y, m.to.z, m.e,
                 m.feed * 60);
    else
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f F%.0f", m.to.x, m.to.y, m.to.z,
                 m.feed * 60);
    return line;
}

class PrintScenario : public ::testing::Test {
protected:
    static constexpr double LAYER_Z = 0.3;
    static constexpr double SIDE = 60;
    static constexpr double E_PER_MM = 0.035;
    static constexpr int LOOPS = 8;
    static constexpr uint8_t MIX_MIN = 10;  // T1 after half the loops: 10/80/10

    Vec home{};
    double homed_at_s = 0;
    std::vector<Move> moves;
    double e_first = 0, e_second = 0;  // filament of the two halves

    void SetUp() override {
        harness::boot();
        harness::run_for(300 * sim::MS);
        harness::take_output();
        ASSERT_EQ(harness::command("G28", "ok\r\n", 60 * sim::SECOND),
                  "X:0.000\nY:0.000\nZ:228.000\nok\r\n");
        homed_at_s = static_cast<double>(sim::now()) / sim::SECOND;
        home = {0, 0, 228};
        for (unsigned t = 0; t < 3; t++) ASSERT_NEAR(mechanics::carriage_steps(t), position[t], 1);

        // Down at the fastest the carriages allow, then square loops with filament.
        moves.push_back({{-SIDE / 2, -SIDE / 2, LAYER_Z}, 0, 1000});
        EXPECT_EQ(harness::command(g1(moves.back(), false)), "ok\r\n");
        const Vec corners[4] = {{SIDE / 2, -SIDE / 2, LAYER_Z},
                                {SIDE / 2, SIDE / 2, LAYER_Z},
                                {-SIDE / 2, SIDE / 2, LAYER_Z},
                                {-SIDE / 2, -SIDE / 2, LAYER_Z}};
        double e = 0;
        for (int loop = 0; loop < LOOPS; loop++) {
            if (loop == LOOPS / 2) {
                mixer.min = MIX_MIN;
                EXPECT_EQ(harness::command("T1"), "ok\r\n");
            }
            for (const Vec &c : corners) {
                const double de = SIDE * E_PER_MM;
                e += de;
                (loop < LOOPS / 2 ? e_first : e_second) += de;
                moves.push_back({c, e, 50});
                EXPECT_EQ(harness::command(g1(moves.back(), true)), "ok\r\n");
            }
        }
        moves.push_back({{0, 0, 20}, e, 100});
        EXPECT_EQ(harness::command(g1(moves.back(), false)), "ok\r\n");
        ASSERT_TRUE(harness::run_until(
            [] { return !Blocks_queued_status() && Current_Block == nullptr; }, 120 * sim::SECOND));
        harness::run_for(5 * sim::MS);
        mechanics::sample_now();
    }

    std::vector<toolpath::Row> after_homing() const {
        std::vector<toolpath::Row> rows;
        for (const toolpath::Row &r : toolpath::rows())
            if (r.t_s >= homed_at_s) rows.push_back(r);
        return rows;
    }
};

TEST_F(PrintScenario, TheTracedPathStaysWithinATenthOfAMillimetreOfTheCommands) {
    const std::vector<toolpath::Row> rows = after_homing();
    ASSERT_GT(rows.size(), 1000u);
    std::vector<Vec> polyline{home};
    for (const Move &m : moves) polyline.push_back(m.to);
    double worst = 0;
    for (const toolpath::Row &r : rows) {
        const Vec p{r.x, r.y, r.z};
        double best = 1e9;
        for (size_t k = 1; k < polyline.size(); k++)
            best = std::min(best, distance_to_segment(p, polyline[k - 1], polyline[k]));
        worst = std::max(worst, best);
    }
    EXPECT_LT(worst, 0.1);
    const mechanics::Point end = mechanics::effector();
    EXPECT_NEAR(end.x, 0.0, 0.03);
    EXPECT_NEAR(end.y, 0.0, 0.03);
    EXPECT_NEAR(end.z, 20.0, 0.03);
    EXPECT_FALSE(mechanics::faults().nozzle_below_bed);
    for (unsigned t = 0; t < 3; t++) EXPECT_FALSE(mechanics::faults().hit_top[t]);
}

TEST_F(PrintScenario, CarriagesNeverExceedTheirMaximumFeedRate) {
    const std::vector<toolpath::Row> rows = after_homing();
    // Speeds over windows of 2 ms: one step of quantisation is 6.2 mm/s there.
    constexpr double WINDOW_S = 2e-3;
    const double quantum = 1.0 / (mechanics::TOWER_STEPS_PER_MM * WINDOW_S);
    double fastest = 0;
    size_t j = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        while (j < rows.size() && rows[j].t_s - rows[i].t_s < WINDOW_S) j++;
        if (j == rows.size()) break;
        const double dt = rows[j].t_s - rows[i].t_s;
        for (int t = 0; t < 3; t++)
            fastest = std::max(fastest, fabs(rows[j].carriage[t] - rows[i].carriage[t]) / dt);
    }
    const double limit = Setting.max_feedrate[X_AXIS];
    EXPECT_LE(fastest, limit + quantum);
    EXPECT_GT(fastest, 0.95 * limit);  // the descent did run at the limit
}

TEST_F(PrintScenario, PrintTimeAgreesWithAnIndependentTrapezoidComputation) {
    const std::vector<toolpath::Row> rows = after_homing();
    double first = -1, last = -1;
    for (size_t k = 1; k < rows.size(); k++) {
        const bool moved = rows[k].carriage[0] != rows[k - 1].carriage[0] ||
                           rows[k].carriage[1] != rows[k - 1].carriage[1] ||
                           rows[k].carriage[2] != rows[k - 1].carriage[2];
        if (!moved) continue;
        if (first < 0) first = rows[k - 1].t_s;
        last = rows[k].t_s;
    }
    ASSERT_GT(last, first);
    const double traced = last - first;
    const double expected = expected_print_s(home, moves);
    EXPECT_NEAR(traced / expected, 1.0, 0.03)
        << "traced " << traced << " s, expected " << expected << " s";
}

// Homing, the fastest descent, corners and the three extruder motors under a mix:
// every step line of the six drivers stays high and low at least 2 us, and each
// direction line is settled at least 1 us before the rising edge it applies to.
TEST_F(PrintScenario, StepPulsesMeetTheDriversTiming) {
    for (unsigned m = 0; m < NUM_MOTORS; m++) {
        SCOPED_TRACE("motor " + std::to_string(m));
        const mechanics::PulseTiming p = mechanics::pulse_timing(m);
        EXPECT_GT(p.rises, 100u);
        EXPECT_GE(p.min_high_us, STEP_PULSE_HIGH_US);
        EXPECT_GE(p.min_low_us, STEP_PULSE_LOW_US);
        EXPECT_GE(p.min_dir_setup_us, STEP_DIR_SETUP_US);
    }
}

TEST_F(PrintScenario, EachExtruderMotorFeedsItsShareOfTheFilament) {
    const double m = MIX_MIN / 100.0;
    EXPECT_NEAR(mechanics::extruded_mm(0), e_first + m * e_second, 0.03);
    EXPECT_NEAR(mechanics::extruded_mm(1), (1 - 2 * m) * e_second, 0.03);
    EXPECT_NEAR(mechanics::extruded_mm(2), m * e_second, 0.03);
}

TEST_F(PrintScenario, TheToolpathIsWrittenAsCsv) {
    const std::string path = testing::TempDir() + "toolpath_scenario.csv";
    ASSERT_TRUE(toolpath::write_csv(path));
    std::ifstream in(path);
    std::string header, row;
    std::getline(in, header);
    EXPECT_EQ(header, "t_s,x,y,z,e0,e1,e2");
    size_t count = 0;
    std::string last;
    while (std::getline(in, row)) {
        last = row;
        count++;
    }
    EXPECT_EQ(count, toolpath::rows().size());
    double t, x, y, z, e0, e1, e2;
    ASSERT_EQ(sscanf(last.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf", &t, &x, &y, &z, &e0, &e1, &e2),
              7);
    EXPECT_NEAR(z, 20.0, 0.03);
    EXPECT_NEAR(e1, mechanics::extruded_mm(1), 1e-4);
    std::remove(path.c_str());
}

}  // namespace

namespace {

// printer-sim streams the trace to a file for long runs, keeping nothing in memory.
TEST(TraceFile, StreamsOneRowPerSampleFromPowerOn) {
    const std::string path = testing::TempDir() + "toolpath_stream.csv";
    toolpath::keep_rows(false);
    ASSERT_TRUE(toolpath::stream_to(path));
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::command("G28", "ok\r\n", 60 * sim::SECOND);
    toolpath::close();
    EXPECT_TRUE(toolpath::rows().empty());
    std::ifstream in(path);
    std::string line, last;
    size_t lines = 0;
    while (std::getline(in, line)) {
        last = line;
        lines++;
    }
    EXPECT_EQ(lines, toolpath::row_count() + 1);  // and the header
    EXPECT_GT(lines, 1000u);
    double t, x, y, z;
    ASSERT_EQ(sscanf(last.c_str(), "%lf,%lf,%lf,%lf", &t, &x, &y, &z), 4);
    EXPECT_NEAR(z, 228.0, 0.03);
    std::remove(path.c_str());
}

}  // namespace

namespace {

// printer-sim's end of a run: the motion still queued when the host is done is
// run to its end before the trace is closed.
TEST(TraceFile, RunningUntilStillFinishesTheQueuedMotion) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::command("G28", "ok\r\n", 60 * sim::SECOND);
    harness::command("G1 Z50 F6000");
    ASSERT_TRUE(Blocks_queued_status());
    EXPECT_TRUE(mechanics::run_until_still(0.2, 60));
    EXPECT_FALSE(Blocks_queued_status());
    EXPECT_NEAR(mechanics::effector().z, 50.0, 0.03);
    harness::command("G1 Z100 F6000");
    EXPECT_FALSE(mechanics::run_until_still(0.2, 0.05));  // still moving when the limit passes
}

}  // namespace
