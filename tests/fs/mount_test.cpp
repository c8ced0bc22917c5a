// Mounting: every kind of card a printer owner may bring (FAT12/16/32, with and
// without a partition table, clusters from 512 bytes to 64 KB), the volume strings,
// cards that are missing or fail, and boot sectors and partition tables that lie.
#include <gtest/gtest.h>

#include "fat_fixture.h"

namespace {

// Inserts card images, some of them patched by hand, and checks what f_mount returns and whether
// files can be read afterwards. Tables hold the cases and small_card gives the images the same
// content, so PART serves as the expected bytes throughout. Where a card is damaged, the order is
// insert, patch, then mount, because inserting again restores the image and mounting reads the
// sectors under test. The later cases also cover objects that were open when the volume was
// mounted again.
const std::string PART = file_bytes(3000, 7);

// Only the format varies between cards. The root file of 3000 bytes takes six clusters of 512
// bytes but a single one of 4096, and the second file makes a lookup pass through a directory.
CardRecipe small_card(const std::string &options) {
    return {options, {"sub"}, {{"part.gcode", PART}, {"sub/inner.gco", "G28\n"}}};
}

struct Kind {
    const char *options;
    BYTE fs_type;
};

const Kind kinds[] = {
    {"--fat 12", FS_FAT12},
    {"--fat 16", FS_FAT16},
    {"--fat 32", FS_FAT32},
    {"--fat 12 --partition", FS_FAT12},
    {"--fat 16 --partition", FS_FAT16},
    {"--fat 32 --partition", FS_FAT32},
    {"--fat 12 --cluster 512", FS_FAT12},
    {"--fat 12 --cluster 65536", FS_FAT12},
    {"--fat 16 --cluster 512", FS_FAT16},
    {"--fat 16 --cluster 32768", FS_FAT16},
    {"--fat 32 --cluster 512", FS_FAT32},
    {"--fat 32 --cluster 4096 --partition", FS_FAT32},
};

// The type is checked as well as the content, since a wrong FAT width might still read a short
// file by luck.
TEST(Mount, ReadsEveryKindOfCard) {
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.options);
        const std::string image = make_card(small_card(k.options));
        // An empty image name ends the test here, before the mount could fail for a misleading
        // reason.
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(mount_image(image), FR_OK);
        EXPECT_EQ(volume.fs_type, k.fs_type);
        EXPECT_EQ(names_in("SD1:"), (std::vector<std::string>{"sub", "part.gcode"}));
        EXPECT_EQ(read_file("SD1:/part.gcode"), PART);
        EXPECT_EQ(read_file("SD1:/sub/inner.gco"), "G28\n");
    }
}

struct VolumeCase {
    const char *path;
    FRESULT result;
};

// The card sits in drive 3 ("SD1") and drive 4 ("SD2"); the other drives are empty.
const VolumeCase volume_strings[] = {
    {"SD1:", FR_OK},
    {"sd1:", FR_OK},
    {"SD1:/", FR_OK},
    {"SD2:", FR_OK},
    {"Sd2:/sub", FR_OK},
    {"RAM:", FR_NOT_READY},
    {"NAND:", FR_NOT_READY},
    {"CF:", FR_NOT_READY},
    {"USB1:", FR_NOT_READY},
    {"USB3:", FR_NOT_READY},
    {"SD3:", FR_INVALID_DRIVE},
    {"USB4:", FR_INVALID_DRIVE},
    {"SD:", FR_INVALID_DRIVE},
    {"SD12:", FR_INVALID_DRIVE},
    {"SD1", FR_INVALID_DRIVE},
    {"", FR_INVALID_DRIVE},
    {":", FR_INVALID_DRIVE},
    {"/SD1:", FR_INVALID_DRIVE},
    {"part.gcode", FR_INVALID_DRIVE},
};

