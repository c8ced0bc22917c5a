// A card print driven from the host link: start, progress, pause, resume, stop,
// the end; the link stays up all the while.
#include <string.h>

#include <algorithm>
#include <regex>

#include "Command_gcode.h"
#include "adc.h"
#include "card_print.h"
#include "planner.h"
#include "setting.h"
#include "step_motor.h"
#include "toolpath.h"

namespace {

using namespace card_print;

constexpr int GROUPS = 60;

// The byte count of "SD printing byte X/Y", -1 without one.
long printed_bytes(const std::string &reply, long *size = nullptr) {
    static const std::regex line("SD printing byte ([0-9]+)/([0-9]+)\n");
    std::smatch m;
    if (!std::regex_search(reply, m, line)) return -1;
    if (size) *size = std::stol(m[2]);
    return std::stol(m[1]);
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

void start_print(const std::string &text) {
    boot_with(card_of({{"job.gcode", text}}));
    harness::take_output();
    ASSERT_EQ(host_line("M23 job.gcode"),
              "File opened: job.gcode Size: " + std::to_string(text.size()) +
                  "\nFile selected\nok\r\n");
    ASSERT_EQ(host_line("M24"), "ok\r\n");
    ASSERT_TRUE(Sd_print_active());
}

void run_until_printed(long bytes) {
    harness::run_until(
        [bytes] { return static_cast<long>(sd_byte) >= bytes || !Sd_print_active(); },
        300 * sim::SECOND);
}

TEST(CardSession, HostStartsPollsPausesResumesAndSeesTheEnd) {
    const std::string text = numbered_groups(GROUPS);
    start_print(text);
    std::string seen;
    long host_oks = 0;
    auto host = [&](const std::string &line, size_t oks = 1) {
        host_oks += static_cast<long>(oks);
        seen += harness::take_output();
        return host_line(line, &seen, 120 * sim::SECOND, oks);
    };

    run_until_printed(static_cast<long>(text.size() / 3));
    long size = 0;
    const long before = printed_bytes(host("M27"), &size);
    EXPECT_GT(before, 0);
    EXPECT_LT(before, size);
    EXPECT_EQ(size, static_cast<long>(text.size()));
    EXPECT_EQ(host("M105").rfind("ok B:", 0), 0u);

    // Paused: the file stands still and the head with it; the host is still served,
    // and what would wait for the frozen motion is refused rather than hang the link.
    EXPECT_EQ(host("M25"), "ok\r\n");
    EXPECT_TRUE(Sd_print_paused());
    const long at_pause = printed_bytes(host("M27"));
    const size_t rows = toolpath::row_count();
    harness::run_for(2 * sim::SECOND);
    EXPECT_EQ(printed_bytes(host("M27")), at_pause);
    EXPECT_EQ(toolpath::row_count(), rows);
    EXPECT_EQ(host("G1 X1"),
              "Error: G1 refused while the SD print is paused (M24 resumes, M524 stops)\nok\r\n");
    EXPECT_EQ(host("M400"),
              "Error: M400 refused while the SD print is paused (M24 resumes, M524 stops)\nok\r\n");
    EXPECT_EQ(host("M105").rfind("ok B:", 0), 0u);

    EXPECT_EQ(host("M24"), "ok\r\n");
    EXPECT_FALSE(Sd_print_paused());
    // A listing asked for meanwhile shows the card and leaves the print's files be.
    EXPECT_EQ(host("M20", 2), "Begin file list\njob.gcode\nEnd file list\nok\r\nok\r\n");
    harness::run_until([] { return !Sd_print_active(); }, 300 * sim::SECOND);
    harness::settle_serial();
    seen += harness::take_output();
    EXPECT_NE(seen.find("Done printing file\n"), std::string::npos);
    EXPECT_EQ(host("M27"), "Not SD printing\nok\r\n");
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE);

    // Every group of the file ran once, in order; its reports carried no "ok", so the
    // host counted exactly the oks of its own lines (two for M20).
    std::vector<int> expected;
    for (int k = 1; k <= GROUPS; k++) expected.push_back(k);
    std::vector<int> targets = reported_targets(seen);
    targets.erase(std::remove_if(targets.begin(), targets.end(), [&](int t) { return t == 0; }),
                  targets.end());
    std::vector<int> file_targets;  // those the host's own M105 saw are repeats of the file's
    for (int t : targets)
        if (file_targets.empty() || t != file_targets.back()) file_targets.push_back(t);
    EXPECT_EQ(file_targets, expected);
    EXPECT_EQ(count(seen, "ok"), static_cast<size_t>(host_oks));
    // The print's own end code is as written: the bed's target of the file stays.
    EXPECT_EQ(Setting.targe_temperature[BED], 50.0f);
}

// Host lines arrive faster than the print takes file lines: each is answered.
TEST(CardSession, EveryHostLineDuringAPrintIsAnswered) {
    start_print(numbered_groups(GROUPS));
    run_until_printed(200);
    harness::take_output();
    constexpr int LINES = 150;
    std::string burst;
    for (int i = 0; i < LINES; i++) burst += "M27\n";
    harness::send(burst);
    harness::run_until([] { return count(harness::output(), "SD printing byte") >= LINES; },
                       60 * sim::SECOND);
    const std::string out = harness::take_output();
    EXPECT_EQ(count(out, "SD printing byte"), static_cast<size_t>(LINES));
    EXPECT_EQ(count(out, "ok\r\n"), static_cast<size_t>(LINES));
    EXPECT_EQ(count(out, "Error"), 0u);
}

struct StopCase {
    const char *name;
    bool paused;     // paused first
    void (*stop)();  // the stop
};

const StopCase STOP_CASES[] = {
    {"m524", false, [] { host_line("M524"); }},
    {"m524_while_paused", true, [] { host_line("M524"); }},
    // The menu's "Stop Print" sets the three flags itself.
    {"menu_flags", false,
     [] {
         SD_print_flag = 0;
         stop_flag = 1;
         system_status = 0;
     }},
    {"stop_function_while_paused", true, [] { Sd_print_stop(); }},
};

class CardStop : public ::testing::TestWithParam<StopCase> {};

// A stopped print leaves nothing hot: the targets the file set are 0 afterwards,
// the queued moves finish and the head goes home.
TEST_P(CardStop, SwitchesTheHeatersOffAndHomes) {
    const StopCase &c = GetParam();
    start_print(numbered_groups(GROUPS));
    run_until_printed(400);
    ASSERT_EQ(Setting.targe_temperature[BED], 50.0f);
    if (c.paused) host_line("M25");
    harness::take_output();
    c.stop();
    const uint32_t at_stop = sd_byte;
    EXPECT_TRUE(run_until_idle(60 * sim::SECOND));
    harness::settle_serial();
    const std::string out = harness::output();
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::STOPPED);
    EXPECT_NE(out.find("X:0.000\nY:0.000\nZ:228.000\n"), std::string::npos);
    EXPECT_NE(out.find("echo:SD print stopped\n"), std::string::npos);
    EXPECT_EQ(out.find("Done printing file"), std::string::npos);
    for (uint8_t h = 0; h < ADC_THERMISTORS; h++) {
        EXPECT_EQ(Setting.targe_temperature[h], 0.0f) << int(h);
        EXPECT_EQ(Setting.hotend_enable[h], DISABLE) << int(h);
    }
    EXPECT_EQ(sd_byte, at_stop);  // no line after the stop
    EXPECT_EQ(std::string(message), "0 Hours 0 Minutes");
}

