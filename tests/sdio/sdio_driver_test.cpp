// The chip's SDIO card driver, run over the simulator's SDIO register model with
// a card in the slot: identification, the bus it leaves the card on, block
// transfers, parameter checks, faults and the bound of every wait.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board.h"
#include "sd_cards.h"
#include "sim.h"
#include "stm32f103/sdio_bus.h"
#include "support/card_images.h"

namespace {

using sim::CardKind;
using sim::CardSlot;
using namespace regval;

constexpr uint64_t BLOCKS = 4096;

struct SdioFixture : testing::Test {
    std::vector<uint8_t> image = numbered_image(BLOCKS);
    alignas(4) uint8_t data[130 * 512];

    void SetUp() override { sim::reset(); }
    void insert(CardKind kind, uint64_t blocks = 0, sim::Tick power_up = 20 * sim::MS) {
        sim::CardOptions o;
        o.kind = kind;
        o.blocks = blocks;
        o.power_up = power_up;
        ASSERT_TRUE(sim::card_insert_bytes(CardSlot::SDIO, image.data(), image.size(), o));
    }
    const sim::CardStats &stats() { return sim::card_stats(CardSlot::SDIO); }

    SD_Error read(uint8_t *buffer, uint64_t block, uint32_t n) {
        const SD_Error e = n == 1 ? SD_ReadBlock(buffer, block * 512, 512)
                                  : SD_ReadMultiBlocks(buffer, block * 512, 512, n);
        return e != SD_OK ? e : SD_WaitReadOperation();
    }
    SD_Error write(const uint8_t *buffer, uint64_t block, uint32_t n) {
        const SD_Error e = n == 1 ? SD_WriteBlock(buffer, block * 512, 512)
                                  : SD_WriteMultiBlocks(buffer, block * 512, 512, n);
        return e != SD_OK ? e : SD_WaitWriteOperation();
    }
    // Polls the card's state until it is back in transfer state (bounded).
    SDTransferState settle() {
        SDTransferState s = SD_TRANSFER_BUSY;
        for (int i = 0; i < 100000 && (s = SD_GetStatus()) == SD_TRANSFER_BUSY; i++) board_wait();
        return s;
    }
};

// ---------------------------------------------------------------- identification
struct KindCase {
    const char *name;
    CardKind kind;
};
const KindCase USABLE[] = {
    {"SD version 1", CardKind::SD_V1},
    {"SD version 2, standard capacity", CardKind::SD_V2_SC},
    {"SD version 2, high capacity", CardKind::SD_V2_HC},
};

// Identification at 400 kHz on one line (the card hears nothing faster), then four
// lines at 24 MHz; the first and last blocks read back at the card's address form.
TEST_F(SdioFixture, CardsOfBothCapacitiesAreIdentifiedAndRead) {
    for (const KindCase &c : USABLE) {
        SCOPED_TRACE(c.name);
        sim::reset();
        insert(c.kind);
        ASSERT_EQ(SD_Init(), SD_OK);
        EXPECT_EQ(stats().fast_identification, 0u);
        EXPECT_EQ(sdio_reg(sdio::CLKCR), sdio_clkcr(SDIO_TRANSFER_CLKDIV, true));
        EXPECT_EQ(sdio_reg(sdio::POWER), sdio::POWER_ON);
        ASSERT_EQ(read(data, 0, 1), SD_OK);
        EXPECT_TRUE(holds_numbered_blocks(data, 0, 1));
        ASSERT_EQ(read(data, BLOCKS - 3, 3), SD_OK);
        EXPECT_TRUE(holds_numbered_blocks(data, BLOCKS - 3, 3));
        EXPECT_EQ(stats().last_block, BLOCKS - 1);
        EXPECT_EQ(SD_GetStatus(), SD_TRANSFER_OK);
    }
}

struct FailCase {
    const char *name;
    bool inserted;
    CardKind kind;
    SD_Error result;
};

TEST_F(SdioFixture, CardsThatCannotBeUsedFailInitialisation) {
    const FailCase cases[] = {
        {"empty slot", false, CardKind::AUTO, SD_CMD_RSP_TIMEOUT},
        {"silent card", true, CardKind::SILENT, SD_CMD_RSP_TIMEOUT},
        {"MMC (no SD commands)", true, CardKind::MMC, SD_CMD_RSP_TIMEOUT},
        {"never finishes its power-up", true, CardKind::STUCK_IDLE, SD_TIMEOUT},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        if (c.inserted) insert(c.kind);
        const sim::Tick start = sim::now();
        EXPECT_EQ(SD_Init(), c.result);
        EXPECT_LT(sim::now() - start, 2 * sim::SECOND);
        EXPECT_EQ(SD_ReadBlock(data, 0, 512), SD_NOT_READY);
        EXPECT_EQ(SD_GetStatus(), SD_TRANSFER_ERROR);
    }
}

TEST_F(SdioFixture, CardsAnsweringNoiseFailInitialisation) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
        sim::reset();
        sim::CardOptions o;
        o.kind = CardKind::GARBAGE;
        o.seed = seed;
        ASSERT_TRUE(sim::card_insert_bytes(CardSlot::SDIO, image.data(), image.size(), o));
        EXPECT_NE(SD_Init(), SD_OK) << "seed " << seed;
    }
}