// The two errors keep two cases apart: FR_NOT_READY means that the string names a drive whose slot
// is empty, FR_INVALID_DRIVE that it names no drive at all. Case is ignored and so is whatever
// follows the colon, but the colon itself is required: "SD1" is refused while "Sd2:/sub" mounts.
TEST(Mount, VolumeStringsNameTheEightDrives) {
    const std::string image = make_card(small_card("--fat 16"));
    card::insert(card::SD1, image);
    card::insert(card::SD2, image);
    for (const VolumeCase &c : volume_strings) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(f_mount(&volume, c.path, 1), c.result);
    }
    EXPECT_EQ(f_mount(&volume, nullptr, 1), FR_INVALID_DRIVE);
}

// Expects that no FATFS is registered for SD1 when it starts. The card is present, so the error
// can only come from the missing registration.
TEST(Mount, NothingRegisteredForTheDrive) {
    card::insert(card::SD1, make_card(small_card("--fat 16")));
    DIR d;
    FIL f;
    EXPECT_EQ(f_opendir(&d, "SD1:"), FR_NOT_ENABLED);
    EXPECT_EQ(f_open(&f, "SD1:/part.gcode", FA_READ), FR_NOT_ENABLED);
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    EXPECT_EQ(f_mount(nullptr, "SD1:", 1), FR_OK);  // unregisters
    EXPECT_EQ(f_opendir(&d, "SD1:"), FR_NOT_ENABLED);
}

TEST(Mount, LaterMountReadsNothingUntilFirstUse) {
    card::insert(card::SD1, make_card(small_card("--fat 12")));
    // Option 0 only registers the FATFS; the listing below triggers the real mount.
    ASSERT_EQ(f_mount(&volume, "SD1:", 0), FR_OK);
    EXPECT_TRUE(card::reads(card::SD1).empty());
    EXPECT_EQ(names_in("SD1:"), (std::vector<std::string>{"sub", "part.gcode"}));
}

// Takes the failures one by one: no card, a card that does not initialize, and a card whose sector
// 0 cannot be read. Inserting the image again clears the previous fault, which is why it comes
// before each new step.
TEST(Mount, MissingOrFailingCard) {
    EXPECT_EQ(f_mount(&volume, "SD1:", 1), FR_NOT_READY);  // empty slot
    const std::string image = make_card(small_card("--fat 16"));
    card::insert(card::SD1, image);
    card::fail_initialize(card::SD1);
    EXPECT_EQ(f_mount(&volume, "SD1:", 1), FR_NOT_READY);
    card::insert(card::SD1, image);
    card::fail_sector(card::SD1, 0);
    EXPECT_EQ(f_mount(&volume, "SD1:", 1), FR_DISK_ERR);
    card::insert(card::SD1, image);
    EXPECT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    card::pull(card::SD1);
    DIR d;
    // The volume was mounted a moment ago, so this call has to ask the card again instead of
    // relying on what is in memory.
    EXPECT_EQ(f_opendir(&d, "SD1:"), FR_NOT_READY);
}

TEST(Mount, AnotherMountInvalidatesWhatWasOpen) {
    const std::string image = make_card(small_card("--fat 32"));
    ASSERT_EQ(mount_image(image), FR_OK);
    FIL f;
    DIR d;
    ASSERT_EQ(f_open(&f, "SD1:/part.gcode", FA_READ), FR_OK);
    ASSERT_EQ(f_opendir(&d, "SD1:/sub"), FR_OK);
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    char buf[16];
    // The odd start value shows that the failed read really sets the count to 0.
    UINT got = 99;
    FILINFO fno = {};
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_INVALID_OBJECT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f_lseek(&f, 10), FR_INVALID_OBJECT);
    EXPECT_EQ(f_readdir(&d, &fno), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    EXPECT_EQ(f.fs, nullptr);  // closed all the same
    EXPECT_EQ(f_closedir(&d), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);

    // A second FATFS registered for the drive puts the first out of use.
    static FATFS other;
    ASSERT_EQ(f_open(&f, "SD1:/part.gcode", FA_READ), FR_OK);
    // The second FATFS stays registered after the test returns, so it is static and not on the
    // stack.
    ASSERT_EQ(f_mount(&other, "SD1:", 1), FR_OK);
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_INVALID_OBJECT);
    EXPECT_EQ(read_file("SD1:/part.gcode"), PART);
}

