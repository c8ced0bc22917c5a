// Line intake on the simulated serial port: comments, line numbers, checksums,
// resend replies, line splitting and the ring limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "main.h"
#include "usart1.h"

// Lines queued and not yet taken by the main loop.
static std::vector<std::string> pending_lines() {
    std::vector<std::string> lines;
    for (int32_t n = bufread_count, row = bufindr; n < bufwrite_count;
         n++, row = (row + 1) % CMD_ROWS)
        lines.emplace_back(cmdbuffer[row]);
    return lines;
}

// Back to the power-up state of the intake, for table cases within one test.
static void power_up_intake() {
    memset(cmdbuffer, 0, sizeof cmdbuffer);
    bufindw = bufindr = bufwrite_count = bufread_count = serial_count = 0;
    comment_mode = false;
    null_count = 0;
    gcode_N = gcode_LastN = 0;
    harness::boot_serial_only();
}

// Sends bytes with nothing taking lines out of the ring, and returns the replies.
static std::string feed(const std::string &bytes) {
    harness::send(bytes);
    harness::settle_serial();
    return harness::take_output();
}

static std::string line_number_error(long last) {
    return "Error: Line Number is not Last Line Number+1, Last Line: " + std::to_string(last) +
           "\r\nResend: " + std::to_string(last + 1) + "\r\nok\r\n";
}

static std::string checksum_error(long n) {
    return "Error: checksum mismatch, Last Line: " + std::to_string(n) +
           "\r\nResend: " + std::to_string(n) + "\r\nok\r\n";
}

struct IntakeCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> queued;
    std::string replies;
};

TEST(Intake, LinesAreCutStrippedAndChecked) {
    const std::string long_line(200, 'A');
    const IntakeCase cases[] = {
        {"comment keeps the text before ';'",
         "G1 X10 ; go right\nG1 X0\n",
         {"G1 X10 ", "G1 X0"},
         ""},
        {"CR LF gives no empty line", "G28\r\n\r\nG90\r\n", {"G28", "G90"}, ""},
        {"':' separates commands", "M104 S200:M105\n", {"M104 S200", "M105"}, ""},
        {"':' inside a comment is dropped", "G4 ; wait: long\n", {"G4 "}, ""},
        {"200 characters: 127, one lost, 72",
         long_line + "\n",
         {std::string(127, 'A'), std::string(72, 'A')},
         ""},
        {"first numbered line N1",
         harness::numbered(1, "G28") + "\n",
         {harness::numbered(1, "G28")},
         ""},
        {"numbered without checksum dropped silently", "N1 G28\n", {}, ""},
        {"checksum without number dropped silently", "G1 X5*12\n", {}, ""},
        // Any capital N makes a line numbered: a bare message with one is refused.
        {"capital N in a bare message", "M117 Nice\n", {}, line_number_error(0)},
        {"M110 accepted out of sequence",
         harness::numbered(5, "M110") + "\n",
         {harness::numbered(5, "M110")},
         ""},
        {"M110 number read as a float",
         harness::numbered(5, "M110.9") + "\n",
         {harness::numbered(5, "M110.9")},
         ""},
        {"an M number too large for an integer is not 110",
         harness::numbered(5, "M110E2805") + "\n",
         {},
         line_number_error(0)},
        {"wrong number", harness::numbered(7, "G28") + "\n", {}, line_number_error(0)},
        {"wrong checksum", "N1 G28*0\n", {}, checksum_error(1)},
    };
    for (const auto &c : cases) {
        power_up_intake();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c.bytes), c.replies);
        EXPECT_EQ(pending_lines(), c.queued);
    }
}

TEST(Intake, NumberingFollowsAcceptedLinesOnly) {
    harness::boot_serial_only();
    EXPECT_EQ(feed(harness::numbered(1, "G28") + "\n"), "");
    EXPECT_EQ(feed("N2 G28\n"), "");  // no checksum: dropped, N2 still expected
    EXPECT_EQ(feed(harness::numbered(3, "G28") + "\n"), line_number_error(1));
    EXPECT_EQ(feed(harness::numbered(2, "G28") + "\n"), "");
    EXPECT_EQ(feed(harness::numbered(5, "M110") + "\n"), "");  // restarts the numbering
    EXPECT_EQ(gcode_LastN, 5);
    // Line 7 with a bad checksum: both numbers are the rejected line's own.
    EXPECT_EQ(feed(harness::numbered(6, "G1 X1") + "\nN7 G1 X2*1\n"), checksum_error(7));
    EXPECT_EQ(gcode_LastN, 6);
    EXPECT_EQ(pending_lines().size(), 4u);
}

