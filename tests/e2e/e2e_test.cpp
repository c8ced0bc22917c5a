// End to end: real slicer output (tests/data) streamed to the printer-sim program
// with --send, judged only from what the program writes: the host summary, the
// printer's replies, the thermal summary and the toolpath trace.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mechanics.h"
#include "setting.h"
#include "sim_run.h"
#include "support/send_summary.h"

namespace {

using namespace e2e;

// ------------------------------------------------------------ the program's reports

struct Heater {
    bool found = false;
    double peak = 0, final = 0;
};

// "thermal: T0 peak=203.7 final=189.7 ... bed peak=62.8 final=59.3 ambient=25.0"
Heater heater_of(const std::string &err, const std::string &name) {
    const std::regex format("thermal:.* " + name + " peak=([-0-9.]+) final=([-0-9.]+)");
    std::smatch m;
    Heater h;
    if (!std::regex_search(err, m, format)) return h;
    h.found = true;
    h.peak = std::stod(m[1]);
    h.final = std::stod(m[2]);
    return h;
}

// ------------------------------------------------------------ the commanded print

double distance_to_segment(Vec p, Vec a, Vec b) {
    const Vec ab = b - a;
    const double len2 = dot(ab, ab);
    const double t = len2 > 0 ? std::clamp(dot(p - a, ab) / len2, 0.0, 1.0) : 0.0;
    return norm(p - Vec{a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z});
}

// Time of a move with the nozzle at its commanded feed, or slower where that
// would take a carriage past its maximum feed rate (over pieces of the move),
// without acceleration: no run of the move can be faster.
double cruise_s(Vec from, Vec to, double feed, double carriage_max) {
    constexpr int PIECES = 16;
    const double piece_mm = norm(to - from) / PIECES;
    double h0[3], time = 0;
    carriages_of(from, h0);
    for (int k = 1; k <= PIECES; k++) {
        const double f = static_cast<double>(k) / PIECES;
        double h1[3];
        carriages_of({from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f,
                      from.z + (to.z - from.z) * f},
                     h1);
        double speed = feed;  // of the nozzle
        for (int t = 0; t < 3; t++)
            if (fabs(h1[t] - h0[t]) > 0)
                speed = std::min(speed, carriage_max * piece_mm / fabs(h1[t] - h0[t]));
        time += piece_mm / speed;
        std::copy(h1, h1 + 3, h0);
    }
    return time;
}

// What a file asks for, read from its text alone (absolute coordinates and E,
// as the sliced files are written; G92 resets, G28 goes to the homed position).
struct Commanded {
    long lines = 0;           // lines a host sends (comments and blanks dropped)
    std::vector<Vec> path;    // nozzle path from the end of the first G28 to the next
    double filament[3] = {};  // net E per tool (T0..T2) along that path
    double cruise_s = 0;      // lower bound of the time the path takes
};

double word(const std::string &line, char letter, double otherwise) {
    for (size_t i = line.find(' '); i != std::string::npos; i = line.find(' ', i + 1))
        if (i + 1 < line.size() && line[i + 1] == letter) return atof(line.c_str() + i + 2);
    return otherwise;
}

Commanded commanded_by(const std::string &text) {
    Get_Printer_Base_Setting();  // the built-in limits (blank flash)
    const double carriage_max = Setting.max_feedrate[X_AXIS];
    Commanded c;
    const Vec home{0, 0, mechanics::MAX_Z_MM};
    Vec nozzle = home;
    double e = 0, feed = 0;
    int homes = 0, tool = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find(';'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        c.lines++;
        const bool printing = homes == 1;
        if (line == "G28") {
            if (++homes == 1) c.path.push_back(home);
            nozzle = home;
            e = 0;
        } else if (line.rfind("G1 ", 0) == 0 || line.rfind("G0 ", 0) == 0) {
            const Vec to{word(line, 'X', nozzle.x), word(line, 'Y', nozzle.y),
                         word(line, 'Z', nozzle.z)};
            const double e_to = word(line, 'E', e);
            feed = word(line, 'F', feed * 60) / 60;
            if (printing) {
                c.filament[tool] += e_to - e;
                if (norm(to - nozzle) > 0) {
                    c.path.push_back(to);
                    c.cruise_s += cruise_s(nozzle, to, feed, carriage_max);
                }
            }
            nozzle = to;
            e = e_to;
        } else if (line.rfind("G92", 0) == 0) {
            e = word(line, 'E', line == "G92" ? 0 : e);
        } else if (line[0] == 'T') {
            tool = atoi(line.c_str() + 1);
        }
    }
    return c;
}

// Rows of the print: from the moment the homed nozzle leaves the homed position
// (the first G28 is done) to the last time it is at the end of the commanded path
// (the closing G28 starts there).
struct Span {
    size_t first = 0, end = 0;
};

// The last commanded point is reached within the bound (the closing G28 queues a
// carried piece before it homes); the closing G28 starts by lifting the nozzle
// straight up.
Span print_span(const std::vector<Sample> &rows, const std::vector<Vec> &path, double end_mm) {
    constexpr double AT_POINT_MM = 0.01;
    Span s;
    size_t top = 0;  // homing ends at the top
    while (top < rows.size() && norm(at(rows[top]) - path.front()) > AT_POINT_MM) top++;
    s.first = top;
    while (s.first + 1 < rows.size() && norm(at(rows[s.first + 1]) - path.front()) < AT_POINT_MM)
        s.first++;
    for (size_t i = rows.size(); i-- > s.first;)
        if (norm(at(rows[i]) - path.back()) < end_mm && rows[i].z < path.back().z + AT_POINT_MM) {
            s.end = i + 1;
            break;
        }
    return s;
}

// Largest distance of a traced row from the commanded polyline. The rows are
// followed along the path in order: each row is matched against the next few
// hundred segments from the current one, and the current segment moves on only
// to the first segment that passes within the bound, so a later pass over the
// same spot never lets the check skip ahead. `reached` is the last segment matched.
struct Deviation {
    double worst = 0;
    size_t row = 0;      // the row farthest from the path
    size_t segment = 0;  // the segment matched then
    size_t reached = 0;  // the last segment matched
};

Deviation worst_distance(const std::vector<Sample> &rows, Span span, const std::vector<Vec> &path,
                         double bound) {
    constexpr size_t LOOK_AHEAD = 400;
    size_t k = 0;
    Deviation dev;
    for (size_t i = span.first; i < span.end; i++) {
        const Vec p = at(rows[i]);
        double best = 1e9;
        bool moved = false;
        for (size_t j = k; j + 1 < path.size() && j < k + LOOK_AHEAD; j++) {
            const double d = distance_to_segment(p, path[j], path[j + 1]);
            best = std::min(best, d);
            if (d < bound && !moved) {
                k = j;
                moved = true;
                if (d < bound / 10) break;
            }
        }
        if (best > dev.worst) dev = {best, i, k, 0};
    }
    dev.reached = k;
    return dev;
}

// Fastest carriage over windows of 2 ms, with the size of one step over a window.
double fastest_carriage(const std::vector<Sample> &rows, Span span, double &quantum) {
    constexpr double WINDOW_S = 2e-3;
    quantum = 1.0 / (mechanics::TOWER_STEPS_PER_MM * WINDOW_S);
    double fastest = 0;
    size_t j = span.first;
    for (size_t i = span.first; i < span.end; i++) {
        while (j < span.end && rows[j].t - rows[i].t < WINDOW_S) j++;
        if (j == span.end) break;
        double hi[3], hj[3];
        carriages_of(at(rows[i]), hi);
        carriages_of(at(rows[j]), hj);
        for (int t = 0; t < 3; t++)
            fastest = std::max(fastest, fabs(hj[t] - hi[t]) / (rows[j].t - rows[i].t));
    }
    return fastest;
}

// A host's progress lines of heat-and-wait: " B:61.0 T0:192.2 T1:25.0 T2:25.0 T:192.2 /200.0".
struct Progress {
    double bed, nozzle;
};

// The print time the slicer estimated for a file of tests/data, 0 where none was kept.
double slicer_estimate_s(const std::string &file) {
    constexpr double CUBE20_S = 1069;  // 17 min 49 s
    return file == "cube20.gcode" ? CUBE20_S : 0;
}

// ------------------------------------------------------------ the cases

class SlicedPrint : public ::testing::TestWithParam<const char *> {
protected:
    std::string path() const { return data_file(GetParam()); }
};

// The unchanged file: every line acknowledged once, nothing resent, the heaters
// at temperature before anything moves, a thermal summary that fits the print.
TEST_P(SlicedPrint, EveryLineIsAcknowledgedOnceAndTheHeatersComeFirst) {
    const std::string text = sim_program::read_file(path());
    ASSERT_FALSE(text.empty()) << path();
    const Commanded commanded = commanded_by(text);
    const sim_program::TempDir dir;
    const sim_program::Outcome run = run_sim(dir, {"--send", path()});
    ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    const Summary s = summary_of(run.err);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.sent, commanded.lines + 1);  // and the opening M110 N0
    EXPECT_EQ(s.ok, s.sent);
    EXPECT_EQ(s.resends, 0);
    EXPECT_EQ(s.errors, 0);
    // The display's controller took every write of the whole print in time.
    const size_t lcd_report = run.err.find("printer-sim: LCD:");
    EXPECT_EQ(lcd_report, std::string::npos)
        << run.err.substr(lcd_report == std::string::npos ? 0 : lcd_report);

