// The firmware booted on the simulated board, talking to a host over the serial link.
#include <gtest/gtest.h>

#include <string>

#include "Command.h"
#include "delay.h"
#include "display.h"
#include "harness.h"
#include "main.h"
#include "serial_print.h"
#include "sim.h"

static const std::string
    BLANK_SN;  // a blank flash page's serial number is all erased bytes: no text

static std::string identification() {
    return "FIRMWARE_NAME:V1.0.02 PROTOCOL_VERSION:V1.0 MACHINE_TYPE:Quorvane90 EXTRUDER_COUNT:3 "
           "UUID:" +
           BLANK_SN + "\n ok\n";
}

TEST(Boot, AnnouncementIsSentOnceInOrderBeforeHostLinesAreTaken) {
    harness::boot();
    harness::settle_serial();
    const std::string expected =
        identification() + "echo:SD init fail\n" + "echo:Unknown command: \nok\n" +
        "ok\nok\nok\nok\nok\n" + "echo:SD init fail\n" + "echo:Unknown command: \nok\n" + "ok\n" +
        identification() +
        "ok B:0.0 /0.0 T0:0.0 /0.0 T1:0.0 /0.0 T2:0.0 /0.0 @:0 B@:0 T:0.0 /0.0\n";
    EXPECT_EQ(harness::output(), expected);
    EXPECT_EQ(serial_connect_flag, 1);
    // Thirteen 10 ms pauses; the characters go out meanwhile, at 86.8 us each.
    EXPECT_GE(sim::now(), 130 * sim::MS);
    EXPECT_GE(sim::now(), expected.size() * sim::UART_BYTE_TICKS);
}

TEST(Boot, EveryAcceptedHostLineGetsExactlyOneOk) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::take_output();
    EXPECT_EQ(harness::command("G90"), "ok\r\n");
    EXPECT_EQ(harness::command("M112"), "ok\r\n");  // a number no handler lists
    EXPECT_EQ(harness::command("X10"), "ok\r\n");   // no command letter
    EXPECT_EQ(harness::command("N-1 M110*15"), "ok\r\n");
    EXPECT_EQ(harness::command(harness::numbered(0, "G90")), "ok\r\n");
    EXPECT_EQ(harness::command("N0 M110 N0*125"), "ok\r\n");
    EXPECT_EQ(harness::command(harness::numbered(1, "G91")), "ok\r\n");
    harness::run_for(50 * sim::MS);
    EXPECT_EQ(harness::take_output(), "");  // nothing more follows
}

TEST(Boot, RejectedLinesGetExactlyTheThreeReplyLines) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::command(harness::numbered(1, "G90"));
    harness::take_output();
    EXPECT_EQ(harness::command(harness::numbered(3, "G90")),
              "Error: Line Number is not Last Line Number+1, Last Line: 1\r\nResend: 2\r\nok\r\n");
    EXPECT_EQ(harness::command("N2 G90*99"),
              "Error: checksum mismatch, Last Line: 2\r\nResend: 2\r\nok\r\n");
    EXPECT_EQ(harness::command(harness::numbered(2, "G90")), "ok\r\n");
}

TEST(Boot, ColonSeparatedCommandsAreAnsweredEach) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::take_output();
    harness::send("G90:G91\n");
    harness::run_for(50 * sim::MS);
    EXPECT_EQ(harness::take_output(), "ok\r\nok\r\n");
}

TEST(Console, RepliesFromTheReceiveInterruptNeverSplitAReply) {
    harness::boot_serial_only();
    // A bad line arrives while a long reply of the main loop is being sent.
    harness::send("N5 G1*1\n");
    const std::string long_reply = std::string(400, 'a') + "\n";
    serial_puts(long_reply.c_str());
    harness::settle_serial();
    const std::string out = harness::output();
    const std::string error =
        "Error: Line Number is not Last Line Number+1, Last Line: 0\r\nResend: 1\r\nok\r\n";
    EXPECT_EQ(out.size(), long_reply.size() + error.size());
    EXPECT_TRUE(out == long_reply + error || out == error + long_reply) << out;
}

TEST(Console, AReplyLongerThanTheFreeRoomWaitsAndArrivesWhole) {
    harness::boot_serial_only();
    std::string expected;
    for (int i = 0; i < 8; i++) {
        const std::string piece = std::to_string(i) + std::string(300, 'x') + "\n";
        serial_puts(piece.c_str());  // more than the queue holds at once
        expected += piece;
    }
    harness::settle_serial();
    EXPECT_EQ(harness::output(), expected);
}

TEST(MenuQueue, LinesRunInTheMainLoopInOrderWithoutAnOk) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::take_output();
    const char *const group[] = {"G92 X1\r\n", "M114\r\n", "G92 X2\r\n", "M114\r\n"};
    EXPECT_TRUE(Command_queue_post(group, 4));
    EXPECT_TRUE(Command_queue_busy());
    harness::run_until([] { return !Command_queue_busy(); }, 100 * sim::MS);
    harness::run_for(20 * sim::MS);
    const std::string out = harness::take_output();
    EXPECT_EQ(out.find("ok"), std::string::npos) << out;
    const size_t one = out.find("X:1.000"), two = out.find("X:2.000");
    EXPECT_NE(one, std::string::npos) << out;
    EXPECT_NE(two, std::string::npos) << out;
    EXPECT_LT(one, two);
}

