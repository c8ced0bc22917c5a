// Load held: a sliced print streamed as a host streams it (numbered lines with
// checksums, waiting for each "ok"), while a second stream of host lines polls the
// temperatures and the position, a reset arrives mid-print and the host starts the
// print again. No line is lost or repeated, the settings page stays valid, and the
// restarted print leaves the same toolpath as an undisturbed print.
//
// Each run of the printer is a child process forked from this one, which never runs
// the firmware itself: the child starts from the power-up state of every firmware
// global, as the chip does after a reset, and the flash file carries what the
// chip's flash keeps across it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "host_link.h"
#include "sim.h"
#include "toolpath.h"
#include "world.h"

namespace {

std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/')); }
std::string data_file(const std::string &name) {
    return directory_of(directory_of(__FILE__)) + "/data/" + name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> print_lines(const std::string &name) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(data_file(name)));
    for (std::string raw; std::getline(in, raw);)
        for (const std::string &line : host_link::prepare_line(raw)) lines.push_back(line);
    return lines;
}

constexpr const char *SERIAL_NUMBER = "SOAK-0001";
constexpr long POLL_EVERY = 7;   // print lines between two polls
constexpr long STORE_AT = 1500;  // an M500 from the second stream after this line
constexpr long RESET_AT = 3000;  // the reset after this many lines were acknowledged
constexpr sim::Tick LINE_LIMIT = 30 * 60 * sim::SECOND;
constexpr double TRACE_INTERVAL_S = 0.01;  // a toolpath row at most every 10 ms

// What one run of the host saw, written by the child for the parent.
struct Seen {
    std::vector<long> acknowledged;  // print line numbers, in the order of their "ok"
    long polls = 0, poll_replies = 0;
    std::string trouble;  // error, resend or time-out lines, empty when none
    bool reset = false;
    std::string boot;  // the boot announcement
};

// The host: print lines numbered from 1 (after "N0 M110 N0"), at most one in flight,
// and beside it at most one unnumbered poll (M105 and M114 in turn) from the
// second stream. Replies come in the order the lines were sent. With `reset_after`
// the host sends 100 NUL bytes once that many print lines have been acknowledged.
Seen stream(const std::vector<std::string> &lines, long reset_after) {
    Seen seen;
    harness::run_for(500 * sim::MS);
    seen.boot = harness::take_output();
    constexpr long POLL = -1;
    struct Sent {
        long number;  // print line number, or POLL
    };
    std::deque<Sent> in_flight;
    std::string partial;
    long next = 0;  // 0 is the M110 line
    bool reset_sent = false, stored = false;
    int poll_kind = 0;
    auto send_print_line = [&] {
        const std::string text = next == 0 ? "M110 N0" : lines[static_cast<size_t>(next - 1)];
        harness::send(host_link::numbered_line(next, text));
        in_flight.push_back({next});
        next++;
    };
    auto send_poll = [&](const char *line) {
        harness::send(std::string(line) + "\n");
        in_flight.push_back({POLL});
        seen.polls++;
    };
    const long total = static_cast<long>(lines.size());
    while (seen.trouble.empty()) {
        bool print_in_flight = false, poll_in_flight = false;
        for (const Sent &s : in_flight)
            (s.number != POLL ? print_in_flight : poll_in_flight) = true;
        if (!print_in_flight && next <= total && !reset_sent) send_print_line();
        const long done = static_cast<long>(seen.acknowledged.size());
        if (!poll_in_flight && !reset_sent && done % POLL_EVERY == 0 && done > 0 && next <= total) {
            if (!stored && done >= STORE_AT) {
                send_poll("M500");
                stored = true;
            } else {
                send_poll(poll_kind++ % 2 ? "M114" : "M105");
            }
        }
        if (in_flight.empty() && !reset_sent) break;
        if (reset_after > 0 && done >= reset_after && !reset_sent) {
            harness::send(std::string(100, '\0'));
            reset_sent = true;
        }
        const size_t heard = harness::output().size();
        const bool replied = harness::run_until(
            [&] { return harness::output().size() > heard || harness::reset_requested(); },
            LINE_LIMIT);
        if (harness::reset_requested()) {
            seen.reset = true;
            break;
        }
        if (!replied) {
            seen.trouble = "no reply within the limit";
            break;
        }
        partial += harness::take_output();
        size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            const std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            if (line.rfind("Error", 0) == 0 || line.rfind("Resend", 0) == 0) seen.trouble = line;
            if (line.rfind("ok", 0) != 0) continue;
            if (in_flight.empty()) {
                seen.trouble = "an ok without a line: " + line;
                break;
            }
            const Sent s = in_flight.front();
            in_flight.pop_front();
            if (s.number != POLL) seen.acknowledged.push_back(s.number);
            if (s.number == POLL) seen.poll_replies++;
        }
    }
    return seen;
}

