// The printer-sim program as its users run it: a G-code file streamed with
// --send, a host program on --pty, lines piped into the terminal link; and the
// line preparation the streamer applies to a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_link.h"
#include "support/pty_port.h"
#include "support/send_summary.h"
#include "support/sim_program.h"

namespace {

using namespace sim_program;

// The host's own count of what goes on the wire for a file of plain lines.
long wire_bytes(const std::vector<std::string> &lines) {
    long bytes = 0;
    for (size_t n = 0; n <= lines.size(); n++) {
        std::string line = "N" + std::to_string(n) + " " + (n == 0 ? "M110 N0" : lines[n - 1]);
        unsigned checksum = 0;
        for (char c : line) checksum ^= static_cast<unsigned char>(c);
        bytes += static_cast<long>(line.size() + 1 + std::to_string(checksum).size() + 1);
    }
    return bytes;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// Nozzle targets 0.1, 0.2, ... (below ambient: the heater stays off), each
// followed by a report; every report shows the target set by the line before it,
// so the reports tell whether each line ran once and in order.
std::vector<std::string> target_program(int count) {
    std::vector<std::string> lines;
    for (int k = 1; k <= count; k++) {
        char line[32];
        snprintf(line, sizeof line, "M104 S%d.%d", k / 10, k % 10);
        lines.push_back(line);
        lines.push_back("M105");
    }
    return lines;
}

// Nozzle targets in tenths of a degree from the reports on stdout, leaving out
// those of target 0 (the boot announcement's report).
std::vector<int> reported_targets(const std::string &out) {
    static const std::regex report("ok B:[-0-9.]+ /[-0-9.]+ T0:[-0-9.]+ /([0-9]+)\\.([0-9])");
    std::vector<int> targets;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) {
        const int target = std::stoi((*it)[1]) * 10 + std::stoi((*it)[2]);
        if (target != 0) targets.push_back(target);
    }
    return targets;
}

}  // namespace

// ------------------------------------------------------------ line preparation

TEST(PrepareLine, CommentsBlanksSeparatorsAndChecksums) {
    struct Case {
        const char *raw;
        std::vector<std::string> sent;
    } cases[] = {
        {"G1 X10 Y5", {"G1 X10 Y5"}},
        {"  G1 X10 ; move\r", {"G1 X10"}},
        {"; only a comment", {}},
        {"", {}},
        {" \t \r", {}},
        {"G1\tX1", {"G1 X1"}},
        {"M104 S200:M105", {"M104 S200", "M105"}},  // the firmware ends a line at ':'
        {"G1 X1 ; a: b", {"G1 X1"}},                // no ':' split inside a comment
        {"N7 G28*45", {"N7 G28"}},                  // an old checksum is cut
        {"M117 a\x01"
         "b",
         {"M117 ab"}},
    };
    for (const Case &c : cases) EXPECT_EQ(host_link::prepare_line(c.raw), c.sent) << c.raw;
}

TEST(PrepareLine, NumberedLineCarriesTheXorOfItsBytes) {
    EXPECT_EQ(host_link::numbered_line(0, "M110 N0"), "N0 M110 N0*125\n");
    EXPECT_EQ(host_link::numbered_line(12, "G1 X10 Y5 F3000"), "N12 G1 X10 Y5 F3000*75\n");
}

TEST(PrepareLine, FileNumberingCommandsAreLeftOut) {
    TempDir dir;
    write_file(dir.file("job.gcode"), "M110 N5\nG90\nM110\nM1100\nm110 N0\n");
    std::vector<std::string> texts;
    std::string error;
    ASSERT_TRUE(host_link::load_program(dir.file("job.gcode"), &texts, &error)) << error;
    EXPECT_EQ(texts, (std::vector<std::string>{"G90", "M1100"}));
}

TEST(PrepareLine, LineTooLongForThePrinterIsRefused) {
    TempDir dir;
    write_file(dir.file("long.gcode"), "G90\nM117 " + std::string(130, 'a') + "\n");
    std::vector<std::string> texts;
    std::string error;
    EXPECT_FALSE(host_link::load_program(dir.file("long.gcode"), &texts, &error));
    EXPECT_NE(error.find("long.gcode:2:"), std::string::npos) << error;
}

// ------------------------------------------------------------ --send

TEST(Send, EveryLineAcknowledgedWithSummaryAndStatus) {
    TempDir dir;
    write_file(dir.file("job.gcode"),
               "; start\nG90\n\nM117 hello ; greeting\nM104 S0.5:M105\nG91\n");
    const Outcome r = run(dir, {"--send", dir.file("job.gcode")});
    EXPECT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.sent, 6);  // reset line and five commands
    EXPECT_EQ(s.ok, 6);
    EXPECT_EQ(s.resends, 0);
    EXPECT_EQ(s.errors, 0);
    EXPECT_GT(s.virtual_s, 0);
    EXPECT_EQ(reported_targets(r.out), std::vector<int>{5});  // the report reached stdout
}