// A host line that waits in the host queue while the main loop is busy does not
// come between the lines of a group the menu posts meanwhile: the host's M114
// sees the position the whole group left.
TEST(MenuQueue, AGroupIsNotSplitByAHostLine) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::take_output();
    harness::send("G4 P200\nM114\n");
    static const char *const group[] = {"G92 X1\r\n", "M114\r\n", "G92 X2\r\n"};
    static bool posted;
    const int slot =
        sim::event_slot([](void *) { posted = Command_queue_post(group, 3); }, nullptr);
    sim::event_at(slot, sim::now() + 100 * sim::MS);  // while the dwell runs
    harness::run_until(
        [] {
            const std::string &o = harness::output();
            const size_t host = o.find("X:2.000");
            return host != std::string::npos && o.find("ok", host) != std::string::npos;
        },
        sim::SECOND);
    ASSERT_TRUE(posted);
    const std::string out = harness::take_output();
    const size_t menu = out.find("X:1.000"), host = out.find("X:2.000");
    ASSERT_NE(menu, std::string::npos) << out;
    ASSERT_NE(host, std::string::npos) << out;
    EXPECT_LT(menu, host) << out;
    EXPECT_EQ(out.find("X:1.000", menu + 1), std::string::npos) << out;
}

TEST(MenuQueue, AGroupThatDoesNotFitIsRefusedWhole) {
    harness::boot_serial_only();
    const char *const three[] = {"M117 a\r\n", "M117 b\r\n", "M117 c\r\n"};
    EXPECT_TRUE(Command_queue_post(three, 3));
    EXPECT_TRUE(Command_queue_post(three, 3));
    EXPECT_FALSE(Command_queue_post(three, 3));  // 6 of 8 slots taken
    const char *const two[] = {"M117 d\r\n", "M117 e\r\n"};
    EXPECT_TRUE(Command_queue_post(two, 2));
    EXPECT_FALSE(Command_queue_post("M117 f\r\n"));
    main_loop_pass();
    EXPECT_FALSE(Command_queue_busy());
    EXPECT_STREQ(message, "e");
}

// A line cut to the slot's length would be another command (X100 cut to X10).
TEST(MenuQueue, ALineTooLongIsRefusedNotCut) {
    harness::boot_serial_only();
    const std::string fits(MENU_LINE_CHARS - 1, 'x');
    const std::string longer(MENU_LINE_CHARS, 'x');
    const char *const group[] = {"M117 kept\r\n", longer.c_str()};
    EXPECT_FALSE(Command_queue_post(group, 2));
    EXPECT_FALSE(Command_queue_busy());
    EXPECT_TRUE(Command_queue_post(fits.c_str()));
}

TEST(Delays, WaitTheirTimeOnTheVirtualClock) {
    harness::boot_serial_only();
    struct Case {
        void (*wait)();
        sim::Tick ticks;
    } cases[] = {
        {[] { delay_us(70); }, 70 * sim::US},         {[] { delay_ms(1000); }, sim::SECOND},
        {[] { delay_s(3); }, 3 * sim::SECOND},        {[] { delay_us(0); }, 0},
        {[] { delay_us(5000000); }, 5 * sim::SECOND},  // longer than one 24-bit reload
    };
    for (const auto &c : cases) {
        const sim::Tick start = sim::now();
        c.wait();
        const sim::Tick took = sim::now() - start;
        EXPECT_GE(took, c.ticks);
        EXPECT_LE(took, c.ticks + 16);  // the last SysTick count and the flag read
    }
}

TEST(PrintClock, SecondsAndMinutesWrapAndHoursCarryWithoutBound) {
    auto ticks = [](int n) {
        for (int t = 0; t < n; t++) {
            Print_clock_tick();
            System_time += 1;
        }
    };
    ticks(10001);
    EXPECT_EQ(Print_Time_S, 0);
    ticks(1);  // the count passes 10000 at the 10002nd tick
    EXPECT_EQ(Print_Time_S, 1);
    ticks(10000);
    EXPECT_EQ(Print_Time_S, 1);
    ticks(1);  // then a clock second is 10001 ticks
    EXPECT_EQ(Print_Time_S, 2);
    Print_Time_S = 59;
    Print_Time_M = 59;
    Print_Time_H = 30;
    ticks(10001);
    EXPECT_EQ(Print_Time_S, 0);
    EXPECT_EQ(Print_Time_M, 0);
    EXPECT_EQ(Print_Time_H, 31);
    clean_time();
    EXPECT_EQ(Print_Time_S + Print_Time_M + Print_Time_H, 0);
}

TEST(PrintClock, RunsFromTheSystemTickAtTenThousandAndOneTicksASecond) {
    harness::boot();
    // The system tick starts at the end of start-up; one tick every 7210 core ticks.
    // The first clock second ends at tick 10002, each further one 10001 ticks later,
    // so the tenth ends at tick 100011, 10.015 s after the timer started.
    harness::run_for(10010 * sim::MS);
    EXPECT_EQ(Print_Time_S, 9);
    harness::run_for(10 * sim::MS);
    EXPECT_EQ(Print_Time_S, 10);
}
