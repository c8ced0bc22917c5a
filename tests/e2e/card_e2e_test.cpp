// End to end from the card: the sliced prints of tests/data copied onto a card image
// (tools/make-card) and printed from it give the nozzle path the same files give
// when a host streams them; a card pulled mid-print ends the print where it was.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "mechanics.h"
#include "sim_run.h"
#include "support/send_summary.h"

namespace {

using namespace e2e;

std::string make_card_tool() {
    const std::string here = __FILE__;
    const std::string root = here.substr(0, here.rfind("/tests/"));
    return root + "/tools/make-card";
}

// A card holding the file under its own name; false when make-card failed.
bool card_with(const sim_program::TempDir &dir, const std::string &file, const std::string &image) {
    const std::string folder = dir.file("card");
    const std::string name = file.substr(file.rfind('/') + 1);
    const std::string command = "mkdir -p '" + folder + "' && cp '" + file + "' '" + folder + "/" +
                                name + "' && '" + make_card_tool() + "' '" + folder + "' '" +
                                image + "' >/dev/null";
    return system(command.c_str()) == 0;
}

// A traced row in motor steps: the three carriages and the three extruder motors.
struct Steps {
    double v[6];
};

// The rows from the end of the first homing on, away from the top of the towers.
// Homing is left out: where a switch is seen depends on when it is sampled, a step
// either way (the homed position itself is the same), and the card print ends with
// one homing more than the file's own.
constexpr double AT_TOP_MM = 2, BELOW_HOMING_MM = 28;
std::vector<Sample> print_rows(const std::vector<Sample> &rows) {
    std::vector<Sample> kept;
    bool homed = false, left_top = false;
    for (const Sample &s : rows) {
        homed = homed || s.z > mechanics::MAX_Z_MM - AT_TOP_MM;
        left_top = left_top || (homed && s.z <= mechanics::MAX_Z_MM - AT_TOP_MM);
        if (left_top && s.z <= mechanics::MAX_Z_MM - BELOW_HOMING_MM) kept.push_back(s);
    }
    return kept;
}

std::vector<Steps> in_steps(const std::vector<Sample> &rows) {
    std::vector<Steps> path;
    for (const Sample &s : rows) {
        double h[3];
        carriages_of(at(s), h);
        Steps p;
        for (int i = 0; i < 3; i++) p.v[i] = h[i] * mechanics::TOWER_STEPS_PER_MM;
        for (int i = 0; i < 3; i++) p.v[3 + i] = s.e[i] * mechanics::EXTRUDER_STEPS_PER_MM;
        path.push_back(p);
    }
    return path;
}

// Largest motor difference (in steps) between p and the nearest point of segment a-b.
double off_segment(const Steps &p, const Steps &a, const Steps &b) {
    double ab2 = 0, dot = 0;
    for (int i = 0; i < 6; i++) {
        ab2 += (b.v[i] - a.v[i]) * (b.v[i] - a.v[i]);
        dot += (p.v[i] - a.v[i]) * (b.v[i] - a.v[i]);
    }
    const double t = ab2 > 0 ? std::clamp(dot / ab2, 0.0, 1.0) : 0.0;
    double worst = 0;
    for (int i = 0; i < 6; i++)
        worst = std::max(worst, fabs(p.v[i] - (a.v[i] + t * (b.v[i] - a.v[i]))));
    return worst;
}

struct Match {
    size_t matched = 0;  // points of `points` found on the path, in order
    size_t reached = 0;  // the last segment of `path` matched
    double worst = 0;    // largest difference of a matched point
};

// Follows `points` along `path` in order: each point must lie within `steps` of
// one of the next segments from where the last one matched; it is matched to the
// nearest of the first such segment and the few after it.
Match follow(const std::vector<Steps> &points, const std::vector<Steps> &path, double steps) {
    constexpr size_t LOOK_AHEAD = 4000, NEAREST_AMONG = 8;
    Match m;
    size_t k = 0;
    for (const Steps &p : points) {
        size_t first = SIZE_MAX;
        for (size_t j = k; j + 1 < path.size() && j < k + LOOK_AHEAD; j++) {
            if (off_segment(p, path[j], path[j + 1]) <= steps) {
                first = j;
                break;
            }
        }
        if (first == SIZE_MAX) break;
        double best = INFINITY;
        for (size_t j = first; j + 1 < path.size() && j < first + NEAREST_AMONG; j++) {
            const double d = off_segment(p, path[j], path[j + 1]);
            if (d < best) {
                best = d;
                k = j;
            }
        }
        m.worst = std::max(m.worst, best);
        m.matched++;
    }
    m.reached = k;
    return m;
}

// From the nozzle's descent after the first homing to its rise in the last one.
double print_time(const std::vector<Sample> &rows) {
    return rows.empty() ? 0 : rows.back().t - rows.front().t;
}

// Every traced point of either run on the other's path, in order, from start to
// end: the same moves in the same order, within one step on every motor.
void expect_the_same_path(const std::vector<Steps> &card, const std::vector<Steps> &streamed,
                          const char *what) {
    constexpr double ONE_STEP = 1.0;
    const Match card_on_stream = follow(card, streamed, ONE_STEP),
                stream_on_card = follow(streamed, card, ONE_STEP);
    std::printf("%s: %zu and %zu rows; worst differences %.3f and %.3f steps\n", what, card.size(),
                streamed.size(), card_on_stream.worst, stream_on_card.worst);
    EXPECT_EQ(card_on_stream.matched, card.size());
    EXPECT_EQ(stream_on_card.matched, streamed.size());
    EXPECT_EQ(card_on_stream.reached + 2, streamed.size());
    EXPECT_EQ(stream_on_card.reached + 2, card.size());
}

class CardPrint : public ::testing::TestWithParam<const char *> {};

TEST_P(CardPrint, FollowsTheStreamedPathStepForStepInTheSameTime) {
    const std::string file = data_file(GetParam());
    const sim_program::TempDir dir;
    const std::string image = dir.file("card.img");
    ASSERT_TRUE(card_with(dir, file, image));
    sim_program::write_file(dir.file("job.gcode"), std::string("M23 ") + GetParam() + "\nM24\n");

    const sim_program::Outcome streamed =
        run_sim(dir, {"--send", file, "--trace", dir.file("stream.csv")});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    const sim_program::Outcome card = run_sim(
        dir, {"--sd", image, "--send", dir.file("job.gcode"), "--trace", dir.file("card.csv")});
    ASSERT_EQ(card.status, 0) << card.err.substr(card.err.size() > 2000 ? card.err.size() - 2000
                                                                        : 0);
    const Summary s = summary_of(card.err);
    ASSERT_TRUE(s.found) << card.err;
    EXPECT_EQ(s.card, "done");
    EXPECT_NE(card.out.find("Done printing file\n"), std::string::npos);
    EXPECT_EQ(card.out.find("Error"), std::string::npos);

    const std::vector<Sample> stream_rows = print_rows(read_trace(dir.file("stream.csv")));
    const std::vector<Sample> card_rows = print_rows(read_trace(dir.file("card.csv")));
    const std::vector<Steps> a = in_steps(stream_rows), b = in_steps(card_rows);
    ASSERT_GT(a.size(), 100000u);
    ASSERT_GT(b.size(), 100000u);

    expect_the_same_path(b, a, GetParam());

    const double t_stream = print_time(stream_rows), t_card = print_time(card_rows);
    std::printf("%s: print time %.2f s streamed, %.2f s from the card (%+.3f %%)\n", GetParam(),
                t_stream, t_card, 100 * (t_card - t_stream) / t_stream);
    EXPECT_NEAR(t_card, t_stream, 0.01 * t_stream);
}

INSTANTIATE_TEST_SUITE_P(SlicedFiles, CardPrint,
                         ::testing::Values("cube20.gcode", "cylinder20.gcode"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string name = i.param;
                             return name.substr(0, name.find('.'));
                         });

// The operator starts the cube from the panel's card browser: "Main", "SD Card",
// the file. The path is the streamed path, step for step.
TEST(CardPrintFromThePanel, FollowsTheStreamedPathStepForStep) {
    const std::string file = data_file("cube20.gcode");
    const sim_program::TempDir dir;
    const std::string image = dir.file("card.img");
    ASSERT_TRUE(card_with(dir, file, image));
    sim_program::write_file(dir.file("job.gcode"), "M105\n");
    sim_program::write_file(dir.file("keys.txt"),
                            "1.0 press\n1.3 turn 4\n1.7 press\n3.0 turn 1\n3.4 press\n");

    const sim_program::Outcome streamed =
        run_sim(dir, {"--send", file, "--trace", dir.file("stream.csv")});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    const sim_program::Outcome card =
        run_sim(dir, {"--sd", image, "--send", dir.file("job.gcode"), "--keys",
                      dir.file("keys.txt"), "--trace", dir.file("card.csv")});
    ASSERT_EQ(card.status, 0) << card.err.substr(card.err.size() > 2000 ? card.err.size() - 2000
                                                                        : 0);
    const Summary s = summary_of(card.err);
    ASSERT_TRUE(s.found) << card.err;
    EXPECT_EQ(s.card, "done");
    EXPECT_EQ(card.out.find("Error"), std::string::npos);

    const std::vector<Steps> a = in_steps(print_rows(read_trace(dir.file("stream.csv"))));
    const std::vector<Steps> b = in_steps(print_rows(read_trace(dir.file("card.csv"))));
    ASSERT_GT(b.size(), 100000u);
    expect_the_same_path(b, a, "cube20 from the panel");
}

// Pulled at 400 s, in the middle of the cube: the print ends with the card's error,
// the path so far is the streamed path's beginning (no line ran twice, none was
// left out), then the head goes home.
TEST(CardPrintFault, APulledCardEndsThePrintWhereItWas) {
    const std::string file = data_file("cube20.gcode");
    const sim_program::TempDir dir;
    const std::string image = dir.file("card.img");
    ASSERT_TRUE(card_with(dir, file, image));
    sim_program::write_file(dir.file("job.gcode"), "M23 cube20.gcode\nM24\n");

    const sim_program::Outcome streamed =
        run_sim(dir, {"--send", file, "--trace", dir.file("stream.csv")});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    const sim_program::Outcome card =
        run_sim(dir, {"--sd", image, "--send", dir.file("job.gcode"), "--trace",
                      dir.file("card.csv"), "--card-out", "400"});
    EXPECT_NE(card.status, 0);
    const Summary s = summary_of(card.err);
    ASSERT_TRUE(s.found) << card.err;
    EXPECT_EQ(s.card, "card-failed");
    static const std::regex failed("Error: card read failed at byte ([0-9]+), print stopped\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(card.out, m, failed)) << card.out.substr(card.out.size() - 2000);
    const std::string after = card.out.substr(static_cast<size_t>(m.position(0)));
    EXPECT_NE(after.find("X:0.000\nY:0.000\nZ:228.000\n"), std::string::npos);
    EXPECT_EQ(card.out.find("Done printing file"), std::string::npos);

    const std::vector<Sample> card_rows = read_trace(dir.file("card.csv"));
    ASSERT_FALSE(card_rows.empty());
    EXPECT_GT(card_rows.back().z, mechanics::MAX_Z_MM - 0.1);  // homed at the end
    const std::vector<Steps> a = in_steps(print_rows(read_trace(dir.file("stream.csv"))));
    // The card run's path: the print up to the pull, then the stop's homing, which
    // rises straight up from where the head was (no part of the streamed path).
    std::vector<Sample> printed = print_rows(card_rows);
    ASSERT_FALSE(printed.empty());
    constexpr double SAME_PLACE_MM = 0.001;
    const Sample last = printed.back();
    while (!printed.empty() && fabs(printed.back().x - last.x) < SAME_PLACE_MM &&
           fabs(printed.back().y - last.y) < SAME_PLACE_MM)
        printed.pop_back();
    const std::vector<Steps> before_pull = in_steps(printed);
    const Match match = follow(before_pull, a, 1.0);
    EXPECT_EQ(match.matched, before_pull.size());
    EXPECT_LT(match.reached + 1000, a.size());  // well before the end of the print
    std::printf("pulled at 400 s: %zu of %zu streamed rows printed, worst %.3f steps\n",
                match.reached, a.size(), match.worst);
}

}  // namespace