INSTANTIATE_TEST_SUITE_P(Ways, CardStop, ::testing::ValuesIn(STOP_CASES),
                         [](const ::testing::TestParamInfo<StopCase> &i) {
                             return std::string(i.param.name);
                         });

// The menu's own "Stop Print" on a paused print leaves the pause on: the job holds,
// the host still served, until the pause is lifted, then ends as stopped.
TEST(CardSession, AMenuStopWhilePausedWaitsForTheResume) {
    start_print(numbered_groups(GROUPS));
    run_until_printed(400);
    Sd_print_pause();
    SD_print_flag = 0;
    stop_flag = 1;
    system_status = 0;
    harness::run_for(2 * sim::SECOND);
    EXPECT_TRUE(Sd_print_active());
    EXPECT_GT(printed_bytes(host_line("M27")), 0);
    Sd_print_resume();
    EXPECT_TRUE(run_until_idle(60 * sim::SECOND));
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::STOPPED);
}

// A stop must not leave the heat-and-wait commands ending at once afterwards.
TEST(CardSession, AfterAStopTheHostsHeatAndWaitWaits) {
    start_print(numbered_groups(GROUPS));
    run_until_printed(300);
    host_line("M524");
    ASSERT_TRUE(run_until_idle(60 * sim::SECOND));
    harness::take_output();
    host_line("M109 S40", nullptr, 300 * sim::SECOND);
    EXPECT_GE(Current_Temperature[NOZZLE0], 40.0f);
}