    // Replies: the wait lines come before the homing reply; the bed was at
    // temperature while the nozzle was still cold (M190 ended before M109 began),
    // and the last wait line shows both within the wait commands' 5 degrees.
    EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Resend"), std::string::npos);
    const size_t homed = run.out.find("X:0.000\nY:0.000\nZ:228.000\n");
    ASSERT_NE(homed, std::string::npos);
    static const std::regex wait_line(
        " B:([-0-9.]+) T0:([-0-9.]+) T1:[-0-9.]+ T2:[-0-9.]+ T:([-0-9.]+) /[-0-9.]+\n");
    std::vector<Progress> waits;
    const std::string before = run.out.substr(0, homed);
    for (std::sregex_iterator it(before.begin(), before.end(), wait_line), end; it != end; ++it) {
        waits.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
        EXPECT_EQ((*it)[3], (*it)[2]);  // the nozzle's "T:" field
    }
    ASSERT_FALSE(waits.empty());
    EXPECT_TRUE(std::any_of(waits.begin(), waits.end(),
                            [](const Progress &p) { return p.bed >= 55 && p.nozzle < 50; }));
    EXPECT_GE(waits.back().bed, 55.0);
    EXPECT_GE(waits.back().nozzle, 195.0);
    EXPECT_EQ(run.out.find(" B:", homed), std::string::npos);  // no wait after homing