// One edit of a boot sector. The offset counts from the start of the volume, and expect_unreadable
// adds the volume's place on the card.
struct Damage {
    const char *what;
    unsigned at;  // byte of the boot sector
    std::vector<uint8_t> bytes;
};

// Each breaks the boot sector of a FAT16 volume (512 root entries, 4 sectors per
// cluster, 2 FATs) so that it can no longer be read as one.
const Damage fat16_damage[] = {
    {"no signature", 510, {0x00, 0x00}},
    {"no jump instruction", 0, {0x00}},
    {"sectors of 1024 bytes", 11, {0x00, 0x04}},
    {"sectors of 0 bytes", 11, {0x00, 0x00}},
    {"zero sectors per cluster", 13, {0}},
    {"three sectors per cluster", 13, {3}},
    {"no reserved sector", 14, {0, 0}},
    {"no FAT", 16, {0}},
    {"FAT of zero sectors", 22, {0, 0}},
    {"no sectors at all", 19, {0, 0}},
    {"FAT larger than the volume", 22, {0xFF, 0xFF}},
    {"FAT too small for the clusters", 22, {1, 0}},
    {"no root directory", 17, {0, 0}},
};

// The same for a FAT32 volume.
const Damage fat32_damage[] = {
    {"root cluster 0", 44, {0, 0, 0, 0}},
    {"root cluster 1", 44, {1, 0, 0, 0}},
    {"root cluster beyond the volume", 44, {0xFF, 0xFF, 0xFF, 0x0F}},
    {"version 1", 42, {1, 0}},
    {"active FAT beyond the FATs", 40, {0x83, 0}},
    {"root entries on FAT32", 17, {0x00, 0x02}},
    {"FAT32 size of 0", 36, {0, 0, 0, 0}},
    {"FAT32 size beyond the volume", 36, {0xFF, 0xFF, 0xFF, 0x7F}},
    {"total sectors beyond 32 bits from the partition start", 32, {0xFF, 0xFF, 0xFF, 0xFF}},
};

// Inserting the image first undoes the previous case's patch, so the damages never add up. The
// FATFS stays registered after the failed mount, so later opens may try to mount again; they must
// fail too, with whichever error.
void expect_unreadable(const std::string &image, uint64_t base, const Damage &d) {
    SCOPED_TRACE(d.what);
    card::insert(card::SD1, image);
    card::patch(card::SD1, base + d.at, d.bytes);
    EXPECT_EQ(f_mount(&volume, "SD1:", 1), FR_NO_FILESYSTEM);
    DIR dir;
    FIL f;
    EXPECT_NE(f_opendir(&dir, "SD1:"), FR_OK);
    EXPECT_NE(f_open(&f, "SD1:/part.gcode", FA_READ), FR_OK);
}

TEST(Mount, BootSectorsThatLieAreRefused) {
    const std::string fat16 = make_card(small_card("--fat 16 --cluster 2048"));
    for (const Damage &d : fat16_damage) expect_unreadable(fat16, 0, d);
    // The FAT32 card is partitioned because one case needs a volume that does not begin at sector
    // 0: 2048 + 0xFFFFFFFF sectors wraps round to 2047 in 32 bits, which a careless range check
    // would accept.
    const std::string fat32 = make_card(small_card("--fat 32 --partition"));
    for (const Damage &d : fat32_damage) expect_unreadable(fat32, 2048 * 512, d);
}