// Runs `body` in a child process and returns its exit status (0 = the body ran).
int in_child(const std::function<void()> &body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_seen(const std::string &path, const Seen &seen) {
    std::ofstream out(path);
    out << seen.reset << ' ' << seen.polls << ' ' << seen.poll_replies << ' '
        << seen.acknowledged.size() << '\n';
    for (long n : seen.acknowledged) out << n << '\n';
    out << "trouble:" << seen.trouble << '\n' << seen.boot;
}

Seen read_seen(const std::string &path) {
    Seen seen;
    std::ifstream in(path);
    size_t count = 0;
    in >> seen.reset >> seen.polls >> seen.poll_replies >> count;
    seen.acknowledged.resize(count);
    for (long &n : seen.acknowledged) in >> n;
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t t = rest.find("trouble:");
    const size_t nl = rest.find('\n', t);
    seen.trouble = rest.substr(t + 8, nl - t - 8);
    seen.boot = rest.substr(nl + 1);
    return seen;
}

// One power-up of the printer with `flash` as its flash: the host streams `lines`,
// and the toolpath goes to `trace`.
void run_printer(const std::string &flash, const std::vector<std::string> &lines, long reset_after,
                 const std::string &seen_path, const std::string &trace, const char *first_line) {
    ASSERT_TRUE(sim::flash_attach_file(flash.c_str()));
    WorldOptions world;
    world.mechanics.sample_interval_s = TRACE_INTERVAL_S;
    harness::boot_with(world);
    if (first_line) {
        harness::take_output();
        const std::string reply = harness::command(first_line);
        ASSERT_NE(reply.find("ok"), std::string::npos) << reply;
    }
    const Seen seen = stream(lines, reset_after);
    write_seen(seen_path, seen);
    if (!trace.empty()) {
        ASSERT_TRUE(toolpath::write_csv(trace));
    }
}

bool copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return static_cast<bool>(out);
}

TEST(Soak, ResetMidPrintThenTheRestartedPrintRunsAsAnUndisturbedOne) {
    const std::vector<std::string> lines = print_lines("cylinder20.gcode");
    ASSERT_GT(lines.size(), static_cast<size_t>(RESET_AT) + 100);
    const std::string dir = testing::TempDir() + "soak_" + std::to_string(getpid()) + "_";
    const std::string flash = dir + "flash.bin", flash_copy = dir + "flash_copy.bin";
    unlink(flash.c_str());

    // The print, with its serial number stored first, reset mid-print.
    const std::string serial = std::string("M2000 ") + SERIAL_NUMBER;
    ASSERT_EQ(
        in_child([&] { run_printer(flash, lines, RESET_AT, dir + "first", "", serial.c_str()); }),
        0);
    const Seen first = read_seen(dir + "first");
    EXPECT_TRUE(first.reset);
    EXPECT_EQ(first.trouble, "");
    ASSERT_GE(first.acknowledged.size(), static_cast<size_t>(RESET_AT));
    for (size_t k = 0; k < first.acknowledged.size(); k++)
        EXPECT_EQ(first.acknowledged[k], static_cast<long>(k));

    // The restart and, from a copy of the same flash, an undisturbed print.
    ASSERT_TRUE(copy_file(flash, flash_copy));
    ASSERT_EQ(in_child([&] {
                  run_printer(flash, lines, 0, dir + "restart", dir + "restart.csv", nullptr);
              }),
              0);
    ASSERT_EQ(in_child([&] {
                  run_printer(flash_copy, lines, 0, dir + "plain", dir + "plain.csv", nullptr);
              }),
              0);
    const Seen restart = read_seen(dir + "restart"), plain = read_seen(dir + "plain");

    // Every line once, in order; every poll answered; nothing refused or resent.
    for (const Seen *s : {&restart, &plain}) {
        EXPECT_EQ(s->trouble, "");
        EXPECT_FALSE(s->reset);
        ASSERT_EQ(s->acknowledged.size(), lines.size() + 1);  // the M110 line too
        for (size_t k = 0; k < s->acknowledged.size(); k++)
            ASSERT_EQ(s->acknowledged[k], static_cast<long>(k));
        EXPECT_EQ(s->poll_replies, s->polls);
        EXPECT_GT(s->polls, static_cast<long>(lines.size()) / POLL_EVERY / 2);
    }
    // The settings page came through the reset: its marker is intact (the last
    // 2 KB page of the 512 KB flash; 0xAA55 little-endian) and the serial number
    // stored before the print is announced after it.
    const std::string page = read_file(flash).substr(512 * 1024 - 2048, 2);
    EXPECT_EQ(page, std::string("\x55\xAA", 2));
    EXPECT_NE(restart.boot.find(std::string("UUID:") + SERIAL_NUMBER + "\n"), std::string::npos)
        << restart.boot;
    // The restarted print's toolpath is the undisturbed print's, row for row.
    const std::string restarted = read_file(dir + "restart.csv"),
                      undisturbed = read_file(dir + "plain.csv");
    EXPECT_GT(undisturbed.size(), 100000u);
    EXPECT_TRUE(restarted == undisturbed)
        << restarted.size() << " and " << undisturbed.size() << " bytes";
    for (const char *name :
         {"flash.bin", "flash_copy.bin", "first", "restart", "plain", "restart.csv", "plain.csv"})
        unlink((dir + name).c_str());
}

}  // namespace