TEST_F(SdioFixture, ASlowCardIsWaitedForUpToASecond) {
    insert(CardKind::SD_V2_HC, 0, 950 * sim::MS);
    EXPECT_EQ(SD_Init(), SD_OK);
    sim::reset();
    insert(CardKind::SD_V2_HC, 0, 1100 * sim::MS);
    EXPECT_EQ(SD_Init(), SD_TIMEOUT);
}

// ---------------------------------------------------------------- transfers
// Every count from one block to the most a call takes, into word-aligned memory
// (DMA straight into it) and into memory that is not (block by block through
// the driver's own buffer).
TEST_F(SdioFixture, ReadsOfEveryShapeDeliverTheBlocks) {
    insert(CardKind::SD_V2_SC);
    ASSERT_EQ(SD_Init(), SD_OK);
    struct Case {
        uint64_t block;
        uint32_t n;
        unsigned offset;
    };
    for (Case c : {Case{7, 1, 0}, Case{8, 2, 0}, Case{100, 128, 0}, Case{9, 1, 1}, Case{10, 5, 3},
                   Case{200, 128, 2}}) {
        SCOPED_TRACE(testing::Message()
                     << c.n << " blocks from " << c.block << ", offset " << c.offset);
        memset(data, 0, sizeof data);
        ASSERT_EQ(read(data + c.offset, c.block, c.n), SD_OK);
        EXPECT_TRUE(holds_numbered_blocks(data + c.offset, c.block, c.n));
        EXPECT_EQ(data[c.offset + c.n * 512], 0) << "nothing past the blocks";
        EXPECT_EQ(SD_GetStatus(), SD_TRANSFER_OK);
    }
}

TEST_F(SdioFixture, WritesOfEveryShapeReadBack) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Init(), SD_OK);
    struct Case {
        uint64_t block;
        uint32_t n;
        unsigned offset;
    };
    for (Case c : {Case{30, 1, 0}, Case{40, 4, 0}, Case{50, 1, 1}, Case{60, 3, 2}}) {
        SCOPED_TRACE(testing::Message()
                     << c.n << " blocks to " << c.block << ", offset " << c.offset);
        memcpy(data + c.offset, &image[1000 * 512], c.n * 512);
        ASSERT_EQ(write(data + c.offset, c.block, c.n), SD_OK);
        EXPECT_EQ(SD_GetStatus(), SD_TRANSFER_BUSY);  // programming
        EXPECT_EQ(settle(), SD_TRANSFER_OK);
        alignas(4) uint8_t back[4 * 512];
        ASSERT_EQ(read(back, c.block, c.n), SD_OK);
        EXPECT_TRUE(holds_numbered_blocks(back, 1000, c.n));
    }
    EXPECT_EQ(stats().blocks_written, 9u);
}

