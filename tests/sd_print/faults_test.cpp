// Card faults during a print: a fault that passes costs a re-read and nothing else;
// one that stays ends the print as a stop does, and nothing of a chunk that was not
// read the same twice runs, so no line runs twice and no half line runs.
#include <string.h>

#include <algorithm>
#include <regex>

#include "adc.h"
#include "card_print.h"
#include "mechanics.h"
#include "planner.h"
#include "setting.h"
#include "toolpath.h"

namespace {

using namespace card_print;

constexpr int GROUPS = 120;          // about 3.6 KB: seven chunks
constexpr uint32_t FAULT_AT = 1100;  // inside the third chunk: the next read is the fourth

struct FaultCase {
    const char *name;
    void (*inject)();
    SdPrintEnd end;
};

void fault(sim::CardFault kind, uint32_t times) {
    sim::card_fault(sim::CardSlot::SDIO, kind, sim::CARD_ANY_BLOCK, times);
}

// Out and back in while the print is paused, so that the job reads nothing in
// between: the card that comes back may be another one.
void swap_card() {
    Sd_print_pause();
    sim::card_set_present(sim::CardSlot::SDIO, false);
    harness::run_for(sim::SECOND);
    sim::card_set_present(sim::CardSlot::SDIO, true);
    harness::run_for(2 * sim::SECOND);
    Sd_print_resume();
}

const FaultCase FAULT_CASES[] = {
    {"one_differing_read", [] { fault(sim::CardFault::DIFFERING_READ, 1); }, SdPrintEnd::DONE},
    {"one_read_error", [] { fault(sim::CardFault::READ_ERROR, 1); }, SdPrintEnd::DONE},
    {"reads_keep_differing", [] { fault(sim::CardFault::DIFFERING_READ, 100000); },
     SdPrintEnd::CARD_FAILED},
    {"reads_keep_failing", [] { fault(sim::CardFault::READ_ERROR, 100000); },
     SdPrintEnd::CARD_FAILED},
    {"pulled_half_way_through_a_block", [] { fault(sim::CardFault::PULL_MID_READ, 1); },
     SdPrintEnd::CARD_FAILED},
    {"pulled_between_reads", [] { sim::card_set_present(sim::CardSlot::SDIO, false); },
     SdPrintEnd::CARD_FAILED},
    {"put_back_while_paused", swap_card, SdPrintEnd::CARD_FAILED},
};

class CardFaults : public ::testing::TestWithParam<FaultCase> {};

size_t lines_before(const std::string &text, const std::string &line, size_t end) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos && at + line.size() <= end;
         at = text.find(line, at + 1))
        n++;
    return n;
}

TEST_P(CardFaults, EndTheJobCleanlyAndRunNoLineTwice) {
    const FaultCase &c = GetParam();
    const std::string text = numbered_groups(GROUPS);
    boot_with(card_of({{"job.gcode", text}}));
    ASSERT_TRUE(Sd_print_start("SD1:/job.gcode"));
    harness::run_until([] { return sd_byte >= FAULT_AT; }, 120 * sim::SECOND);
    ASSERT_EQ(Setting.targe_temperature[BED], 50.0f);
    c.inject();
    ASSERT_TRUE(run_until_idle(300 * sim::SECOND));
    harness::settle_serial();
    const std::string out = harness::output();
    EXPECT_EQ(Sd_print_last_end(), c.end);

    // Where the file was left: its end, or the chunk that could not be read.
    size_t end = text.size();
    static const std::regex failed("Error: card read failed at byte ([0-9]+), print stopped\n");
    std::smatch m;
    if (c.end == SdPrintEnd::CARD_FAILED) {
        ASSERT_TRUE(std::regex_search(out, m, failed))
            << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
        end = std::stoul(m[1]);
        EXPECT_EQ(end % SD_CHUNK_BYTES, 0u);
        EXPECT_GT(end, FAULT_AT);
        EXPECT_LT(end, text.size());
        EXPECT_STREQ(message, "CARD READ ERR!");
        EXPECT_NE(out.find("X:0.000\nY:0.000\nZ:228.000\n", static_cast<size_t>(m.position(0))),
                  std::string::npos);
        for (uint8_t h = 0; h < ADC_THERMISTORS; h++)
            EXPECT_EQ(Setting.targe_temperature[h], 0.0f) << int(h);
    } else {
        EXPECT_FALSE(std::regex_search(out, m, failed));
        EXPECT_NE(out.find("Done printing file\n"), std::string::npos);
        EXPECT_EQ(Setting.targe_temperature[BED], 50.0f);  // the file's own end code
    }

    // Each report of the file came once, in order, up to the last whole line read.
    std::vector<int> targets = reported_targets(out);
    targets.erase(std::remove(targets.begin(), targets.end(), 0), targets.end());
    std::vector<int> expected;
    for (size_t k = 1; k <= lines_before(text, "M105\n", end); k++)
        expected.push_back(static_cast<int>(k));
    EXPECT_EQ(targets, expected);

    // From the first homing on, the head went as far along Y as the moves read whole
    // take it, not a step more.
    double y_most = -1e9;
    bool homed = false;
    for (const toolpath::Row &row : toolpath::rows()) {
        homed = homed || row.z > mechanics::MAX_Z_MM - 0.01;
        if (homed) y_most = std::max(y_most, row.y);
    }
    const double moves = static_cast<double>(lines_before(text, "G1 Y0.1 F1200\n", end));
    EXPECT_NEAR(y_most, 0.1 * moves, 0.02) << moves << " moves";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardFaults, ::testing::ValuesIn(FAULT_CASES),
                         [](const ::testing::TestParamInfo<FaultCase> &i) {
                             return std::string(i.param.name);
                         });

// How long a card that keeps failing holds the job: a bounded number of reads.
TEST(CardFaultBound, ADeadCardIsGivenUpAfterTheAttempts) {
    boot_with(card_of({{"job.gcode", numbered_groups(GROUPS)}}));
    ASSERT_TRUE(Sd_print_start("SD1:/job.gcode"));
    harness::run_until([] { return sd_byte >= FAULT_AT; }, 120 * sim::SECOND);
    const uint64_t reads_before = sim::card_stats(sim::CardSlot::SDIO).blocks_read;
    fault(sim::CardFault::DIFFERING_READ, 100000);
    ASSERT_TRUE(run_until_idle(300 * sim::SECOND));
    const uint64_t reads = sim::card_stats(sim::CardSlot::SDIO).blocks_read - reads_before;
    std::printf("card blocks read from the fault to the end of the job: %llu\n",
                static_cast<unsigned long long>(reads));
    // Each attempt: two block reads, and the reopening of both files (directory and
    // FAT sectors); nothing like a read for ever.
    EXPECT_GE(reads, 2u * SD_CHUNK_ATTEMPTS);
    EXPECT_LE(reads, 20u * SD_CHUNK_ATTEMPTS);
}

}  // namespace
