// The SPI-mode card driver against the simulated SPI-mode card on SPI2, byte by
// byte: identification of every card type, sector transfers, the bounds of every
// wait, faults, and the card-select line it shares with the LCD.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "MMC_SD.h"
#include "diskio.h"
#include "sd_cards.h"
#include "sim.h"
#include "spi.h"
#include "support/card_images.h"

namespace {

using sim::CardKind;
using sim::CardSlot;

struct SpiCardFixture : testing::Test {
    std::vector<uint8_t> image = numbered_image(2048);

    void SetUp() override { sim::reset(); }
    void insert(CardKind kind, uint64_t blocks = 0, sim::Tick power_up = 20 * sim::MS) {
        sim::CardOptions o;
        o.kind = kind;
        o.blocks = blocks;
        o.power_up = power_up;
        ASSERT_TRUE(sim::card_insert_bytes(CardSlot::SPI, image.data(), image.size(), o));
    }
    const sim::CardStats &stats() { return sim::card_stats(CardSlot::SPI); }
};

// ---------------------------------------------------------------- identification
struct TypeCase {
    const char *name;
    CardKind kind;
    uint8_t type;
};
const TypeCase CARD_TYPES[] = {
    {"MMC", CardKind::MMC, SD_TYPE_MMC},
    {"SD version 1", CardKind::SD_V1, SD_TYPE_V1},
    {"SD version 2, OCR 0x80: byte addresses", CardKind::SD_V2_SC, SD_TYPE_V2},
    {"SD version 2, OCR 0xC0: block addresses", CardKind::SD_V2_HC, SD_TYPE_V2HC},
};

// Each card type is found, identified at the low rate, and reads and writes single
// and several sectors at the address form of its type (a wrong form reads another
// sector or is refused).
TEST_F(SpiCardFixture, EveryCardTypeIsIdentifiedAndTransfersSectors) {
    for (const TypeCase &c : CARD_TYPES) {
        SCOPED_TRACE(c.name);
        sim::reset();
        insert(c.kind);
        ASSERT_EQ(SD_Initialize(), 0);
        EXPECT_EQ(SD_Type, c.type);
        EXPECT_EQ(stats().fast_identification, 0u);

        uint8_t data[256 * 512];
        ASSERT_EQ(SD_ReadDisk(data, 5, 1), 0);
        EXPECT_TRUE(holds_numbered_blocks(data, 5, 1));
        EXPECT_EQ(stats().last_block, 5u);
        ASSERT_EQ(SD_ReadDisk(data, 1000, 3), 0);
        EXPECT_TRUE(holds_numbered_blocks(data, 1000, 3));
        ASSERT_EQ(SD_ReadDisk(data, 1024, 0), 0);  // a count of 0 is 256 sectors
        EXPECT_TRUE(holds_numbered_blocks(data, 1024, 256));

        memcpy(data, &image[40 * 512], 3 * 512);
        EXPECT_EQ(SD_WriteDisk(data, 200, 1), 0);
        EXPECT_EQ(SD_WriteDisk(data + 512, 300, 2), 0);
        EXPECT_EQ(stats().blocks_written, 3u);
        uint8_t back[3 * 512];
        ASSERT_EQ(SD_ReadDisk(back, 200, 1), 0);
        ASSERT_EQ(SD_ReadDisk(back + 512, 300, 2), 0);
        EXPECT_EQ(memcmp(back, data, sizeof back), 0);
        EXPECT_EQ(SD_SPI_Busy, 0);
    }
}

struct FailCase {
    const char *name;
    bool inserted;
    CardKind kind;
    uint8_t result;
};

// Cards that never answer, never finish their power-up or answer noise are no
// card: type 0 and a non-zero result (the last response, else 0xAA).
TEST_F(SpiCardFixture, CardsThatCannotBeUsedGiveNoType) {
    const FailCase cases[] = {
        {"empty slot", false, CardKind::AUTO, 0xFF},
        {"silent card", true, CardKind::SILENT, 0xFF},
        {"never leaves idle", true, CardKind::STUCK_IDLE, 0x01},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        if (c.inserted) insert(c.kind);
        SD_Type = SD_TYPE_V2HC;
        EXPECT_EQ(SD_Initialize(), c.result);
        EXPECT_EQ(SD_Type, SD_TYPE_ERR);
    }
}

TEST_F(SpiCardFixture, CardsAnsweringNoiseAreNoCard) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        sim::reset();
        sim::CardOptions o;
        o.kind = CardKind::GARBAGE;
        o.seed = seed;
        ASSERT_TRUE(sim::card_insert_bytes(CardSlot::SPI, image.data(), image.size(), o));
        EXPECT_NE(SD_Initialize(), 0);
        EXPECT_EQ(SD_Type, SD_TYPE_ERR);
    }
}