TEST(Intake, HostHandshakesAreAccepted) {
    // The first lines of two common hosts, as they send them.
    power_up_intake();
    EXPECT_EQ(feed("N-1 M110*15\n" + harness::numbered(0, "M105") + "\n"), "");
    EXPECT_EQ(pending_lines(),
              (std::vector<std::string>{"N-1 M110*15", harness::numbered(0, "M105")}));

    power_up_intake();
    EXPECT_EQ(feed("N0 M110 N0*125\n" + harness::numbered(1, "M105") + "\n"), "");
    EXPECT_EQ(pending_lines().size(), 2u);
    EXPECT_EQ(gcode_LastN, 1);
}

TEST(Intake, HundredNulsResetTheChipAndAStoredCharacterRestartsTheCount) {
    harness::boot_serial_only();
    feed(std::string(99, '\0') + "G" + std::string(99, '\0'));
    EXPECT_FALSE(harness::reset_requested());
    EXPECT_EQ(null_count, 99);
    harness::send(std::string(1, '\0'));
    harness::run_for(sim::MS);
    EXPECT_TRUE(harness::reset_requested());
}

TEST(Intake, AFullRingNeverLosesOrOverwritesAPendingLine) {
    harness::boot_serial_only();
    serial_connect_flag = 0;  // nothing takes lines out
    std::string bytes;
    for (int n = 1; n <= CMD_ROWS; n++)
        bytes += harness::numbered(n, "G1 X" + std::to_string(n)) + "\n";
    EXPECT_EQ(feed(bytes), "");
    ASSERT_EQ(pending_lines().size(), (size_t)CMD_ROWS);

    // One more numbered line: refused with a resend request for itself.
    const std::string refused = feed(harness::numbered(129, "G1 X129") + "\n");
    EXPECT_NE(refused.find("Error:"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Resend: 129\r\nok\r\n"), std::string::npos) << refused;
    EXPECT_EQ(gcode_LastN, 128);
    // An unnumbered one: the host is told what was dropped.
    const std::string dropped = feed("G1 X999\n");
    EXPECT_NE(dropped.find("Error:"), std::string::npos) << dropped;
    EXPECT_NE(dropped.find("G1 X999"), std::string::npos) << dropped;

    const auto lines = pending_lines();
    ASSERT_EQ(lines.size(), (size_t)CMD_ROWS);
    for (int n = 1; n <= CMD_ROWS; n++)
        EXPECT_EQ(lines[n - 1], harness::numbered(n, "G1 X" + std::to_string(n)));

    // Once a row is free the resent line goes in after the others.
    fetch_next_command();
    feed(harness::numbered(129, "G1 X129") + "\n");
    EXPECT_EQ(pending_lines().back(), harness::numbered(129, "G1 X129"));
    EXPECT_EQ(gcode_LastN, 129);
}

TEST(Intake, ALineStartedWhileFullIsTakenWhenARowFreesBeforeItEnds) {
    harness::boot_serial_only();
    serial_connect_flag = 0;
    std::string bytes;
    for (int n = 0; n < CMD_ROWS; n++) bytes += "G90\n";
    feed(bytes);
    feed("G1 X");  // starts while all rows are pending
    fetch_next_command();
    EXPECT_EQ(feed("5\n"), "ok\r\n");  // the fetched line's "ok", no refusal
    EXPECT_EQ(pending_lines().back(), "G1 X5");
    EXPECT_EQ(pending_lines().size(), (size_t)CMD_ROWS);
}

// Counts the non-overlapping occurrences of `needle`.
static size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

TEST(Intake, AFloodingHostIsToldOfEveryLineItLost) {
    // A host that writes without waiting for "ok": the ring fills, the refusals
    // outrun the transmitter, and the intake keeps taking bytes in (it never waits
    // for the output) so no line is cut or merged.
    harness::boot_serial_only();
    serial_connect_flag = 0;
    std::string bytes;
    for (int n = 0; n < CMD_ROWS; n++) bytes += "G1 X" + std::to_string(n) + "\n";
    const int extra = 100;
    for (int n = 0; n < extra; n++) bytes += "G1 Y" + std::to_string(n) + "\n";
    std::string replies = feed(bytes);
    serial_intake_notices();
    harness::settle_serial();
    replies += harness::take_output();

    const auto lines = pending_lines();
    ASSERT_EQ(lines.size(), (size_t)CMD_ROWS);
    for (int n = 0; n < CMD_ROWS; n++) EXPECT_EQ(lines[n], "G1 X" + std::to_string(n));

    const size_t named = count_of(replies, "line dropped: G1 Y");
    size_t counted = 0;
    const std::string tag = "Error: command queue full, ";
    const size_t at = replies.find(" more lines dropped");
    if (at != std::string::npos)
        counted = std::stoul(replies.substr(replies.rfind(tag, at) + tag.size()));
    EXPECT_GT(counted, 0u) << "the output queue should have overflowed in this test";
    EXPECT_EQ(named + counted, (size_t)extra) << replies;
}