TEST(Mount, ActiveFatOfAnUnmirroredFat32) {
    const std::string image = make_card(small_card("--fat 32"));
    card::insert(card::SD1, image);
    // The layout has to be taken here, while the boot sector is still intact.
    const Geometry g = geometry(card::SD1);
    // FAT 1 becomes the live one; FAT 0 is wiped, so reading works only through FAT 1.
    card::patch(card::SD1, 40, {0x81, 0x00});
    card::patch(card::SD1, g.fat_offset(0), std::vector<uint8_t>(512, 0));
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    EXPECT_EQ(read_file("SD1:/part.gcode"), PART);
}

// The table has four entries of 16 bytes, from 446 up to the signature at 510.
constexpr uint64_t MBR_ENTRY0 = 446;

// Fills in only the type at byte 4, the first sector at byte 8 and the sector count at byte 12,
// both little-endian: 2048 becomes 00 08 00 00. The cylinder, head and sector fields stay zero.
std::vector<uint8_t> partition_entry(uint8_t type, uint32_t start, uint32_t sectors) {
    return {0x00,
            0,
            0,
            0,
            type,
            0,
            0,
            0,
            uint8_t(start),
            uint8_t(start >> 8),
            uint8_t(start >> 16),
            uint8_t(start >> 24),
            uint8_t(sectors),
            uint8_t(sectors >> 8),
            uint8_t(sectors >> 16),
            uint8_t(sectors >> 24)};
}

// The entries fill the table from its first slot on; slots not given stay empty.
struct TableCase {
    const char *what;
    std::vector<std::vector<uint8_t>> entries;  // entries 1.. of the table
    FRESULT result;
};

// The volume of the image lies at sector 2048; the card has fewer than 2^24 sectors.
const TableCase tables[] = {
    {"first entry", {partition_entry(0x0E, 2048, 20000)}, FR_OK},
    {"second entry after an empty one",
     {partition_entry(0, 0, 0), partition_entry(0x06, 2048, 1)},
     FR_OK},
    {"type byte of another file system", {partition_entry(0x83, 2048, 1)}, FR_OK},
    {"extended partition skipped", {partition_entry(0x05, 2048, 1)}, FR_NO_FILESYSTEM},
    {"start beyond the card, then the volume",
     {partition_entry(0x0C, 0x00FFFFFF, 1), partition_entry(0x0C, 2048, 1)},
     FR_OK},
    {"start beyond the card only", {partition_entry(0x0C, 0x00FFFFFF, 1)}, FR_DISK_ERR},
    {"start on something else", {partition_entry(0x0C, 2047, 1)}, FR_NO_FILESYSTEM},
    {"start at sector 0", {partition_entry(0x0C, 0, 1)}, FR_NO_FILESYSTEM},
    {"no entry", {}, FR_NO_FILESYSTEM},
};

// Several mountable cases state a length of one sector, so a mount must not depend on the count in
// the table. An entry whose start cannot be read must not end the search either: alone it gives
// FR_DISK_ERR, but with a good entry after it the mount succeeds.
TEST(Mount, PartitionTables) {
    const std::string image = make_card(small_card("--fat 16 --partition"));
    for (const TableCase &t : tables) {
        SCOPED_TRACE(t.what);
        card::insert(card::SD1, image);
        // Clears all 64 bytes of the table and leaves the signature after it, so the sector still
        // counts as a partition table.
        card::patch(card::SD1, MBR_ENTRY0, std::vector<uint8_t>(64, 0));
        for (size_t i = 0; i < t.entries.size(); i++)
            card::patch(card::SD1, MBR_ENTRY0 + 16 * i, t.entries[i]);
        EXPECT_EQ(f_mount(&volume, "SD1:", 1), t.result);
        if (t.result == FR_OK) {
            // Reading a file proves that the partition's start is added to the sector numbers
            // after the mount as well.
            EXPECT_EQ(read_file("SD1:/part.gcode"), PART);
        }
    }
}

}  // namespace