TEST(CardSession, AFileThatCannotBeOpenedLeavesTheLinkUp) {
    boot_with(card_of({{"job.gcode", "G28\n"}}));
    harness::take_output();
    ASSERT_TRUE(Sd_print_start("SD1:/missing.gcode"));
    harness::run_until([] { return !Sd_print_active(); }, sim::SECOND);
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::OPEN_FAILED);
    EXPECT_STREQ(message, "OPEN FILE ERR!");
    EXPECT_STREQ(SD_Path, "SD1:");
    EXPECT_EQ(host_line("M27"), "open failed, File: SD1:/missing.gcode\nNot SD printing\nok\r\n");
    EXPECT_EQ(host_line("M105").rfind("ok B:", 0), 0u);
}

// SD_Path holds a directory the browser entered; a file whose whole path would not
// fit the 512 bytes is refused, and the directory stays as it was.
TEST(CardSession, AFilePathThatDoesNotFitIsRefused) {
    const std::string d1(237, 'd'), d2(237, 'e'), name = std::string(34, 'f') + ".gcode";
    boot_with(card_of({{d1 + "/" + d2 + "/" + name, "G28\n"}, {d1 + "/" + name, "G4\n"}}));
    const std::string deep = "SD1:/" + d1 + "/" + d2;
    strcpy(SD_Path, deep.c_str());
    harness::take_output();
    EXPECT_EQ(host_line("M23 " + name), "File opened: " + name + " Size: 4\nFile selected\nok\r\n");
    EXPECT_EQ(host_line("M24"),
              "Error: file path too long (521 characters), print not started\nok\r\n");
    EXPECT_EQ(std::string(SD_Path), deep);
    EXPECT_EQ(host_line("M27"), "Not SD printing\nok\r\n");

    strcpy(SD_Path, ("SD1:/" + d1).c_str());
    host_line("M23 " + name);
    host_line("M24");
    EXPECT_TRUE(run_until_idle(60 * sim::SECOND));
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE);
}

// Without a print M24 and M25 do what they always did: M24 nothing without a
// selection, M25 the drivers off (and the browser's loop left).
TEST(CardSession, WithoutAPrintM24AndM25KeepTheirEffects) {
    boot_with(card_of({{"job.gcode", "G28\n"}}));
    harness::take_output();
    EXPECT_EQ(host_line("M17"), "ok\r\n");
    EXPECT_FALSE(sim::pin_level(Motor_Pins[X_AXIS].enable));  // driver on (enable is active low)
    EXPECT_EQ(host_line("M24"), "ok\r\n");
    EXPECT_FALSE(Sd_print_active());
    EXPECT_EQ(host_line("M25"), "ok\r\n");
    for (const motor_pins_t &m : Motor_Pins) EXPECT_TRUE(sim::pin_level(m.enable));
    EXPECT_EQ(system_status, SYSTEM_STATUS_HOST_PRINT);
    EXPECT_EQ(host_line("M524"), "ok\r\n");
    EXPECT_EQ(host_line("M27"), "Not SD printing\nok\r\n");
}

// A trip ends the print where it stands: heaters off, nothing homes, the trip's
// message stays on the status line.
TEST(CardSession, AHeaterTripEndsThePrint) {
    start_print(numbered_groups(GROUPS));
    run_until_printed(400);
    harness::take_output();
    Thermal_runaway_trip(NOZZLE0);
    EXPECT_TRUE(run_until_idle(10 * sim::SECOND));
    harness::settle_serial();
    const std::string out = harness::take_output();
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::TRIPPED);
    EXPECT_EQ(out.find("X:0.000"), std::string::npos) << out;
    EXPECT_EQ(std::string(message), "Thermal runaway T0");
    for (uint8_t h = 0; h < ADC_THERMISTORS; h++)
        EXPECT_EQ(Setting.targe_temperature[h], 0.0f) << int(h);
    EXPECT_EQ(host_line("M27"), "Not SD printing\nok\r\n");
    // Halted, the printer starts no print.
    host_line("M23 job.gcode");
    EXPECT_EQ(host_line("M24").rfind("Error: SD print refused: printer halted by", 0), 0u);
    EXPECT_FALSE(Sd_print_active());
}

}  // namespace
