// The owner's session of `make demo` (tools/demo/run with tools/demo/session.keys),
// run as the README has it: each step shows on the display when the session looks
// at it, the first print is stopped, the second runs to its end, and the pictures
// are written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "support/send_summary.h"
#include "support/sim_program.h"

namespace {

using Rows = std::vector<std::string>;

// Cuts the compiled path of this source at its last "/tests/", so "/work/tests/e2e/demo_test.cpp"
// gives "/work". The path must contain that part; otherwise rfind returns npos and the whole path
// comes back.
std::string repository() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/"));
}

// The display log as screens: the time of each entry and its four rows.
struct Screen {
    double at;
    Rows rows;
};

// A line starting with "@ " opens a new screen and each line starting with a bar adds a row to the
// newest one. Rows ahead of the first "@ " line and lines of other forms are dropped.
std::vector<Screen> screens_of(const std::string &log) {
    std::vector<Screen> screens;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        // A last line without a newline still counts; `at` then passes the end of the log and the
        // loop stops.
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.rfind("@ ", 0) == 0) {
            // stod reads the number at the start and ignores text after it, but throws if there is
            // none.
            screens.push_back({std::stod(line.substr(2)), {}});
        } else if (line.size() > 2 && line.front() == '|' && !screens.empty()) {
            // Drops the bar at either end and keeps padding spaces, so expected rows must be
            // padded too.
            screens.back().rows.push_back(line.substr(1, line.size() - 2));
        }
        at = end + 1;
    }
    return screens;
}

// What the display showed at `t` seconds.
Rows shown_at(const std::vector<Screen> &screens, double t) {
    Rows rows;
    // Later entries overwrite earlier ones, so the log must be in time order. A time before the
    // first entry gives no rows.
    for (const Screen &s : screens)
        if (s.at <= t) rows = s.rows;
    return rows;
}

// Row 2 of the status screen during a print: the feed-rate factor, the progress and
// the print clock (hours, then minutes; the colon blinks).
struct PrintRow {
    // Stays false when the row has another form, which tells a failed match from a print at zero.
    bool shown = false;
    int feed = 0, percent = 0, minutes = 0;
};

PrintRow print_row(const std::string &row) {
    static const std::regex form("^②([0-9]+)% SD *([0-9]+)% ③([0-9]{3})[: ]([0-9]{2})$");
    std::smatch m;
    PrintRow p;
    if (!std::regex_match(row, m, form)) return p;
    // For example "②120% SD  12% ③001:05" gives feed 120, percent 12 and 60 * 1 + 5 = 65 minutes.
    p = {true, std::stoi(m[1]), std::stoi(m[2]), 60 * std::stoi(m[3]) + std::stoi(m[4])};
    return p;
}

TEST(Demo, TheOwnersSessionShowsEveryStep) {
    const sim_program::TempDir dir;
    const std::string out = dir.file("demo");
    const std::string command = "PRINTER_SIM='" + sim_program::program() + "' '" + repository() +
                                "/tools/demo/run' '" + out + "' > '" + dir.file("run.log") +
                                "' 2>&1";
    // Nothing below makes sense without the run's files, so a failing exit status ends the test
    // and prints the run's log.
    ASSERT_EQ(system(command.c_str()), 0) << sim_program::read_file(dir.file("run.log"));
    const std::vector<Screen> screens = screens_of(sim_program::read_file(out + "/lcd.txt"));
    ASSERT_FALSE(screens.empty());

    struct Look {
        double at;
        Rows rows;  // empty rows are not compared
    } looks[] = {
        {6.0,
         {" Main              ⑤", " Disable Steppers   ", ">Auto Home          ",
          " Preheat PLA        "}},
        {14.0,
         {"⑤Main              ⑤", " ⑦prints            ", " notes.txt          ",
          "                    "}},
        {16.0,
         {"⑤⑦..               ⑤", " cube20.gcode       ", " cylinder20.gcode   ",
          "                    "}},
        {151.0, {"", "", "", "cube20.gcode        "}},
        {202.0,
         {" Turn              →", " Control           →", " Mixer             →",
          ">Resume Print       "}},
        {209.0,
         {" Turn              →", " Control           →", " Mixer             →",
          ">Pause Print        "}},
        {211.0, {"", "", "", "Print stopping...   "}},
        {400.0, {"", "", "", "cylinder20.gcode    "}},
    };
    for (const Look &look : looks) {
        const Rows rows = shown_at(screens, look.at);
        // Guards the indexing below, which needs all four rows.
        ASSERT_EQ(rows.size(), 4u) << look.at;
        for (size_t r = 0; r < 4; r++) {
            if (!look.rows[r].empty()) {
                EXPECT_EQ(rows[r], look.rows[r]) << "at " << look.at << " s, row " << r;
            }
        }
    }
    // Only the targets after the slash are checked, so the readings before it may vary.
    const std::string preheated = shown_at(screens, 10.0)[0];
    EXPECT_NE(preheated.find("/200④"), std::string::npos) << preheated;
    EXPECT_NE(preheated.find("/70④"), std::string::npos) << preheated;
    // The length counts bytes: the circled digit takes three in UTF-8 and "120%" four.
    EXPECT_EQ(shown_at(screens, 151.0)[2].substr(0, 7), "②120%") << "the feed rate turned up";
    // Both looks fall before the one at 202 s, where the menu offers Resume Print.
    const PrintRow early = print_row(shown_at(screens, 152.0)[2]),
                   later = print_row(shown_at(screens, 195.0)[2]);
    ASSERT_TRUE(early.shown && later.shown)
        << shown_at(screens, 152.0)[2] << " / " << shown_at(screens, 195.0)[2];
    EXPECT_EQ(later.feed, 120);
    EXPECT_GE(early.percent, 1);
    EXPECT_GT(later.percent, early.percent) << "the progress goes on";
    EXPECT_EQ(later.minutes, 1) << "a minute on the clock";
    const PrintRow second = print_row(shown_at(screens, 400.0)[2]);
    ASSERT_TRUE(second.shown) << shown_at(screens, 400.0)[2];
    EXPECT_GT(second.percent, 0);
    EXPECT_LT(second.percent, 100);
    EXPECT_GE(second.minutes, 1) << "the second print's own clock";
    // A time far past the end picks the last screen logged; position 0 means the row begins with
    // this text.
    EXPECT_EQ(shown_at(screens, 1e9)[3].find("0 Hours "), 0u)
        << "the second print's time at its end";

    const std::string host = sim_program::read_file(out + "/host.txt");
    // find gives the first occurrence, so the order check below also fails if a print was reported
    // done before the stop.
    const size_t stopped = host.find("echo:SD print stopped\n"),
                 done = host.find("Done printing file\n");
    EXPECT_NE(stopped, std::string::npos);
    EXPECT_NE(done, std::string::npos);
    EXPECT_LT(stopped, done);
    const Summary s = summary_of(sim_program::read_file(out + "/run.txt"));
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.card, "done");
    // The pictures only have to be non-empty; what they show is not compared.
    for (const char *picture :
         {"01-power-on", "04-card", "05-prints", "07-printing", "08-paused", "12-done", "toolpath"})
        EXPECT_FALSE(sim_program::read_file(out + "/" + picture + ".png").empty()) << picture;
}

}  // namespace
