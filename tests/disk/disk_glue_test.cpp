// The disk glue's drive map and parameter checks, and the card slot's detection
// and volume choice.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "LCD2004.h"
#include "MMC_SD.h"
#include "diskio.h"
#include "harness.h"
#include "main.h"
#include "sd_cards.h"
#include "sim.h"

namespace {

const BYTE NO_DEVICE_DRIVES[] = {0, 1, 2, 5, 6, 7};

TEST(DiskGlue, DrivesWithoutADeviceFailEveryOperation) {
    uint8_t sector[512] = {};
    for (BYTE drive : NO_DEVICE_DRIVES) {
        SCOPED_TRACE(testing::Message() << "drive " << int(drive));
        EXPECT_EQ(disk_initialize(drive), STA_NOINIT);
        EXPECT_EQ(disk_read(drive, sector, 0, 1), RES_ERROR);
        EXPECT_EQ(disk_write(drive, sector, 0, 1), RES_ERROR);
        EXPECT_EQ(disk_read(drive, sector, 10, 3), RES_ERROR);
    }
}

TEST(DiskGlue, StatusIsReadyAndIoctlDoesNothingOnEveryDrive) {
    uint32_t value = 0x12345678;
    for (BYTE drive = 0; drive < 8; drive++) {
        EXPECT_EQ(disk_status(drive), 0) << "drive " << int(drive);
        for (BYTE cmd : {0, 1, 2, 3, 4})
            EXPECT_EQ(disk_ioctl(drive, cmd, &value), RES_OK) << "drive " << int(drive);
    }
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(get_fattime(), 0u);
}

TEST(DiskGlue, CountZeroIsAParameterErrorOnEveryDrive) {
    uint8_t sector[512] = {};
    for (BYTE drive : {3, 4, 5, 0}) {
        EXPECT_EQ(disk_read(drive, sector, 0, 0), RES_PARERR) << "drive " << int(drive);
        EXPECT_EQ(disk_write(drive, sector, 0, 0), RES_PARERR) << "drive " << int(drive);
    }
}

TEST(DiskGlue, ARunPastTheLastSectorNumberIsAParameterError) {
    uint8_t sectors[2 * 512] = {};
    EXPECT_EQ(disk_read(3, sectors, 0xFFFFFFFFu, 2), RES_PARERR);
    EXPECT_EQ(disk_read(4, sectors, 0xFFFFFFFEu, 3), RES_PARERR);
}

// ---------------------------------------------------------------- volume choice
TEST(CardSlot, VolumeFollowsTheCardDetectPin) {
    // An empty slot: "SD3:" and status 1. A card: "SD1:" and the SDIO card's result.
    SD_LowLevel_Init();  // at start-up: the card-detect pin's pull-up among the slot's pins
    SD_Select_Init();
    EXPECT_STREQ(SD_Driver_Number, "SD3:");
    EXPECT_STREQ(SD_Path, "SD3:");
    EXPECT_EQ(sd_status, 1);

    const std::vector<uint8_t> image(64 * 512);
    ASSERT_TRUE(sim::card_insert_bytes(sim::CardSlot::SDIO, image.data(), image.size()));
    strcpy(SD_Path, "SD1:/dir/part.gcode");
    SD_Select_Init();
    EXPECT_STREQ(SD_Driver_Number, "SD1:");
    EXPECT_STREQ(SD_Path, "SD1:");
    EXPECT_EQ(sd_status, SD_OK);
}

TEST(CardSlot, FirstCheckAlwaysActsAndLaterOnlyOnAChange) {
    EXPECT_EQ(SD1_flag, 0xFF);
    EXPECT_STREQ(SD_Driver_Number, "SD1:");
    sim::pin_drive(SD_DETECT_PIN, true);
    SD_Card_detect();
    EXPECT_EQ(SD1_flag, 1);
    EXPECT_EQ(sd_card_change, 1);
    SD_Card_service();
    EXPECT_EQ(sd_card_change, 0);
    EXPECT_STREQ(SD_Driver_Number, "SD3:");

    SD_Card_detect();  // same level: nothing to do
    EXPECT_EQ(sd_card_change, 0);
    sim::pin_drive(SD_DETECT_PIN, false);
    SD_Card_detect();
    EXPECT_EQ(SD1_flag, 0);
    EXPECT_EQ(sd_card_change, 1);
}

// The check in the system tick only notes the change: the card's initialisation
// runs in the main loop, never inside the interrupt.
TEST(CardSlot, TheTickNotesAChangeAndTheMainLoopChoosesTheVolume) {
    sim::pin_drive(SD_DETECT_PIN, true);
    SD_Card_detect();
    EXPECT_STREQ(SD_Driver_Number, "SD1:");  // untouched until the main loop's turn
    EXPECT_STREQ(SD_Path, "SD1:");
    SD_Card_service();
    EXPECT_STREQ(SD_Driver_Number, "SD3:");
}

TEST(CardSlot, BootedFirmwareChecksTheSlotEveryHalfSecond) {
    harness::boot(false);
    sim::pin_drive(SD_DETECT_PIN, true);
    main_startup();
    // The system tick starts late in start-up: its first check comes 0.5 s after.
    harness::run_for(400 * sim::MS);
    EXPECT_EQ(SD1_flag, 0xFF);
    harness::run_for(700 * sim::MS);
    EXPECT_EQ(SD1_flag, 1);
    EXPECT_STREQ(SD_Driver_Number, "SD3:");
    EXPECT_EQ(sd_status, 1);

    sim::pin_drive(SD_DETECT_PIN, false);
    harness::run_for(600 * sim::MS);
    EXPECT_EQ(SD1_flag, 0);
    EXPECT_STREQ(SD_Driver_Number, "SD1:");
}

}  // namespace