// ACMD41 (and CMD1) are repeated at most 65535 times.
TEST_F(SpiCardFixture, PowerUpIsPolledAtMost65535Times) {
    insert(CardKind::STUCK_IDLE);
    EXPECT_EQ(SD_Initialize(), 0x01);
    // CMD0, CMD8, then CMD55 + ACMD41 65535 times; no CMD58 for a card still idle.
    EXPECT_EQ(stats().commands, 2u + 2u * 65535u);

    sim::reset();
    insert(CardKind::MMC, 0, 3600 * sim::SECOND);  // an MMC that takes an hour
    EXPECT_EQ(SD_Initialize(), 0x01);
    // CMD0, CMD8, CMD55, ACMD41, then CMD1 65535 times.
    EXPECT_EQ(stats().commands, 4u + 65535u);
    EXPECT_EQ(SD_Type, SD_TYPE_ERR);
}

// A card that finishes its power-up after 900 ms is still found.
TEST_F(SpiCardFixture, ASlowCardIsWaitedFor) {
    insert(CardKind::SD_V2_HC, 0, 900 * sim::MS);
    const sim::Tick start = sim::now();
    EXPECT_EQ(SD_Initialize(), 0);
    EXPECT_EQ(SD_Type, SD_TYPE_V2HC);
    EXPECT_GE(sim::now() - start, 900 * sim::MS);
}

// ---------------------------------------------------------------- bounds, counted on the bus
int clocked_bytes;
uint8_t device_byte;
uint8_t count_and_answer(uint8_t, void *) {
    clocked_bytes++;
    return device_byte;
}

TEST(SpiDriverBounds, EachWaitStopsAtItsCountOfBytes) {
    sim::spi2_set_device(count_and_answer, nullptr);
    device_byte = 0xFF;  // nothing on the bus
    EXPECT_EQ(SD_Initialize(), 0xFF);
    // SPI2_Init's byte, ten wake-up bytes, then 21 CMD0 attempts of a deselect byte,
    // one ready poll, six command bytes and 32 response reads; the final deselect.
    EXPECT_EQ(clocked_bytes, 1 + 10 + 21 * (1 + 1 + 6 + 32) + 1);

    clocked_bytes = 0;
    EXPECT_EQ(SD_GetResponse(0xFE), 0xFF);
    EXPECT_EQ(clocked_bytes, 65536);
    uint8_t buf[512];
    clocked_bytes = 0;
    EXPECT_EQ(SD_RecvData(buf, 512), 1);
    EXPECT_EQ(clocked_bytes, 65536);

    SD_SPI_SpeedHigh();
    device_byte = 0x00;  // a card holding its data line low: busy for ever
    clocked_bytes = 0;
    EXPECT_EQ(SD_WaitReady(), 1);
    EXPECT_EQ(clocked_bytes, 16777215);
    clocked_bytes = 0;
    EXPECT_EQ(SD_SendCmd(17, 0, 0x01), 0xFF);  // never ready: deselected, 0xFF
    EXPECT_EQ(clocked_bytes, 1 + 16777215 + 1);
    EXPECT_TRUE(sim::pin_level(SD_CS_PIN));
}

