// printer-sim printing from its card as users run it: a --send file that starts a
// card print, --sd-print at power-on, and a host program on --pty that lists,
// selects, starts, polls, pauses, resumes and sees the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/pty_port.h"
#include "support/send_summary.h"
#include "support/sim_program.h"

namespace {

using namespace sim_program;

// Cuts `__FILE__` at its last "/tests/", so /src/tests/printer_sim/card_print_test.cpp gives
// /src/tools/make-card. The compiler must be given a path with a directory before tests/.
std::string make_card_tool() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/")) + "/tools/make-card";
}

// A card with `files` (name, text) made by tools/make-card.
std::string card_image(const TempDir &dir,
                       const std::vector<std::pair<std::string, std::string>> &files) {
    const std::string folder = dir.file("card");
    EXPECT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    for (const auto &f : files) write_file(folder + "/" + f.first, f.second);
    const std::string image = dir.file("card.img");
    // The quotes keep a path with spaces as one argument.
    const std::string command =
        "'" + make_card_tool() + "' '" + folder + "' '" + image + "' >/dev/null";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a string.
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return image;
}

// Moves for a few seconds of virtual time, after homing.
std::string short_print(int moves) {
    std::string text = "G28\nG1 Z50 F6000\n";
    // Even moves go to X-20 Y10 and odd ones to X20 Y0, so each after the first is about 41 mm
    // long, or 0.8 s at F3000 (50 mm/s).
    for (int i = 0; i < moves; i++) text += i % 2 ? "G1 X20 Y0 F3000\n" : "G1 X-20 Y10 F3000\n";
    return text + "G28\n";
}

