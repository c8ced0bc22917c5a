// The half-word flash layer over the chip-like flash model.
#include "stmflash.h"

#include <gtest/gtest.h>

#include <vector>

#include "settings_image.h"

namespace {

// Tests put raw bytes straight into the model's flash array, call the STMFLASH functions with chip
// addresses, then compare raw bytes or the operation count. An array index is the chip address
// minus FLASH_BASE_ADDR.
class StmFlash : public SettingsTest {
protected:
    // Fills the bytes of [from, to) of the flash with a pattern that has no
    // erased half-words.
    static void fill_pattern(uint32_t from, uint32_t to) {
        // Because 13 is odd, a * 13 + 1 takes each byte value once per 256 addresses. It is 0xFF
        // only where the low address byte is 0x76, so two neighbouring bytes are never both 0xFF.
        for (uint32_t a = from; a < to; a++)
            sim::flash_bytes()[a - FLASH_BASE_ADDR] = static_cast<uint8_t>(a * 13 + 1);
    }
    static std::vector<uint8_t> bytes(uint32_t from, uint32_t to) {
        return std::vector<uint8_t>(sim::flash_bytes() + (from - FLASH_BASE_ADDR),
                                    sim::flash_bytes() + (to - FLASH_BASE_ADDR));
    }
};

constexpr uint32_t PAGE = 2048;

}  // namespace

TEST_F(StmFlash, ReadsLittleEndianHalfWords) {
    sim::flash_bytes()[0x100] = 0x34;
    sim::flash_bytes()[0x101] = 0x12;
    sim::flash_bytes()[0x102] = 0xCD;
    sim::flash_bytes()[0x103] = 0xAB;
    EXPECT_EQ(STMFLASH_ReadHalfWord(0x08000100), 0x1234);
    uint16_t out[2];
    STMFLASH_Read(0x08000100, out, 2);
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_EQ(out[1], 0xABCD);
}

TEST_F(StmFlash, ErasedMarkerOverAValidPageKeepsTheRestOfThePage) {
    Get_Printer_Base_Setting();
    memcpy(Setting.SN, "KEEPTHISSERIAL!!", 16);
    Store_Memory();
    fill_pattern(image::PAGE_ADDR + 0x200, image::PAGE_ADDR + PAGE);
    const auto before = image::page_copy();
    const uint16_t erased = 0xFFFF;
    // Programming flash only clears bits, so turning a programmed half-word back into 0xFFFF takes
    // a page erase. The rest of the page survives only if the write puts it back afterwards.
    STMFLASH_Write(image::PAGE_ADDR, &erased, 1);
    auto after = image::page_copy();
    EXPECT_EQ(after[0], 0xFF);
    EXPECT_EQ(after[1], 0xFF);
    // The marker is the one allowed difference; with its old bytes restored, a single compare
    // covers the rest.
    after[0] = before[0], after[1] = before[1];
    EXPECT_EQ(after, before);
}

TEST_F(StmFlash, WriteAcrossAPageBoundaryKeepsBothPagesAroundIt) {
    const uint32_t base = FLASH_BASE_ADDR + 10 * PAGE;
    // The range takes in the last 4 bytes of page 9 and all of page 12, so an erase of either
    // neighbour would show.
    fill_pattern(base - 4, base + 3 * PAGE);
    const auto before = bytes(base - 4, base + 3 * PAGE);
    std::vector<uint16_t> data(300);
    for (unsigned i = 0; i < data.size(); i++) data[i] = static_cast<uint16_t>(0x4000 + i);

    STMFLASH_Write(base + 900 * 2, data.data(), 300);

    // 124 half-words at the end of page 10, 176 at the start of page 11.
    for (unsigned i = 0; i < 300; i++)
        ASSERT_EQ(STMFLASH_ReadHalfWord(base + 1800 + 2 * i), data[i]) << i;
    auto after = bytes(base - 4, base + 3 * PAGE);
    // The snapshot starts 4 bytes before base, so the 600 written bytes begin at index 4 + 1800.
    for (unsigned i = 0; i < 600; i++) after[4 + 1800 + i] = before[4 + 1800 + i];
    EXPECT_EQ(after, before);  // everything else, both pages and their neighbours
}

TEST_F(StmFlash, ErasedTargetIsProgrammedWithoutAnErase) {
    const uint32_t base = FLASH_BASE_ADDR + 20 * PAGE;
    fill_pattern(base, base + 64);  // the rest of the page stays erased
    const uint16_t data[3] = {1, 2, 3};
    // Offset 100 lies beyond the 64 patterned bytes, so the three target half-words are still
    // erased.
    STMFLASH_Write(base + 100, data, 3);
    EXPECT_EQ(sim::flash_op_count(), 3u);  // three programs, no erase
    EXPECT_EQ(STMFLASH_ReadHalfWord(base + 102), 2);
    EXPECT_EQ(sim::flash_bytes()[20 * PAGE + 5], static_cast<uint8_t>((base + 5) * 13 + 1));
}

TEST_F(StmFlash, RefusesAddressesOutsideTheFlashAndOddAddresses) {
    const uint16_t v = 0x1234;
    STMFLASH_Write(FLASH_BASE_ADDR - 2, &v, 1);
    STMFLASH_Write(FLASH_BASE_ADDR + FLASH_SIZE_BYTES, &v, 1);
    // Offset 11 straddles the half-words at 10 and 12, so both are checked below.
    STMFLASH_Write(FLASH_BASE_ADDR + 11, &v, 1);
    EXPECT_EQ(sim::flash_op_count(), 0u);
    EXPECT_EQ(STMFLASH_ReadHalfWord(FLASH_BASE_ADDR + 10), 0xFFFF);
    EXPECT_EQ(STMFLASH_ReadHalfWord(FLASH_BASE_ADDR + 12), 0xFFFF);
}

TEST_F(StmFlash, WriteRunningPastTheEndStopsAtTheLastPage) {
    // Only 4 bytes remain from here, room for 7 and 8; 9 and 10 are dropped.
    const uint32_t last = FLASH_BASE_ADDR + FLASH_SIZE_BYTES - 4;
    const uint16_t data[4] = {7, 8, 9, 10};
    STMFLASH_Write(last, data, 4);
    EXPECT_EQ(STMFLASH_ReadHalfWord(last), 7);
    EXPECT_EQ(STMFLASH_ReadHalfWord(last + 2), 8);
    EXPECT_EQ(sim::flash_op_count(), 2u);
}

TEST_F(StmFlash, NoCheckProgramsOneHalfWordAfterAnother) {
    const uint32_t base = FLASH_BASE_ADDR + 30 * PAGE;
    const uint16_t data[3] = {0x1111, 0x2222, 0x3333};
    // The direct call is bracketed by unlock and lock here, which the STMFLASH_Write tests leave
    // out.
    flash_unlock();
    STMFLASH_Write_NoCheck(base, data, 3);
    flash_lock();
    for (unsigned i = 0; i < 3; i++) EXPECT_EQ(STMFLASH_ReadHalfWord(base + 2 * i), data[i]);
}