// Block 8388608 is byte 4294967296: beyond 32 bits, still the right block.
TEST_F(SdioFixture, AddressesBeyond32BitsReachTheirBlock) {
    insert(CardKind::SD_V2_HC, 16 * 1024 * 1024);  // an 8 GB card
    ASSERT_EQ(SD_Init(), SD_OK);
    memcpy(data, &image[3 * 512], 512);
    ASSERT_EQ(SD_WriteBlock(data, 4294967296ull, 512), SD_OK);
    ASSERT_EQ(SD_WaitWriteOperation(), SD_OK);
    EXPECT_EQ(stats().last_block, 8388608u);
    EXPECT_EQ(settle(), SD_TRANSFER_OK);
    memset(data, 0, 512);
    ASSERT_EQ(SD_ReadBlock(data, 4294967296ull, 512), SD_OK);
    ASSERT_EQ(SD_WaitReadOperation(), SD_OK);
    EXPECT_TRUE(holds_numbered_blocks(data, 3, 1));
    ASSERT_EQ(read(data, 0, 1), SD_OK);  // and block 0 is its own
    EXPECT_TRUE(holds_numbered_blocks(data, 0, 1));
}

TEST_F(SdioFixture, RequestsTheDriverCannotServeAreRefusedBeforeTheCardHearsThem) {
    insert(CardKind::SD_V2_SC);
    ASSERT_EQ(SD_Init(), SD_OK);
    const uint64_t commands = stats().commands;
    EXPECT_EQ(SD_ReadBlock(data, 512, 1024), SD_INVALID_PARAMETER);          // block size
    EXPECT_EQ(SD_ReadBlock(data, 100, 512), SD_INVALID_PARAMETER);           // not a block's start
    EXPECT_EQ(SD_ReadBlock(data, BLOCKS * 512, 512), SD_INVALID_PARAMETER);  // beyond the card
    EXPECT_EQ(SD_ReadMultiBlocks(data, (BLOCKS - 1) * 512, 512, 2), SD_INVALID_PARAMETER);
    EXPECT_EQ(SD_ReadMultiBlocks(data, 0, 512, 0), SD_INVALID_PARAMETER);
    EXPECT_EQ(SD_ReadMultiBlocks(data, 0, 512, SD_MAX_BLOCKS_PER_TRANSFER + 1),
              SD_INVALID_PARAMETER);
    EXPECT_EQ(SD_WriteBlock(data, 100, 512), SD_INVALID_PARAMETER);
    EXPECT_EQ(SD_WaitReadOperation(), SD_NOT_READY);  // nothing was started
    EXPECT_EQ(SD_WaitWriteOperation(), SD_NOT_READY);
    EXPECT_EQ(stats().commands, commands);
}

// ---------------------------------------------------------------- faults
TEST_F(SdioFixture, AReadErrorIsReportedAndTheNextReadWorks) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Init(), SD_OK);
    sim::card_fault(CardSlot::SDIO, sim::CardFault::READ_ERROR, 12);
    EXPECT_EQ(read(data, 12, 1), SD_DATA_CRC_FAIL);
    EXPECT_EQ(read(data, 12, 1), SD_OK);
    EXPECT_TRUE(holds_numbered_blocks(data, 12, 1));
    sim::card_fault(CardSlot::SDIO, sim::CardFault::READ_ERROR, 22);
    EXPECT_EQ(read(data, 20, 4), SD_DATA_CRC_FAIL);  // the third of four
    EXPECT_EQ(SD_GetStatus(), SD_TRANSFER_OK);       // stopped: back in transfer state
    sim::card_fault(CardSlot::SDIO, sim::CardFault::READ_ERROR, 31);
    EXPECT_EQ(read(data + 1, 30, 3), SD_DATA_CRC_FAIL);  // through the driver's own buffer
}

