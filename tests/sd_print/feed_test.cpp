// The card keeps the planner fed: over the cylinder print of tests/data, whose
// perimeters are chords of 0.15 to 0.9 mm (a line of the file per segment, up to a
// few hundred lines a second), the ring never runs dry while the job reads a chunk.
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "card_print.h"
#include "planner.h"
#include "step_motor.h"

namespace {

using namespace card_print;

std::string data_file(const std::string &name) {
    const std::string here = __FILE__;
    const std::string tests = here.substr(0, here.rfind('/', here.rfind('/') - 1));
    std::ifstream in(tests + "/data/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned queued() {
    return static_cast<uint8_t>(block_buffer_head - block_buffer_tail) & (BLOCK_BUFFER_SIZE - 1);
}
bool moving() { return queued() > 0 || Current_Block != nullptr; }

// The job reads a chunk while SD_Data_Buffer_Count is 0 in the running state (from
// Get_command's call of the reader until it takes the chunk's first byte); the
// card's waits inside let the hook look at the ring then.
struct Feed {
    bool reading = false;
    sim::Tick started = 0;
    bool moving_at_start = false;
    // Figures over the reads that began with the head moving.
    unsigned reads = 0, ran_dry = 0, fewest_after = BLOCK_BUFFER_SIZE;
    sim::Tick longest = 0;
};
Feed feed;

void watch(void *) {
    const bool reading = sd_print_status == SD_JOB_RUN && SD_Data_Buffer_Count == 0;
    if (reading == feed.reading) return;
    feed.reading = reading;
    if (reading) {
        feed.started = sim::now();
        feed.moving_at_start = moving();
        return;
    }
    if (!feed.moving_at_start) return;
    feed.reads++;
    feed.longest = std::max(feed.longest, sim::now() - feed.started);
    if (!moving()) feed.ran_dry++;
    feed.fewest_after = std::min(feed.fewest_after, queued());
}

// The card of the simulator answers a read in 200 us, a slow card in 20 ms. At the
// finest segments the 63 queued moves last about a quarter of a second; a chunk
// costs two block reads, three where the file enters a new cluster. (At 80 ms a
// block, near the 100 ms the driver waits at most, the ring gets down to one block
// at those reads: docs/sd-print.md.)
class CardFeed : public ::testing::TestWithParam<sim::Tick> {};

TEST_P(CardFeed, TheRingNeverRunsDryWhileTheJobReadsTheCard) {
    const std::string text = data_file("cylinder20.gcode");
    ASSERT_GT(text.size(), 100000u);
    sim::CardOptions card;
    card.read_access = GetParam();
    boot_with(card_of({{"cylinder20.gcode", text}}), card);
    sim::set_wait_hook(watch, nullptr);
    ASSERT_TRUE(Sd_print_start("SD1:/cylinder20.gcode"));
    ASSERT_TRUE(run_until_idle(3600 * sim::SECOND));
    sim::set_wait_hook(nullptr, nullptr);
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE);
    std::printf(
        "read access %.1f ms: chunks read while the head moved: %u; ring dry after one: %u; fewest "
        "blocks queued after one: %u of %u; longest read: %.3f ms\n",
        static_cast<double>(GetParam()) / sim::MS, feed.reads, feed.ran_dry, feed.fewest_after,
        BLOCK_BUFFER_SIZE, static_cast<double>(feed.longest) / sim::MS);
    EXPECT_GT(feed.reads, text.size() / SD_CHUNK_BYTES / 2);
    EXPECT_EQ(feed.ran_dry, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReadAccess, CardFeed, ::testing::Values(200 * sim::US, 20 * sim::MS),
                         [](const ::testing::TestParamInfo<sim::Tick> &i) {
                             return std::to_string(i.param / sim::US) + "us";
                         });

}  // namespace