// ---------------------------------------------------------------- addresses and results
// A standard-capacity card's byte address of a sector beyond 4 GB does not fit 32
// bits: the read is refused instead of wrapping to sector 0.
TEST_F(SpiCardFixture, ByteAddressBeyond32BitsIsRefusedNotWrapped) {
    insert(CardKind::SD_V2_SC);
    ASSERT_EQ(SD_Initialize(), 0);
    const uint64_t reads = stats().blocks_read;
    uint8_t data[512];
    EXPECT_NE(SD_ReadDisk(data, 8388608, 1), 0);
    EXPECT_NE(SD_WriteDisk(data, 8388609, 1), 0);
    EXPECT_EQ(stats().blocks_read, reads);
    EXPECT_EQ(stats().blocks_written, 0u);
}

TEST_F(SpiCardFixture, SectorsBeyondTheCardAreRefusedByIt) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Initialize(), 0);
    uint8_t data[512];
    EXPECT_EQ(SD_ReadDisk(data, 2048, 1), 0x40);  // parameter error
    EXPECT_EQ(SD_ReadDisk(data, 2047, 1), 0);
}

// A multi-sector write whose second block the card refuses reports the failure,
// although the stop token that follows is taken.
TEST_F(SpiCardFixture, ARefusedBlockOfAMultiSectorWriteIsTheResult) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Initialize(), 0);
    uint8_t data[2 * 512] = {};
    EXPECT_EQ(SD_WriteDisk(data, 2047, 2), 2);  // block 2048 is beyond the card
    EXPECT_EQ(stats().blocks_written, 1u);
    EXPECT_EQ(SD_WriteDisk(data, 2046, 2), 0);  // and the card works on
}

// ---------------------------------------------------------------- faults
TEST_F(SpiCardFixture, AReadErrorIsReportedAndTheNextReadWorks) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Initialize(), 0);
    SD_SPI_SpeedHigh();
    sim::card_fault(CardSlot::SPI, sim::CardFault::READ_ERROR, 9);
    uint8_t data[2 * 512];
    EXPECT_EQ(SD_ReadDisk(data, 9, 1), 1);
    EXPECT_EQ(SD_ReadDisk(data, 9, 1), 0);
    EXPECT_TRUE(holds_numbered_blocks(data, 9, 1));
    sim::card_fault(CardSlot::SPI, sim::CardFault::READ_ERROR, 11);
    EXPECT_EQ(SD_ReadDisk(data, 10, 2), 1);  // the second sector of two
}

TEST_F(SpiCardFixture, ADifferingReadGivesOtherDataThanThePreviousRead) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Initialize(), 0);
    sim::card_fault(CardSlot::SPI, sim::CardFault::DIFFERING_READ, 12, 2, 1);
    uint8_t first[512], second[512], third[512], fourth[512];
    ASSERT_EQ(SD_ReadDisk(first, 12, 1), 0);
    ASSERT_EQ(SD_ReadDisk(second, 12, 1), 0);
    ASSERT_EQ(SD_ReadDisk(third, 12, 1), 0);
    ASSERT_EQ(SD_ReadDisk(fourth, 12, 1), 0);
    EXPECT_TRUE(holds_numbered_blocks(first, 12, 1));
    EXPECT_NE(memcmp(first, second, 512), 0);
    EXPECT_NE(memcmp(second, third, 512), 0);
    EXPECT_TRUE(holds_numbered_blocks(fourth, 12, 1));
}

// Pulled half way through a block: the card is gone, every later command fails.
TEST_F(SpiCardFixture, ACardPulledMidReadAnswersNoMore) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Initialize(), 0);
    SD_SPI_SpeedHigh();
    sim::card_fault(CardSlot::SPI, sim::CardFault::PULL_MID_READ, 20);
    uint8_t data[512];
    SD_ReadDisk(data, 20, 1);
    EXPECT_FALSE(sim::card_present(CardSlot::SPI));
    EXPECT_TRUE(holds_numbered_blocks(data, 20, 0));
    for (unsigned i = 256; i < 512; i++) ASSERT_EQ(data[i], 0xFF) << i;
    EXPECT_NE(SD_ReadDisk(data, 21, 1), 0);
    sim::card_set_present(CardSlot::SPI, true);  // back in: powered down until initialised
    EXPECT_NE(SD_ReadDisk(data, 21, 1), 0);
    ASSERT_EQ(SD_Initialize(), 0);
    SD_SPI_SpeedHigh();
    EXPECT_EQ(SD_ReadDisk(data, 21, 1), 0);
    EXPECT_TRUE(holds_numbered_blocks(data, 21, 1));
}