TEST_F(SdioFixture, ADifferingReadGivesOtherDataThanThePreviousRead) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Init(), SD_OK);
    sim::card_fault(CardSlot::SDIO, sim::CardFault::DIFFERING_READ, 40, 1, 1);
    alignas(4) uint8_t first[512], second[512], third[512];
    ASSERT_EQ(read(first, 40, 1), SD_OK);
    ASSERT_EQ(read(second, 40, 1), SD_OK);
    ASSERT_EQ(read(third, 40, 1), SD_OK);
    EXPECT_TRUE(holds_numbered_blocks(first, 40, 1));
    EXPECT_NE(memcmp(first, second, 512), 0);
    EXPECT_TRUE(holds_numbered_blocks(third, 40, 1));
}

// Pulled half way through a block: the card-detect pin goes high, the transfer
// ends with the data time-out, and the card answers nothing until it is back in
// and initialised again.
TEST_F(SdioFixture, ACardPulledMidReadEndsTheTransferWithATimeOut) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Init(), SD_OK);
    EXPECT_FALSE(pin_read(SD_DETECT_PIN));
    sim::card_fault(CardSlot::SDIO, sim::CardFault::PULL_MID_READ, 51);
    const sim::Tick start = sim::now();
    EXPECT_EQ(read(data, 50, 3), SD_DATA_TIMEOUT);
    EXPECT_LT(sim::now() - start, 200 * sim::MS);
    EXPECT_TRUE(pin_read(SD_DETECT_PIN));
    EXPECT_FALSE(sim::card_present(CardSlot::SDIO));
    EXPECT_EQ(SD_GetStatus(), SD_TRANSFER_ERROR);
    EXPECT_NE(read(data, 50, 1), SD_OK);
    sim::card_set_present(CardSlot::SDIO, true);
    EXPECT_FALSE(pin_read(SD_DETECT_PIN));
    EXPECT_NE(read(data, 50, 1), SD_OK);  // powered down until initialised
    ASSERT_EQ(SD_Init(), SD_OK);
    ASSERT_EQ(read(data, 50, 3), SD_OK);
    EXPECT_TRUE(holds_numbered_blocks(data, 50, 3));
}

// A controller that never signals (its clock gone): every wait of the driver still
// ends, within its own bound.
TEST_F(SdioFixture, EveryWaitEndsWhenTheControllerNeverSignals) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Init(), SD_OK);
    sim::sdio_controller_hang(true);
    sim::Tick start = sim::now();
    EXPECT_EQ(SD_ReadBlock(data, 0, 512), SD_TIMEOUT);  // the command is never sent
    EXPECT_LT(sim::now() - start, 20 * sim::MS);
    EXPECT_EQ(SD_GetStatus(), SD_TRANSFER_ERROR);
    start = sim::now();
    EXPECT_EQ(SD_Init(), SD_TIMEOUT);
    EXPECT_LT(sim::now() - start, 50 * sim::MS);
    sim::sdio_controller_hang(false);
    EXPECT_EQ(SD_Init(), SD_OK);
}

// Data that never comes: the controller's data time-out (100 ms) ends the wait.
TEST_F(SdioFixture, DataThatNeverComesEndsAtTheDataTimeOut) {
    insert(CardKind::SD_V2_HC);
    ASSERT_EQ(SD_Init(), SD_OK);
    ASSERT_EQ(SD_ReadBlock(data, 0, 512), SD_OK);
    sim::card_set_present(CardSlot::SDIO, false);  // before the first block
    const sim::Tick start = sim::now();
    EXPECT_EQ(SD_WaitReadOperation(), SD_DATA_TIMEOUT);
    EXPECT_GE(sim::now() - start, 99 * sim::MS);
    EXPECT_LT(sim::now() - start, 110 * sim::MS);
}

}  // namespace
