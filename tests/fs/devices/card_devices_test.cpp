// The FAT module over the firmware's disk glue and the simulated cards: every file
// of several folders, copied by tools/make-card onto FAT12, FAT16 and FAT32 cards,
// lists with the same names and reads back byte for byte, on the SDIO slot ("SD1")
// and on the SPI-mode card ("SD2"); and what the module answers when a card fails.
#include <gtest/gtest.h>

#include "card_content.h"
#include "fat_calls.h"
#include "sd_cards.h"
#include "sim.h"

namespace {

using sim::CardFault;
using sim::CardSlot;

struct Device {
    CardSlot slot;
    const char *volume;
};
const Device SDIO = {CardSlot::SDIO, "SD1:"};
const Device SPI = {CardSlot::SPI, "SD2:"};

FATFS volume;

struct Folder {
    const char *name;
    CardRecipe (*make)();
};
const Folder folders[] = {
    {"owner", [] { return owner_folder(2u << 20); }},
    {"crowded", crowded_folder},
    {"long names", long_name_folder},
};

struct Layout {
    const char *options;
    Device device;
};

class EveryFile : public testing::TestWithParam<Layout> {};

TEST_P(EveryFile, ListsAndReadsBack) {
    const Layout &l = GetParam();
    for (const Folder &folder : folders) {
        SCOPED_TRACE(folder.name);
        CardRecipe recipe = folder.make();
        recipe.options = l.options;
        const std::string image = make_card(recipe);
        ASSERT_FALSE(image.empty());
        sim::reset();
        ASSERT_TRUE(sim::card_insert(l.device.slot, image.c_str()));
        ASSERT_EQ(f_mount(&volume, l.device.volume, 1), FR_OK);
        expect_card_holds(recipe, l.device.volume);
        uint64_t bytes = 0;
        for (const CardFile &f : recipe.files) bytes += f.bytes.size();
        EXPECT_GE(sim::card_stats(l.device.slot).blocks_read, bytes / 512)
            << "read from the card itself";
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, EveryFile,
                         testing::Values(Layout{"--fat 12", SDIO}, Layout{"--fat 16", SDIO},
                                         Layout{"--fat 32", SDIO}, Layout{"--fat 12", SPI},
                                         Layout{"--fat 16 --partition", SPI},
                                         Layout{"--fat 32", SPI}));

const std::string PART = file_bytes(8000, 31);

// A card holding part.gcode, mounted on the device; the block of the file's piece
// `piece`, as the card saw it read.
uint64_t mount_and_find_block(const Device &d, FIL *f, unsigned piece) {
    sim::reset();
    EXPECT_TRUE(
        sim::card_insert(d.slot, make_card({"--fat 16", {}, {{"part.gcode", PART}}}).c_str()));
    EXPECT_EQ(f_mount(&volume, d.volume, 1), FR_OK);
    EXPECT_EQ(f_open(f, (std::string(d.volume) + "/part.gcode").c_str(), FA_READ), FR_OK);
    char buf[512];
    UINT n;
    EXPECT_EQ(f_lseek(f, piece * 512), FR_OK);
    EXPECT_EQ(f_read(f, buf, sizeof buf, &n), FR_OK);
    return sim::card_stats(d.slot).last_block;
}

std::string piece_of(FIL *f, unsigned piece, FRESULT *r) {
    char buf[512];
    UINT n = 0;
    f_lseek(f, piece * 512);
    *r = f_read(f, buf, sizeof buf, &n);
    return std::string(buf, n);
}

TEST(CardFaults, ReadErrorThenTheSameReadAgain) {
    for (const Device &d : {SDIO, SPI}) {
        SCOPED_TRACE(d.volume);
        FIL f;
        const uint64_t block = mount_and_find_block(d, &f, 3);
        ASSERT_EQ(f_open(&f, (std::string(d.volume) + "/part.gcode").c_str(), FA_READ), FR_OK);
        sim::card_fault(d.slot, CardFault::READ_ERROR, block);
        FRESULT r;
        EXPECT_EQ(piece_of(&f, 3, &r), "");
        EXPECT_EQ(r, FR_DISK_ERR);
        EXPECT_EQ(f.fptr, 3 * 512u);
        EXPECT_EQ(piece_of(&f, 3, &r), PART.substr(3 * 512, 512));  // the card reads it now
        EXPECT_EQ(r, FR_OK);
    }
}

TEST(CardFaults, CardPulledMidReadThenPutBack) {
    FIL f;
    const uint64_t block = mount_and_find_block(SDIO, &f, 5);
    ASSERT_EQ(f_open(&f, "SD1:/part.gcode", FA_READ), FR_OK);
    sim::card_fault(CardSlot::SDIO, CardFault::PULL_MID_READ, block);
    FRESULT r;
    piece_of(&f, 5, &r);
    EXPECT_EQ(r, FR_DISK_ERR);
    EXPECT_FALSE(sim::card_present(CardSlot::SDIO));
    sim::card_set_present(CardSlot::SDIO, true);
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    EXPECT_EQ(f_read(&f, nullptr, 0, nullptr), FR_INVALID_OBJECT);  // opened on the card before
    EXPECT_EQ(read_file("SD1:/part.gcode"), PART);
}

// The second read of a piece comes from the file's buffer; opening the file again
// drops it, so the next read asks the card for the block again.
TEST(CardFaults, SecondCopyFromTheBufferAFreshOneAfterReopening) {
    FIL f;
    const uint64_t block = mount_and_find_block(SDIO, &f, 2);
    const uint64_t before = sim::card_stats(CardSlot::SDIO).blocks_read;
    FRESULT r;
    EXPECT_EQ(piece_of(&f, 2, &r), PART.substr(2 * 512, 512));
    EXPECT_EQ(sim::card_stats(CardSlot::SDIO).blocks_read, before);
    sim::card_fault(CardSlot::SDIO, CardFault::DIFFERING_READ, block);
    ASSERT_EQ(f_open(&f, "SD1:/part.gcode", FA_READ), FR_OK);
    const std::string again = piece_of(&f, 2, &r);
    EXPECT_EQ(sim::card_stats(CardSlot::SDIO).last_block, block);
    EXPECT_NE(again, PART.substr(2 * 512, 512));  // the card's other copy
}

}  // namespace