TEST(CardPrint, SendOfAFileThatStartsACardPrintWaitsForItsEnd) {
    TempDir dir;
    const std::string image = card_image(dir, {{"part.gcode", short_print(20)}});
    write_file(dir.file("job.gcode"), "M20\nM23 part.gcode\nM24\n");
    const Outcome r =
        run(dir, {"--sd", image, "--send", dir.file("job.gcode"), "--no-progress", "--no-lcd"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.ok, 4);  // and the M110 N0 line
    EXPECT_EQ(s.card, "done");
    // The three lines sent are answered long before the print ends, so this bound fails if the run
    // does not wait for the card.
    EXPECT_GT(s.card_s, 3.0);  // 20 moves of 40 mm at 50 mm/s, and two homings
    EXPECT_NE(r.out.find("File opened: part.gcode Size: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Done printing file\n"), std::string::npos) << r.out;
}

// Sending /dev/null gives the printer no lines, so nothing but --sd-print can start the print. A
// name that is not on the card must end the run with status 1.
TEST(CardPrint, SdPrintStartsTheFileAtPowerOn) {
    TempDir dir;
    const std::string image = card_image(dir, {{"part.gcode", short_print(4)}});
    const Outcome r =
        run(dir, {"--sd", image, "--sd-print", "part.gcode", "--send", "/dev/null", "--no-lcd"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.card, "done");
    EXPECT_NE(r.out.find("Done printing file\n"), std::string::npos) << r.out;

    const Outcome missing =
        run(dir, {"--sd", image, "--sd-print", "none.gcode", "--send", "/dev/null", "--no-lcd"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(summary_of(missing.err).card, "open-failed") << missing.err;
    EXPECT_NE(missing.out.find("open failed, File: SD1:/none.gcode\n"), std::string::npos)
        << missing.out;
}

// ------------------------------------------------------------ a host program on the pty

class Host {
public:
    explicit Host(int fd) : fd_(fd) {}

    // Reads until `text` has arrived after `from` (or the guard of 30 s of wall time).
    bool wait_for(const std::string &text, size_t from) {
        // `from` is an offset into everything received so far; got_ is never shortened, so earlier
        // offsets stay valid.
        return pty_port::read_until(fd_, got_, text, from);
    }

    // A numbered line with its checksum, as a host sends it; what came back up to
    // and with its "ok".
    std::string line(const std::string &text) {
        // The checksum is the XOR of every byte before the asterisk, line number and spaces
        // included: "N1 M20" gives 16 and goes out as "N1 M20*16".
        std::string body = "N" + std::to_string(++n_) + " " + text;
        unsigned checksum = 0;
        for (char c : body) checksum ^= static_cast<unsigned char>(c);
        body += "*" + std::to_string(checksum) + "\n";
        // Taken before the write, so an "ok" left over from an earlier line cannot pass for this
        // answer.
        const size_t from = got_.size();
        EXPECT_EQ(write(fd_, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        // The "ok" must begin a line and that line must be complete; "ok B:..." counts, "SD card
        // ok" does not.
        static const std::regex ok("(^|\n)ok[^\n]*\n");
        for (int i = 0; i < 300; i++) {
            const std::string since = got_.substr(from);
            std::smatch m;
            // Text that came in after the "ok" line is left out of the reply but stays in got_.
            if (std::regex_search(since, m, ok))
                return since.substr(0, static_cast<size_t>(m.position(0) + m.length(0)));
            // Searching from the current end makes each pass wait for a newline not yet received.
            wait_for("\n", got_.size());
        }
        return got_.substr(from);
    }

    const std::string &received() const { return got_; }

private:
    int fd_;
    long n_ = 0;
    std::string got_;
};

// Gives -1 when the reply has no progress line, which keeps "not printing" apart from a print
// still at byte 0.
long bytes_printed(const std::string &reply) {
    static const std::regex progress("SD printing byte ([0-9]+)/[0-9]+\n");
    std::smatch m;
    return std::regex_search(reply, m, progress) ? std::stol(m[1]) : -1;
}

TEST(CardPrint, AHostProgramListsSelectsStartsPollsPausesAndSeesTheEnd) {
    TempDir dir;
    const std::string image =
        card_image(dir, {{"Small Part.gcode", short_print(40)}, {"notes.txt", "x\n"}});
    write_file(dir.file("stdin"), "");
    const pid_t pid = spawn({"--pty", "--sd", image, "--speed", "8", "--no-lcd"}, dir.file("stdin"),
                            dir.file("stdout"), dir.file("stderr"));
    const std::string port = pty_port::wait_for_port(dir);
    ASSERT_FALSE(port.empty()) << read_file(dir.file("stderr"));
    const int fd = pty_port::open_port(port);
    ASSERT_GE(fd, 0);
    Host host(fd);
    ASSERT_TRUE(host.wait_for("End file list\nok\r\n", 0))
        << host.received();  // the boot announcement

    // The listing's names, as a host reads them.
    const std::string listing = host.line("M20");
    const size_t begin = listing.find("Begin file list\n"), end = listing.find("End file list\n");
    ASSERT_NE(begin, std::string::npos) << listing;
    ASSERT_NE(end, std::string::npos) << listing;
    // 16 is the length of "Begin file list" with its newline.
    const std::string names = listing.substr(begin + 16, end - begin - 16);
    ASSERT_EQ(names, "Small Part.gcode\n");
    const std::string name = names.substr(0, names.size() - 1);

    const std::string selected = host.line("M23 " + name);
    EXPECT_NE(selected.find("File opened: Small Part.gcode Size: "), std::string::npos) << selected;
    EXPECT_NE(selected.find("File selected\n"), std::string::npos) << selected;
    EXPECT_EQ(host.line("M24"), "ok\r\n");

    long seen = -1;
    // Both -1 and 0 keep the loop polling; it ends once the printer reports a byte count above
    // zero.
    for (int i = 0; i < 200 && seen <= 0; i++) {
        seen = bytes_printed(host.line("M27"));
        EXPECT_EQ(host.line("M105").rfind("ok B:", 0), 0u);
        usleep(20000);
    }
    EXPECT_GT(seen, 0);

    EXPECT_EQ(host.line("M25"), "ok\r\n");
    const long paused_at = bytes_printed(host.line("M27"));
    usleep(300000);  // over two virtual seconds
    EXPECT_EQ(bytes_printed(host.line("M27")), paused_at);
    EXPECT_EQ(host.line("M105").rfind("ok B:", 0), 0u);
    EXPECT_EQ(host.line("M24"), "ok\r\n");

    // Taken after the resume, so only an end message that arrives from here on counts.
    const size_t mark = host.received().size();
    bool done = false;
    for (int i = 0; i < 500 && !done; i++) {
        // The reply itself is ignored: the poll is what reads the port, and the end message may
        // arrive after the "ok", so the search covers all received text.
        host.line("M27");
        done = host.received().find("Done printing file\n", mark) != std::string::npos;
        usleep(20000);
    }
    EXPECT_TRUE(done) << host.received().substr(mark);
    EXPECT_EQ(host.line("M27"), "Not SD printing\nok\r\n");
    close(fd);
    kill(pid, SIGTERM);
    // SIGTERM must lead to an orderly exit with status 0, not to death by the signal.
    EXPECT_EQ(wait_exit(pid, 30), 0);
}

}  // namespace