    // Thermal summary: the nozzle reached 200 without a large overshoot, the bed
    // 60; the two unheated nozzle blocks stayed at room temperature; both heaters
    // were switched off at the end and had started to cool.
    const Heater t0 = heater_of(run.err, "T0"), bed = heater_of(run.err, "bed");
    ASSERT_TRUE(t0.found && bed.found) << run.err;
    EXPECT_GE(t0.peak, 199.0);
    EXPECT_LE(t0.peak, 210.0);
    EXPECT_LT(t0.final, t0.peak);
    EXPECT_GE(bed.peak, 59.0);
    EXPECT_LE(bed.peak, 66.0);
    EXPECT_LE(bed.final, bed.peak);
    for (const char *idle : {"T1", "T2"}) {
        const Heater h = heater_of(run.err, idle);
        ASSERT_TRUE(h.found) << idle;
        EXPECT_LT(h.peak, 27.0) << idle;
    }
    // Heating takes minutes; the print at least its cruise time.
    EXPECT_GT(s.virtual_s, 60 + commanded.cruise_s);
}

// The file with two tool changes a slicer would write for a three-colour print
// (T1 a third of the way in, T2 at two thirds), traced: the nozzle follows the
// commanded path, no carriage runs faster than its limit, each extruder motor
// feeds exactly what was commanded while its tool was selected, and the print
// takes at least its cruise time.
TEST_P(SlicedPrint, TheNozzleFollowsTheCommandedPathAndEachMotorFeedsItsTool) {
    std::istringstream original(sim_program::read_file(path()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(original, line);) lines.push_back(line);
    ASSERT_GT(lines.size(), 300u);
    lines.insert(lines.begin() + static_cast<long>(2 * lines.size() / 3), "T2");
    lines.insert(lines.begin() + static_cast<long>(lines.size() / 3), "T1");
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    const sim_program::TempDir dir;
    const std::string file = dir.file("tools.gcode"), trace = dir.file("trace.csv");
    std::ofstream(file) << text;
    const Commanded commanded = commanded_by(text);
    ASSERT_GT(commanded.path.size(), 100u);

    const sim_program::Outcome run = run_sim(dir, {"--send", file, "--trace", trace});
    ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    const std::vector<Sample> rows = read_trace(trace);
    ASSERT_GT(rows.size(), 10000u);
    // The planner queues no move of min_segment_steps (8) or fewer steps on every
    // motor and carries those steps into the next move, but only while they lie
    // within sqrt(5) steps of that move's straight path; a corner or a short spur
    // before a travel move is queued as its own block instead of being cut. The
    // carry-over thus moves the head by at most about 0.043 mm, and with the step
    // grid the traced path stays within 0.1 mm (these files: 0.047 and 0.042 mm).
    constexpr double BOUND_MM = 0.1;
    const Span span = print_span(rows, commanded.path, BOUND_MM);
    ASSERT_LT(span.first, span.end);

    const Deviation dev = worst_distance(rows, span, commanded.path, BOUND_MM);
    RecordProperty("worst_distance_mm", std::to_string(dev.worst));
    std::printf("worst distance from the commanded path: %.4f mm\n", dev.worst);
    const Sample &far = rows[dev.row];
    const Vec &a = commanded.path[dev.segment], &b = commanded.path[dev.segment + 1];
    EXPECT_LT(dev.worst, BOUND_MM)
        << "at t=" << far.t << " s (" << far.x << ", " << far.y << ", " << far.z << "), segment "
        << dev.segment << " (" << a.x << ", " << a.y << ", " << a.z << ") to (" << b.x << ", "
        << b.y << ", " << b.z << ")";
    EXPECT_EQ(dev.reached + 2, commanded.path.size());  // matched up to the last segment

    Get_Printer_Base_Setting();  // the built-in limits (blank flash)
    double quantum = 0;
    EXPECT_LE(fastest_carriage(rows, span, quantum), Setting.max_feedrate[X_AXIS] + quantum);

    constexpr double FILAMENT_MM = 0.05;  // a step is 0.0105 mm
    const Sample &last = rows[span.end - 1];
    for (int m = 0; m < 3; m++)
        EXPECT_NEAR(last.e[m], commanded.filament[m], FILAMENT_MM) << "motor " << m;

    // Motion: from the end of the first homing to the start of the last. The
    // slicer's estimate is shown beside it where one was kept (tests/data/README.md);
    // the slicer assumes its own, lower accelerations.
    const double printing_s = rows[span.end - 1].t - rows[span.first].t;
    std::printf("motion %.1f s; the nozzle at every F without acceleration: %.1f s (x %.3f)\n",
                printing_s, commanded.cruise_s, printing_s / commanded.cruise_s);
    if (const double estimate = slicer_estimate_s(GetParam()))
        std::printf("the slicer's estimate: %.0f s; motion is %.3f of it\n", estimate,
                    printing_s / estimate);
    EXPECT_GT(printing_s, commanded.cruise_s);
    EXPECT_LT(printing_s, 1.05 * commanded.cruise_s);  // acceleration adds about 1 %
    const Summary s = summary_of(run.err);
    ASSERT_TRUE(s.found);
    EXPECT_LE(s.virtual_s, rows.back().t);  // counted from the first line sent
}

// The file with relative extrusion, as a slicer writes it for M83: every E word
// the filament of its own move (to five decimals), no G92 E resets.
std::string with_relative_extrusion(const std::string &text) {
    std::istringstream in(text);
    std::string out;
    double e = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("M82", 0) == 0) line = "M83 ; use relative distances for extrusion";
        if (line.rfind("G92 E", 0) == 0) {
            e = atof(line.c_str() + 5);
            continue;
        }
        const size_t at = line.find(" E");
        if (line.rfind("G1 ", 0) == 0 && at != std::string::npos) {
            const double to = atof(line.c_str() + at + 2);
            char de[32];
            snprintf(de, sizeof de, " E%.5f", to - e);
            const size_t end = line.find(' ', at + 1);
            line = line.substr(0, at) + de + (end == std::string::npos ? "" : line.substr(end));
            e = to;
        }
        out += line + "\n";
    }
    return out;
}