TEST(Send, EmptyFileSendsOnlyTheResetLine) {
    TempDir dir;
    write_file(dir.file("empty.gcode"), "; nothing\n\n");
    const Outcome r = run(dir, {"--send", dir.file("empty.gcode")});
    EXPECT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(s.ok, 1);
}

TEST(Send, UnreadableOrUnsendableFileFails) {
    TempDir dir;
    write_file(dir.file("long.gcode"), "G90\nG1 X1 Y1 Z1 E1 F100 " + std::string(120, '0') + "\n");
    for (const std::string &file : {dir.file("missing.gcode"), dir.file("long.gcode")}) {
        const Outcome r = run(dir, {"--send", file});
        EXPECT_NE(r.status, 0) << file;
        EXPECT_EQ(summary_of(r.err).ok, 0) << r.err;
    }
}

TEST(Send, LineWithoutOkWithinTheLimitEndsTheRunAsFailed) {
    TempDir dir;
    write_file(dir.file("dwell.gcode"), "G90\nG4 S100\nG91\n");
    const Outcome r = run(dir, {"--send", dir.file("dwell.gcode"), "--line-timeout", "20"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2 got no ok"), std::string::npos) << r.err;
    const Summary s = summary_of(r.err);
    EXPECT_EQ(s.sent, 4);
    EXPECT_EQ(s.ok, 2);  // the reset line and G90
}

TEST(Send, LongDwellWithinTheLimitCompletes) {
    TempDir dir;
    write_file(dir.file("dwell.gcode"), "G90\nG4 S100\nG91\n");
    const Outcome r = run(dir, {"--send", dir.file("dwell.gcode")});
    EXPECT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    EXPECT_EQ(s.ok, 4);
    EXPECT_EQ(s.resends, 0);  // a quiet, clean link is not probed
    EXPECT_EQ(s.errors, 0);
    EXPECT_GE(s.virtual_s, 100.0);
}

// A fault the printer reports (here a heater whose power never reaches the block)
// stops the stream, as a host stops a print; it is not taken for link damage.
TEST(Send, APrinterErrorStopsTheStreamWithoutResends) {
    TempDir dir;
    write_file(dir.file("heat.gcode"), "M109 S200\nG28\nG1 Z100 F3000\nM105\n");
    const Outcome r = run(dir, {"--send", dir.file("heat.gcode"), "--fault", "heater-off:T0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the printer reported: Error: Thermal runaway on nozzle T0"),
              std::string::npos)
        << r.err;
    const Summary s = summary_of(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.resends, 0);
    EXPECT_EQ(s.errors, 1);
    EXPECT_LT(s.ok, s.sent);  // the lines after the fault were not sent
}

// Damaged bytes on the wire: every line still runs exactly once, in order,
// recovered through resend requests, whatever the window.
TEST(Send, CorruptedBytesRecoverThroughResends) {
    const std::vector<std::string> lines = target_program(200);
    std::vector<int> expected;
    for (int k = 1; k <= 200; k++) expected.push_back(k);
    TempDir dir;
    write_file(dir.file("targets.gcode"), joined(lines));
    struct Case {
        const char *every, *window;
    } cases[] = {{"300", "4"}, {"60", "4"}, {"60", "2"}, {"40", "1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("corrupt-every ") + c.every + " window " + c.window);
        const Outcome r = run(dir, {"--send", dir.file("targets.gcode"), "--corrupt-every", c.every,
                                    "--window", c.window, "--no-progress"});
        EXPECT_EQ(r.status, 0) << r.err;
        const Summary s = summary_of(r.err);
        EXPECT_EQ(s.sent, 401);
        EXPECT_EQ(s.ok, 401);
        EXPECT_GT(s.resends, 0);
        EXPECT_GT(s.errors, 0);
        EXPECT_EQ(reported_targets(r.out), expected);
    }
}

// One damaged line at a time, each a different way the firmware can miss a line;
// the counts show what the streamer does about it. Lines 1..40 alternate M104
// and M105; every run ends by sending its last line once more to confirm it
// (one resend and, when the line was taken, one error).
TEST(Send, SingleDamagedLineIsRecoveredWithTheFewestResends) {
    const std::vector<std::string> lines = target_program(20);
    std::vector<int> expected;
    for (int k = 1; k <= 20; k++) expected.push_back(k);
    TempDir dir;
    write_file(dir.file("targets.gcode"), joined(lines));
    struct Case {
        const char *damage, *window;
        long resends, errors;
    } cases[] = {
        // Checksum error on line 10: it alone is sent again.
        {"10:M:1", "1", 1 + 1, 1 + 1},
        // The three lines in flight behind it each draw "Resend: 10" too; those
        // duplicates are ignored, so lines 10..13 go once more, not once per request.
        {"10:M:1", "4", 4 + 1, 4 + 1},
        // Its '*' turned into a line end: the numbered part is dropped, the checksum
        // digits run as a line of their own and draw an "ok" that acknowledges
        // nothing; line 11's line-number error names line 10 again.
        {"10:*:32", "1", 2 + 1, 1 + 1},
        // Its 'N' damaged: dropped without any reply; the silence makes the streamer
        // send from line 10 again, which the firmware takes.
        {"10:N:1", "1", 1 + 1, 0 + 1},
        // The last line lost with a stray "ok": only the confirming resend shows it;
        // the firmware takes it then (no error).
        {"40:*:32", "4", 1, 0},
        // The reset line itself damaged.
        {"0:M:1", "4", 1 + 1, 1 + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("damage ") + c.damage + " window " + c.window);
        const Outcome r = run(dir, {"--send", dir.file("targets.gcode"), "--damage", c.damage,
                                    "--window", c.window, "--no-progress"});
        EXPECT_EQ(r.status, 0) << r.err;
        const Summary s = summary_of(r.err);
        EXPECT_EQ(s.ok, 41);
        EXPECT_EQ(s.resends, c.resends);
        EXPECT_EQ(s.errors, c.errors);
        EXPECT_EQ(reported_targets(r.out), expected);
    }
}

// 26 000 lines that queue no motion: the link is the bottleneck, and the run takes
// no more than 5 % beyond the time the bytes need on the wire at 115200 baud.
TEST(Send, NonMotionFileRunsAtWireSpeed) {
    const char *commands[] = {"G90",       "G91",    "M220 S100", "M117 printing",
                              "M221 S100", "G92 E0", "M82",       "M83"};
    std::vector<std::string> lines;
    for (int i = 0; i < 26000; i++) lines.push_back(commands[i % 8]);
    TempDir dir;
    write_file(dir.file("flat.gcode"), joined(lines));
    const Outcome r = run(dir, {"--send", dir.file("flat.gcode"), "--no-progress"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    EXPECT_EQ(s.sent, 26001);
    EXPECT_EQ(s.ok, 26001);
    EXPECT_EQ(s.resends, 0);
    EXPECT_EQ(s.errors, 0);
    const double wire_s = static_cast<double>(wire_bytes(lines)) * 10 / 115200;
    EXPECT_NE(r.err.find("wire: bytes=" + std::to_string(wire_bytes(lines))), std::string::npos)
        << r.err;
    EXPECT_GE(s.virtual_s, wire_s * 0.999);  // the wire cannot be beaten
    EXPECT_LE(s.virtual_s, wire_s * 1.05);
}

// ------------------------------------------------------------ options

TEST(Options, HelpListsTheOptionsAndBadOptionsAreRefused) {
    TempDir dir;
    const Outcome help = run(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *name : {"--pty", "--link", "--speed", "--send", "--flash", "--seed", "--help"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
    EXPECT_EQ(help.out.find("--corrupt-every"), std::string::npos);  // test aids stay hidden

    const std::vector<std::vector<std::string>> bad = {{"--bogus"},
                                                       {"--speed"},
                                                       {"--speed", "fast"},
                                                       {"--speed", "0"},
                                                       {"--seed", "-1"},
                                                       {"--link", "/tmp/x"},
                                                       {"--pty", "--send", "x.gcode"},
                                                       {"--help=1"}};
    for (const auto &args : bad) EXPECT_EQ(run(dir, args).status, 2) << args[0];
}

// ------------------------------------------------------------ terminal link

TEST(Terminal, PipedLinesAreAnsweredAndEndOfInputExits) {
    TempDir dir;
    const Outcome r = run(dir, {"--speed", "max"}, "M104 S0.7\nM105\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("FIRMWARE_NAME:"), std::string::npos);  // boot announcement
    EXPECT_EQ(reported_targets(r.out).back(), 7) << r.out;
}

// ------------------------------------------------------------ pseudo-terminal link

namespace {

using pty_port::open_port;
using pty_port::read_until;
using pty_port::wait_for_port;

void send_text(int fd, const std::string &text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

}  // namespace

// A host opens the port and sees the boot announcement; it may close and reopen
// the port while the printer runs on; 100 NUL bytes restart the printer, which
// announces itself again on the same port with what it stored in the flash file;
// SIGTERM ends the program cleanly.
TEST(Pty, HostSessionAcrossReopenAndSystemReset) {
    TempDir dir;
    const std::string link = dir.file("printer");
    write_file(dir.file("stdin"), "");
    const pid_t pid = spawn({"--pty", "--link", link, "--flash", dir.file("flash.bin")},
                            dir.file("stdin"), dir.file("stdout"), dir.file("stderr"));
    const std::string port = wait_for_port(dir);
    ASSERT_FALSE(port.empty()) << read_file(dir.file("stderr"));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(port, target);

    int fd = open_port(link);
    ASSERT_GE(fd, 0);
    std::string got;
    EXPECT_TRUE(read_until(fd, got, "@:0 B@:0 T:0.0 /0.0\n"))
        << got;                                            // the announcement's last line
    EXPECT_EQ(got.rfind("FIRMWARE_NAME:", 0), 0u) << got;  // seen from its first byte
    size_t mark = got.size();
    send_text(fd, "M104 S0.3\nM105\n");
    EXPECT_TRUE(read_until(fd, got, "/0.3 T1:", mark)) << got.substr(mark);
    close(fd);

    fd = open_port(port);
    ASSERT_GE(fd, 0);
    got.clear();
    send_text(fd, "M105\n");
    EXPECT_TRUE(read_until(fd, got, "/0.3 T1:")) << got;  // same printer, still running

    mark = got.size();
    send_text(fd, "M2000 SIMTEST-7\n");  // stored in the flash file at once
    EXPECT_TRUE(read_until(fd, got, "SN_set_ok\n", mark)) << got.substr(mark);

    mark = got.size();
    send_text(fd, std::string(100, '\0'));
    EXPECT_TRUE(read_until(fd, got, "FIRMWARE_NAME:", mark)) << got.substr(mark);
    EXPECT_TRUE(read_until(fd, got, "@:0 B@:0 T:0.0 /0.0\n", mark));
    EXPECT_NE(got.find("UUID:SIMTEST-7\n", mark), std::string::npos) << got.substr(mark);
    mark = got.size();
    send_text(fd, "M105\n");
    EXPECT_TRUE(read_until(fd, got, "/0.0 T1:", mark))
        << got.substr(mark);  // targets from power-up
    close(fd);

    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 30), 0);
    EXPECT_NE(read_file(dir.file("stderr")).find("system reset"), std::string::npos);
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0);  // the link is removed at exit
}

// A heater trip halts the printer until the 100-NUL reset: before it a move is
// refused with the trip named; the printer that comes up after it moves again (the
// sensor is still open, but with no target that is no fault).
TEST(Pty, ATripHaltsThePrinterUntilTheSystemReset) {
    TempDir dir;
    const std::string link = dir.file("printer");
    write_file(dir.file("stdin"), "");
    const pid_t pid =
        spawn({"--pty", "--link", link, "--speed", "max", "--fault", "sensor-open:T0"},
              dir.file("stdin"), dir.file("stdout"), dir.file("stderr"));
    ASSERT_FALSE(wait_for_port(dir).empty()) << read_file(dir.file("stderr"));
    const int fd = open_port(link);
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_TRUE(read_until(fd, got, "@:0 B@:0 T:0.0 /0.0\n")) << got;

    size_t mark = got.size();
    send_text(fd, "M104 S200\n");
    EXPECT_TRUE(
        read_until(fd, got, "Error: Sensor failure on nozzle T0, heaters off until reset\n", mark))
        << got.substr(mark);
    mark = got.size();
    send_text(fd, "G1 E1 F300\n");
    EXPECT_TRUE(read_until(fd, got,
                           "Error: Move refused: printer halted by sensor failure on nozzle T0, "
                           "reset to clear\nok\r\n",
                           mark))
        << got.substr(mark);

    mark = got.size();
    send_text(fd, std::string(100, '\0'));
    EXPECT_TRUE(read_until(fd, got, "FIRMWARE_NAME:", mark)) << got.substr(mark);
    EXPECT_TRUE(read_until(fd, got, "@:0 B@:0 T:0.0 /0.0\n", got.find("FIRMWARE_NAME:", mark)))
        << got.substr(mark);
    mark = got.size();
    send_text(fd, "G1 E1 F300\nM114\n");
    EXPECT_TRUE(read_until(fd, got, "E:1.000\r\nok\r\n", mark)) << got.substr(mark);
    EXPECT_EQ(got.find("Error", mark), std::string::npos) << got.substr(mark);
    close(fd);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 30), 0);
}
