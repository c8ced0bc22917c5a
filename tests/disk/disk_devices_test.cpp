// The disk glue over the two simulated cards, and the card slot's detection in
// the booted firmware.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "MMC_SD.h"
#include "diskio.h"
#include "harness.h"
#include "main.h"
#include "sd_cards.h"
#include "sim.h"
#include "support/card_images.h"

namespace {

using sim::CardKind;
using sim::CardSlot;

constexpr BYTE SDIO_DRIVE = 3, SPI_DRIVE = 4;

struct GlueFixture : testing::Test {
    std::vector<uint8_t> image = numbered_image(2048);

    void SetUp() override { sim::reset(); }
    void insert(CardSlot slot, CardKind kind, uint64_t blocks = 0, sim::Tick write_busy = sim::MS) {
        sim::CardOptions o;
        o.kind = kind;
        o.blocks = blocks;
        o.write_busy = write_busy;
        ASSERT_TRUE(sim::card_insert_bytes(slot, image.data(), image.size(), o));
    }
};

TEST_F(GlueFixture, BothDrivesInitialiseOnlyWithACard) {
    EXPECT_EQ(disk_initialize(SDIO_DRIVE), STA_NOINIT);
    EXPECT_EQ(disk_initialize(SPI_DRIVE), STA_NOINIT);
    insert(CardSlot::SDIO, CardKind::SD_V2_SC);
    insert(CardSlot::SPI, CardKind::SD_V1);
    EXPECT_EQ(disk_initialize(SDIO_DRIVE), 0);
    EXPECT_EQ(disk_initialize(SPI_DRIVE), 0);
}

// Runs longer than one device call takes go in pieces, on both drives, also into
// memory that is not word aligned.
TEST_F(GlueFixture, LongRunsReadWholeOnBothDrives) {
    insert(CardSlot::SDIO, CardKind::SD_V2_HC);
    insert(CardSlot::SPI, CardKind::SD_V2_HC);
    std::vector<uint8_t> data(301 * 512);
    for (BYTE drive : {SDIO_DRIVE, SPI_DRIVE}) {
        SCOPED_TRACE(testing::Message() << "drive " << int(drive));
        ASSERT_EQ(disk_initialize(drive), 0);
        EXPECT_EQ(disk_read(drive, data.data(), 500, 300), RES_OK);
        EXPECT_TRUE(holds_numbered_blocks(data.data(), 500, 300));
        EXPECT_EQ(disk_read(drive, data.data() + 1, 900, 130), RES_OK);
        EXPECT_TRUE(holds_numbered_blocks(data.data() + 1, 900, 130));
    }
}

// Sector 8388608 is byte 4294967296 on drive 3: it reaches its own block.
TEST_F(GlueFixture, SectorBeyondFourGigabytesKeepsItsAddress) {
    insert(CardSlot::SDIO, CardKind::SD_V2_HC, 16 * 1024 * 1024);
    ASSERT_EQ(disk_initialize(SDIO_DRIVE), 0);
    EXPECT_EQ(disk_write(SDIO_DRIVE, &image[9 * 512], 8388608, 1), RES_OK);
    EXPECT_EQ(sim::card_stats(CardSlot::SDIO).last_block, 8388608u);
    uint8_t data[512];
    EXPECT_EQ(disk_read(SDIO_DRIVE, data, 8388608, 1), RES_OK);
    EXPECT_TRUE(holds_numbered_blocks(data, 9, 1));
    EXPECT_EQ(disk_read(SDIO_DRIVE, data, 0, 1), RES_OK);
    EXPECT_TRUE(holds_numbered_blocks(data, 0, 1));
}

// A write returns once the card has finished programming, so the next transfer
// finds it ready; a card that leaves meanwhile, or stays busy for more than a
// second, makes it fail.
TEST_F(GlueFixture, WritesWaitForTheCardAndABusyCardIsGivenUp) {
    insert(CardSlot::SDIO, CardKind::SD_V2_HC, 0, 5 * sim::MS);
    ASSERT_EQ(disk_initialize(SDIO_DRIVE), 0);
    EXPECT_EQ(disk_write(SDIO_DRIVE, &image[20 * 512], 100, 2), RES_OK);
    uint8_t data[2 * 512];
    EXPECT_EQ(disk_read(SDIO_DRIVE, data, 100, 2), RES_OK);
    EXPECT_TRUE(holds_numbered_blocks(data, 20, 2));

    // Pulled while it programs: the card no longer answers, and the write failed.
    sim::card_set_present_at(CardSlot::SDIO, false, sim::now() + 3 * sim::MS);
    EXPECT_EQ(disk_write(SDIO_DRIVE, data, 100, 1), RES_ERROR);

    sim::reset();
    insert(CardSlot::SDIO, CardKind::SD_V2_HC, 0, 3600 * sim::SECOND);
    ASSERT_EQ(disk_initialize(SDIO_DRIVE), 0);
    const sim::Tick start = sim::now();
    EXPECT_EQ(disk_write(SDIO_DRIVE, data, 100, 1), RES_ERROR);
    EXPECT_GE(sim::now() - start, sim::SECOND);
    EXPECT_LT(sim::now() - start, 2 * sim::SECOND);
}

struct FaultCase {
    const char *name;
    CardSlot slot;
    sim::CardFault fault;
};

TEST_F(GlueFixture, ReadErrorsAndPulledCardsAreErrorsOnBothDrives) {
    const FaultCase cases[] = {
        {"SDIO read error", CardSlot::SDIO, sim::CardFault::READ_ERROR},
        {"SDIO card pulled mid-read", CardSlot::SDIO, sim::CardFault::PULL_MID_READ},
        {"SPI read error", CardSlot::SPI, sim::CardFault::READ_ERROR},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        insert(c.slot, CardKind::SD_V2_HC);
        const BYTE drive = c.slot == CardSlot::SDIO ? SDIO_DRIVE : SPI_DRIVE;
        ASSERT_EQ(disk_initialize(drive), 0);
        sim::card_fault(c.slot, c.fault, 33);
        uint8_t data[3 * 512];
        EXPECT_EQ(disk_read(drive, data, 32, 3), RES_ERROR);
        EXPECT_EQ(disk_read(drive, data, 33, 1),
                  c.fault == sim::CardFault::PULL_MID_READ ? RES_ERROR : RES_OK);
    }
}

// ---------------------------------------------------------------- card detection in the firmware
bool card_work_in_an_interrupt;
uint64_t commands_seen;
void watch_card_commands(void *) {
    const uint64_t n = sim::card_stats(CardSlot::SDIO).commands;
    if (n != commands_seen && sim::irq_running() >= 0) card_work_in_an_interrupt = true;
    commands_seen = n;
}

// The card is detected, pulled and put back while the firmware runs: the volume
// follows within half a second, the card is initialised again after it comes back,
// and none of that card work runs inside an interrupt.
TEST(CardDetection, VolumeFollowsTheCardWhileTheFirmwareRuns) {
    const std::vector<uint8_t> image = numbered_image(2048);
    harness::boot(false);
    ASSERT_TRUE(sim::card_insert_bytes(CardSlot::SDIO, image.data(), image.size()));
    sim::set_wait_hook(watch_card_commands, nullptr);
    main_startup();
    harness::run_for(1200 * sim::MS);
    EXPECT_STREQ(SD_Driver_Number, "SD1:");
    EXPECT_EQ(sd_status, SD_OK);

    sim::card_set_present(CardSlot::SDIO, false);
    harness::run_for(600 * sim::MS);
    EXPECT_STREQ(SD_Driver_Number, "SD3:");
    EXPECT_STREQ(SD_Path, "SD3:");
    EXPECT_EQ(sd_status, 1);

    const uint64_t before = sim::card_stats(CardSlot::SDIO).commands;
    sim::card_set_present_at(CardSlot::SDIO, true, sim::now() + 100 * sim::MS);
    harness::run_for(700 * sim::MS);
    EXPECT_STREQ(SD_Driver_Number, "SD1:");
    EXPECT_EQ(sd_status, SD_OK);
    EXPECT_GT(sim::card_stats(CardSlot::SDIO).commands, before);  // initialised again
    uint8_t data[512];
    EXPECT_EQ(disk_read(SDIO_DRIVE, data, 7, 1), RES_OK);
    EXPECT_TRUE(holds_numbered_blocks(data, 7, 1));
    EXPECT_FALSE(card_work_in_an_interrupt);
}

// A card that cannot be initialised leaves the driver's code in sd_status.
TEST(CardDetection, ACardThatFailsLeavesItsErrorInTheStatus) {
    const std::vector<uint8_t> image = numbered_image(64);
    harness::boot(false);
    sim::CardOptions o;
    o.kind = CardKind::STUCK_IDLE;
    ASSERT_TRUE(sim::card_insert_bytes(CardSlot::SDIO, image.data(), image.size(), o));
    main_startup();
    harness::run_for(3 * sim::SECOND);
    EXPECT_STREQ(SD_Driver_Number, "SD1:");
    EXPECT_EQ(sd_status, SD_TIMEOUT);
}

}  // namespace
