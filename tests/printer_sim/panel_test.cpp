// The panel in the printer-sim program: the --keys script with its start-up
// errors and its hold on a --send run, the display's picture and log files,
// and the terminal's display and knob keys, driven in tmux as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/send_summary.h"
#include "support/sim_program.h"

namespace {

using namespace sim_program;

// ------------------------------------------------------------ --keys
TEST(Keys, ALineThatCannotBeReadStopsTheProgramAtStartUpWithItsNumber) {
    TempDir dir;
    write_file(dir.file("job.gcode"), "G90\n");
    write_file(dir.file("keys.txt"), "# knob\n1 turn 2\n\n2 pres\n");
    const Outcome r = run(dir, {"--send", dir.file("job.gcode"), "--keys", dir.file("keys.txt")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "printer-sim: " + dir.file("keys.txt") +
                         ":4: unknown action \"pres\" (turn, press, card, snap)\n");
    EXPECT_EQ(r.out, "");
}

TEST(Keys, AMissingScriptStopsTheProgramAtStartUp) {
    TempDir dir;
    const Outcome r = run(dir, {"--keys", dir.file("none.txt")}, "M105\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("none.txt: cannot read"), std::string::npos) << r.err;
}

// The stream is done in a fraction of a second; the run goes on until the last
// action, so a picture taken at 6 s exists and the display log reaches past it.
TEST(Keys, SendKeepsRunningUntilTheLastActionHasHappened) {
    TempDir dir;
    write_file(dir.file("job.gcode"), "G90\nM105\n");
    write_file(dir.file("keys.txt"),
               "0.5 turn 2\n1 press\n3 card in\n6 snap " + dir.file("late.png") + "\n");
    const Outcome r =
        run(dir, {"--send", dir.file("job.gcode"), "--keys", dir.file("keys.txt"), "--lcd-log",
                  dir.file("lcd.txt"), "--lcd-png", dir.file("end.png"), "--no-progress"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    EXPECT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.ok, 3);
    EXPECT_LT(s.virtual_s, 6.0);
    const std::string png_signature = "\x89PNG\r\n\x1a\n";
    EXPECT_EQ(read_file(dir.file("late.png")).substr(0, 8), png_signature);
    EXPECT_EQ(read_file(dir.file("end.png")).substr(0, 8), png_signature);
    EXPECT_EQ(read_file(dir.file("lcd.txt")).substr(0, 11), "@ 0.000000\n");
}

// ------------------------------------------------------------ the terminal, in tmux
// A private tmux server, so the test touches no session of anyone's.
class Tmux {
public:
    Tmux() : socket_("panel_test_" + std::to_string(getpid())) {}
    ~Tmux() { tmux("kill-server"); }
    bool start(const std::string &command, unsigned width, unsigned height) {
        return tmux("new-session -d -s panel -x " + std::to_string(width) + " -y " +
                    std::to_string(height) + " '" + command + "'") == 0;
    }
    void keys(const std::string &keys) { tmux("send-keys -t panel " + keys); }
    std::string screen() {
        const std::string file = "/tmp/" + socket_ + ".screen";
        tmux("capture-pane -p -t panel > " + file);
        const std::string text = read_file(file);
        unlink(file.c_str());
        return text;
    }
    // Waits (a guard against a hang, not a measurement) until the screen holds `text`.
    bool wait_for(const std::string &text, int limit_ms = 20000) {
        for (int waited = 0; waited < limit_ms; waited += 50) {
            if (screen().find(text) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
    // Waits until the screen has not changed for a while: the printer has said
    // what it had to say (its boot announcement, say), so typing does not mix with it.
    void wait_quiet(int quiet_ms = 400, int limit_ms = 20000) {
        std::string last = screen();
        for (int waited = 0, still = 0; waited < limit_ms && still < quiet_ms; waited += 50) {
            usleep(50000);
            const std::string now = screen();
            still = now == last ? still + 50 : 0;
            last = now;
        }
    }

private:
    int tmux(const std::string &args) {
        const std::string command =
            "LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + socket_ + " " + args + " 2>/dev/null";
        return system(command.c_str());
    }
    std::string socket_;
};

// The four display rows as the frame draws them (the text between the bars).
std::vector<std::string> frame_rows(const std::string &screen) {
    static const std::regex row("\u2502(.*)\u2502");
    std::vector<std::string> rows;
    for (std::sregex_iterator it(screen.begin(), screen.end(), row), end; it != end; ++it)
        rows.push_back((*it)[1]);
    return rows;
}

// Whether the display log holds an entry showing these rows; a CGRAM cell of
// the log (a circled digit) matches whatever look-alike the terminal drew.
bool logged(const std::string &log, const std::vector<std::string> &rows) {
    std::string pattern = "@ [0-9.]+\n";
    for (const std::string &r : rows) {
        pattern += "\\|";
        for (size_t i = 0; i < r.size();) {
            size_t n = 1;
            while (i + n < r.size() && (static_cast<unsigned char>(r[i + n]) & 0xC0) == 0x80) n++;
            const std::string cell = r.substr(i, n);
            // The circled digits spelled out: std::regex matches bytes, so a range of
            // three-byte characters in brackets would match single bytes.
            pattern += "(\u24EA|\u2460|\u2461|\u2462|\u2463|\u2464|\u2465|\u2466|" +
                       std::regex_replace(cell, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                       ")";
            i += n;
        }
        pattern += "\\|\n";
    }
    return std::regex_search(log, std::regex(pattern));
}

TEST(Terminal, ShowsTheDisplayAboveAWorkingSerialConsoleAndAnswersKnobKeys) {
    ASSERT_EQ(system("command -v tmux > /dev/null"), 0) << "tmux is needed (make deps installs it)";
    TempDir dir;
    Tmux t;
    ASSERT_TRUE(t.start(program() + " --lcd-log " + dir.file("lcd.txt") + "; sleep 60", 90, 24));
    ASSERT_TRUE(t.wait_for("\u250C\u2500")) << t.screen();
    ASSERT_TRUE(t.wait_for("turned +0, pressed 0")) << t.screen();
    ASSERT_TRUE(t.wait_for("ok B:")) << t.screen();
    t.wait_quiet();

    t.keys("Right Right Down Left Up Right");
    EXPECT_TRUE(t.wait_for("turned +2, pressed 0")) << t.screen();
    t.keys("Enter");
    EXPECT_TRUE(t.wait_for("turned +2, pressed 1")) << t.screen();

    // A line typed (with a correction) goes to the printer and its answer shows
    // below the frame; the frame stays at the top.
    t.keys("M10 BSpace 05 Enter");
    EXPECT_TRUE(t.wait_for("\nM105\nok B:")) << t.screen();
    const std::string screen = t.screen();
    EXPECT_EQ(screen.find("\u250C"), 0u) << screen;
    const std::vector<std::string> rows = frame_rows(screen);
    ASSERT_EQ(rows.size(), 4u) << screen;

    t.keys("C-d");
    EXPECT_TRUE(t.wait_for("thermal:")) << t.screen();
    const std::string log = read_file(dir.file("lcd.txt"));
    EXPECT_TRUE(logged(log, rows)) << "the terminal drew rows the display never showed:\n"
                                   << screen << "\nlog:\n"
                                   << log;
}

// With the serial link on a pseudo-terminal the terminal keeps the display
// and the knob; a host program talks on the link meanwhile.
TEST(Terminal, WithThePtyLinkTheTerminalShowsTheDisplayAndTakesKnobKeys) {
    ASSERT_EQ(system("command -v tmux > /dev/null"), 0) << "tmux is needed (make deps installs it)";
    TempDir dir;
    Tmux t;
    const std::string link = dir.file("printer");
    ASSERT_TRUE(t.start(program() + " --pty --link " + link + "; sleep 60", 90, 24));
    ASSERT_TRUE(t.wait_for("serial: /dev/pts/")) << t.screen();
    const int host = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(host, 0);
    ASSERT_TRUE(t.wait_for("turned +0, pressed 0")) << t.screen();
    EXPECT_TRUE(t.wait_for("serial: /dev/pts/"))
        << t.screen();  // still to be read below the display
    t.keys("Left Left Right Left Enter");
    EXPECT_TRUE(t.wait_for("turned -2, pressed 1")) << t.screen();
    // What the host hears until it has heard `until`, or nothing came for `quiet_ms`.
    auto listen = [host](const std::string &until, int quiet_ms) {
        std::string heard;
        for (int silent = 0;
             silent < quiet_ms && (until.empty() || heard.find(until) == std::string::npos);) {
            char buffer[256];
            pollfd p{host, POLLIN, 0};
            ssize_t n = 0;
            if (poll(&p, 1, 10) > 0) n = read(host, buffer, sizeof buffer);
            if (n > 0) {
                heard.append(buffer, static_cast<size_t>(n));
                silent = 0;
            } else {
                silent += 10;
            }
        }
        return heard;
    };
    listen("", 500);  // the boot announcement
    const std::string line = "M105\n";
    ASSERT_EQ(write(host, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::string reply = listen("ok B:", 20000);
    EXPECT_NE(reply.find("ok B:"), std::string::npos) << reply;
    close(host);
}

TEST(Terminal, NoLcdLeavesThePlainSerialTerminal) {
    ASSERT_EQ(system("command -v tmux > /dev/null"), 0) << "tmux is needed (make deps installs it)";
    Tmux t;
    ASSERT_TRUE(t.start(program() + " --no-lcd; sleep 60", 90, 24));
    ASSERT_TRUE(t.wait_for("ok B:")) << t.screen();
    t.wait_quiet();
    t.keys("M105 Enter");
    EXPECT_TRUE(t.wait_for("\nM105\nok B:")) << t.screen();
    EXPECT_EQ(t.screen().find("\u250C"), std::string::npos);
}

}  // namespace