// ---------------------------------------------------------------- the line shared with the LCD
bool low_while_free;
void check_select(Pin, bool level, void *) {
    if (!level && SD_SPI_Busy == 0) low_while_free = true;
}

// The card select (PD8, also the LCD's D4) goes low only while SD_SPI_Busy is set,
// and the flag is clear after every operation.
TEST_F(SpiCardFixture, CardSelectIsLowOnlyWhileTheBusyFlagIsSet) {
    low_while_free = false;
    sim::pin_hook(SD_CS_PIN, check_select, nullptr);
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Initialize(), 0);
    EXPECT_EQ(SD_SPI_Busy, 0);
    uint8_t data[4 * 512];
    ASSERT_EQ(SD_ReadDisk(data, 3, 4), 0);
    EXPECT_EQ(SD_SPI_Busy, 0);
    ASSERT_EQ(SD_WriteDisk(data, 3, 2), 0);
    EXPECT_EQ(SD_SPI_Busy, 0);
    EXPECT_EQ(disk_read(4, data, 100, 1), RES_OK);
    EXPECT_EQ(SD_SPI_Busy, 0);
    EXPECT_FALSE(low_while_free);
    EXPECT_TRUE(sim::pin_level(SD_CS_PIN));
}

// The LCD writes its nibbles on PD8 between transactions, with no clock running:
// the card sees nothing of it. Raised in the middle of a command, it aborts it.
TEST_F(SpiCardFixture, SelectTogglesWithoutClockPassUnseen) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Initialize(), 0);
    for (int i = 0; i < 50; i++) {
        pin_reset(SD_CS_PIN);
        pin_set(SD_CS_PIN);
    }
    uint8_t data[512];
    ASSERT_EQ(SD_ReadDisk(data, 7, 1), 0);
    EXPECT_TRUE(holds_numbered_blocks(data, 7, 1));
    EXPECT_EQ(sim::card_stats(CardSlot::SPI).cs_aborts, 0u);

    pin_reset(SD_CS_PIN);
    SD_SPI_ReadWriteByte(0x40 | 17);  // a command's first bytes ...
    SD_SPI_ReadWriteByte(0);
    pin_set(SD_CS_PIN);  // ... then deselected
    SD_SPI_ReadWriteByte(0xFF);
    EXPECT_EQ(sim::card_stats(CardSlot::SPI).cs_aborts, 1u);
    ASSERT_EQ(SD_ReadDisk(data, 8, 1), 0);
    EXPECT_TRUE(holds_numbered_blocks(data, 8, 1));
}

// ---------------------------------------------------------------- through the disk glue
TEST_F(SpiCardFixture, GlueReadsLongRunsInPiecesTheDriverCanCount) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(disk_initialize(4), 0);
    std::vector<uint8_t> data(300 * 512);
    EXPECT_EQ(disk_read(4, data.data(), 600, 300), RES_OK);
    EXPECT_TRUE(holds_numbered_blocks(data.data(), 600, 300));
    sim::card_fault(CardSlot::SPI, sim::CardFault::READ_ERROR, 850);
    EXPECT_EQ(disk_read(4, data.data(), 600, 300), RES_ERROR);
}

TEST_F(SpiCardFixture, GlueInitialisesTheCardOrFails) {
    EXPECT_EQ(disk_initialize(4), STA_NOINIT);
    insert(CardKind::SD_V1);
    EXPECT_EQ(SD_Initialize(), 0);
    EXPECT_EQ(disk_initialize(4), 0);
}

}  // namespace
