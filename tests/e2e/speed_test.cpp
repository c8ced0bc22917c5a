// The nozzle's speed follows F: tests/data/speeds.gcode (long moves at the centre,
// near the edge, radial, diagonal, along Z, extruder-only and arcs, each between
// two dwells) streamed to the printer-sim program with --send and traced. In the
// cruise of every move, each stretch of 40 ms must run within 3 % of F/60, or of
// the speed at which a carriage reaches its maximum feed rate where that is lower.
// The dwells drain the ring, so every move also starts as a travel after G92 does
// in a sliced print.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "setting.h"
#include "sim_run.h"

namespace {

using namespace e2e;

constexpr double PI = 3.141592653589793;

// One commanded move: a line, an arc in the XY plane, or the extruder alone.
struct Move {
    std::string text;
    Vec from, to;
    double e_from = 0, e_to = 0;
    double feed = 0;  // mm/s
    bool arc = false;
    double cx = 0, cy = 0, radius = 0, angle0 = 0, sweep = 0;  // arcs; clockwise sweeps < 0

    bool extruder_only() const { return !arc && norm(to - from) == 0; }
    double length() const {
        if (arc) return fabs(sweep) * radius;
        return extruder_only() ? fabs(e_to - e_from) : norm(to - from);
    }
};

double word(const std::string &line, char letter, double otherwise) {
    for (size_t i = line.find(' '); i != std::string::npos; i = line.find(' ', i + 1))
        if (i + 1 < line.size() && line[i + 1] == letter) return atof(line.c_str() + i + 2);
    return otherwise;
}

// The moves after G28, read from the file (absolute words; arcs in the I, J form).
std::vector<Move> moves_of(const std::string &text) {
    std::vector<Move> moves;
    Vec at{0, 0, mechanics::MAX_Z_MM};
    double e = 0, feed = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find(';'));
        while (!line.empty() && line.back() == ' ') line.pop_back();
        const bool g1 = line.rfind("G1 ", 0) == 0, g2 = line.rfind("G2 ", 0) == 0,
                   g3 = line.rfind("G3 ", 0) == 0;
        if (!g1 && !g2 && !g3) continue;
        Move m;
        m.text = line;
        m.from = at;
        m.to = {word(line, 'X', at.x), word(line, 'Y', at.y), word(line, 'Z', at.z)};
        m.e_from = e;
        m.e_to = word(line, 'E', e);
        m.feed = feed = word(line, 'F', feed * 60) / 60;
        if (g2 || g3) {
            m.arc = true;
            m.cx = at.x + word(line, 'I', 0);
            m.cy = at.y + word(line, 'J', 0);
            m.radius = hypot(at.x - m.cx, at.y - m.cy);
            m.angle0 = atan2(at.y - m.cy, at.x - m.cx);
            double sweep = atan2(m.to.y - m.cy, m.to.x - m.cx) - m.angle0;
            if (g2 && sweep >= 0) sweep -= 2 * PI;
            if (g3 && sweep <= 0) sweep += 2 * PI;
            m.sweep = sweep;
        }
        moves.push_back(m);
        at = m.to;
        e = m.e_to;
    }
    return moves;
}

// Runs of rows with motion, split where nothing moved for a tenth of a second
// (the dwells); single rows (the first sample, the last) are no runs.
std::vector<std::pair<size_t, size_t>> runs_of(const std::vector<Sample> &rows) {
    std::vector<std::pair<size_t, size_t>> runs;
    size_t start = 0;
    for (size_t i = 1; i <= rows.size(); i++) {
        if (i < rows.size() && rows[i].t - rows[i - 1].t < 0.1) continue;
        if (i - start > 10) runs.push_back({start, i});
        start = i;
    }
    return runs;
}

double filament(const Sample &s) { return s.e[0] + s.e[1] + s.e[2]; }

// How far along the move each traced row of its run [first, end) is: along the
// line, along the arc, or filament fed. An arc's angle is followed from row to row
// (each step between rows below half a turn), so that the end of a full circle is
// not taken for its start.
std::vector<double> progress_of(const Move &m, const std::vector<Sample> &rows, size_t first,
                                size_t end) {
    std::vector<double> out;
    double swept = 0, last_angle = 0;
    auto wrapped = [](double a) { return remainder(a, 2 * PI); };  // in [-pi, pi]
    for (size_t i = first; i < end; i++) {
        const Sample &s = rows[i];
        if (m.extruder_only()) {
            out.push_back(fabs(filament(s) - filament(rows[first])));
        } else if (!m.arc) {
            const Vec d = m.to - m.from;
            out.push_back(dot(at(s) - m.from, d) / norm(d));
        } else {
            const double angle = atan2(s.y - m.cy, s.x - m.cx);
            swept += wrapped(i == first ? angle - m.angle0 : angle - last_angle);
            last_angle = angle;
            out.push_back(fabs(swept) * m.radius);
        }
    }
    return out;
}