// Filament fed (all motors) when the nozzle first comes near each point of the
// path in turn (within 0.06 mm: a carried piece may cut a corner by 0.043 mm).
std::vector<double> filament_at_points(const std::vector<Sample> &rows,
                                       const std::vector<Vec> &path) {
    constexpr double NEAR_MM = 0.06;
    std::vector<double> fed;
    size_t i = 0;
    for (const Vec &p : path) {
        while (i < rows.size() && norm(at(rows[i]) - p) > NEAR_MM) i++;
        if (i == rows.size()) break;
        fed.push_back(rows[i].e[0] + rows[i].e[1] + rows[i].e[2]);
    }
    return fed;
}

// The same print with M83 feeds the filament the file means: in total within half
// a step of the sum of its E words, and move by move what the print with absolute
// E feeds (within two steps: a step at either end of a move).
TEST_P(SlicedPrint, WithRelativeExtrusionTheSameFilamentIsFed) {
    const std::string text = sim_program::read_file(path());
    const std::string relative = with_relative_extrusion(text);
    ASSERT_NE(relative.find("M83"), std::string::npos);
    ASSERT_EQ(relative.find("G92 E"), std::string::npos);
    const Commanded commanded = commanded_by(text);
    const sim_program::TempDir dir;
    sim_program::write_file(dir.file("relative.gcode"), relative);
    const sim_program::Outcome a =
        run_sim(dir, {"--send", path(), "--trace", dir.file("absolute.csv")});
    const sim_program::Outcome r =
        run_sim(dir, {"--send", dir.file("relative.gcode"), "--trace", dir.file("relative.csv")});
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    const std::vector<Sample> absolute_rows = read_trace(dir.file("absolute.csv"));
    const std::vector<Sample> relative_rows = read_trace(dir.file("relative.csv"));
    ASSERT_GT(relative_rows.size(), 10000u);

    constexpr double STEP_MM = 1 / mechanics::EXTRUDER_STEPS_PER_MM;
    const double fed =
        relative_rows.back().e[0] + relative_rows.back().e[1] + relative_rows.back().e[2];
    std::printf("filament: %.4f mm fed with relative E, %.4f mm in the file\n", fed,
                commanded.filament[0]);
    EXPECT_NEAR(fed, commanded.filament[0], STEP_MM / 2 + 1e-3);

    const std::vector<double> by_relative = filament_at_points(relative_rows, commanded.path);
    const std::vector<double> by_absolute = filament_at_points(absolute_rows, commanded.path);
    ASSERT_EQ(by_relative.size(), commanded.path.size());
    ASSERT_EQ(by_absolute.size(), commanded.path.size());
    double worst = 0;
    for (size_t k = 1; k < by_relative.size(); k++)
        worst = std::max(worst, fabs((by_relative[k] - by_relative[k - 1]) -
                                     (by_absolute[k] - by_absolute[k - 1])));
    EXPECT_LE(worst, 2 * STEP_MM + 1e-4);
}

INSTANTIATE_TEST_SUITE_P(TestData, SlicedPrint,
                         ::testing::Values("cube20.gcode", "cylinder20.gcode"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