// The speed the move should run at where it has come `s` mm: its feed, or less
// where a carriage would pass its maximum feed rate.
double expected_speed(const Move &m, double s, double carriage_max) {
    if (m.extruder_only()) return m.feed;
    Vec p, u;
    if (m.arc) {
        const double dir = m.sweep > 0 ? 1 : -1, angle = m.angle0 + dir * s / m.radius;
        p = {m.cx + m.radius * cos(angle), m.cy + m.radius * sin(angle), m.from.z};
        u = {-dir * sin(angle), dir * cos(angle), 0};
    } else {
        const Vec d = m.to - m.from;
        const double l = norm(d);
        u = {d.x / l, d.y / l, d.z / l};
        p = {m.from.x + u.x * s, m.from.y + u.y * s, m.from.z + u.z * s};
    }
    constexpr double STEP_MM = 1e-3;
    double h0[3], h1[3];
    carriages_of(p, h0);
    carriages_of({p.x + u.x * STEP_MM, p.y + u.y * STEP_MM, p.z + u.z * STEP_MM}, h1);
    double speed = m.feed;
    for (int t = 0; t < 3; t++)
        speed = std::min(speed, carriage_max * STEP_MM / std::max(fabs(h1[t] - h0[t]), 1e-12));
    return speed;
}

TEST(Speeds, TheNozzleCruisesAtFOrAtTheCarriageLimit) {
    const std::string path = data_file("speeds.gcode");
    const std::vector<Move> moves = moves_of(sim_program::read_file(path));
    ASSERT_GT(moves.size(), 10u);
    const sim_program::TempDir dir;
    const std::string trace = dir.file("speeds.csv");
    const sim_program::Outcome run = run_sim(dir, {"--send", path, "--trace", trace});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Sample> rows = read_trace(trace);
    const std::vector<std::pair<size_t, size_t>> runs = runs_of(rows);
    ASSERT_EQ(runs.size(), moves.size() + 1);  // homing first

    Get_Printer_Base_Setting();  // the built-in limits (blank flash)
    const double carriage_max = Setting.max_feedrate[X_AXIS];
    // Ramps: every move here accelerates the nozzle at 2500 mm/s^2 or more (the
    // carriages at 5000, the extruder at 3000); a millimetre more for the junctions.
    constexpr double ACCELERATION_LEAST = 2500, WINDOW_S = 0.04, TOLERANCE = 0.03;
    for (size_t k = 0; k < moves.size(); k++) {
        const Move &m = moves[k];
        SCOPED_TRACE(m.text);
        const size_t first = runs[k + 1].first, end = runs[k + 1].second;
        const double cruise = expected_speed(m, m.length() / 2, carriage_max);
        const double ramp = cruise * cruise / (2 * ACCELERATION_LEAST) + 1;
        ASSERT_GT(m.length(), 2 * ramp + 10) << "too short to cruise";
        double lowest = 1e9, highest = 0;
        size_t windows = 0;
        const std::vector<double> along = progress_of(m, rows, first, end);
        for (size_t i = first; i < end; i++) {
            const double si = along[i - first];
            if (si < ramp) continue;
            size_t j = i;
            while (j < end && rows[j].t - rows[i].t < WINDOW_S) j++;
            if (j == end) break;
            const double sj = along[j - first];
            if (sj > m.length() - ramp) break;
            const double ratio = (sj - si) / (rows[j].t - rows[i].t) /
                                 expected_speed(m, (si + sj) / 2, carriage_max);
            lowest = std::min(lowest, ratio);
            highest = std::max(highest, ratio);
            windows++;
            i = j - 1;
        }
        std::printf("%-34s F/60 %5.1f, cruise %5.1f mm/s: %.4f .. %.4f of it over %zu windows\n",
                    m.text.c_str(), m.feed, cruise, lowest, highest, windows);
        EXPECT_GE(windows, 3u);
        EXPECT_GT(lowest, 1 - TOLERANCE);
        EXPECT_LT(highest, 1 + TOLERANCE);
    }
}

}  // namespace
