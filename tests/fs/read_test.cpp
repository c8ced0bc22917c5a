// Reading files: the print job's pattern (512-byte pieces at explicit offsets, each
// read twice), random seeks against the file's bytes, the end of a file, and chains
// that cannot carry their file, found at the open or, when the card changes after
// it, at the read.
#include <gtest/gtest.h>

#include <random>

#include "fat_fixture.h"

namespace {

// Reads files through f_lseek and f_read and compares the bytes, counts and file pointer with the
// content the card was made from. The first tests run on intact cards of several layouts. The
// later ones edit the FAT or a directory entry through victim_card and its helpers: damage done
// before the open must be refused there, damage done after it must stop the read at the last good
// byte. Each of those tests inserts a fresh card, so no damage carries over.
const std::string BIG = file_bytes((5u << 20) + 123, 11);

struct Layout {
    const char *options;
};

const char *const layouts[] = {
    "--fat 12",
    "--fat 16 --cluster 512",
    "--fat 16 --cluster 65536",
    "--fat 32 --cluster 512",
    "--fat 32 --cluster 4096 --partition",
};

// BIG has 5243003 bytes, that is 10240 full pieces and a last one of 123. Going back to the same
// offset must give the same bytes, also where a piece begins a new cluster and the file has
// already moved past it.
TEST(Reading, PiecesAtExplicitOffsetsEachReadTwice) {
    for (const char *options : layouts) {
        SCOPED_TRACE(options);
        ASSERT_EQ(mount_image(make_card({options, {}, {{"big.gcode", BIG}}})), FR_OK);
        FIL f;
        ASSERT_EQ(f_open(&f, "SD1:/big.gcode", FA_READ), FR_OK);
        DWORD at = 0;
        char first[512], second[512];
        for (;;) {
            UINT n1 = 0, n2 = 0;
            ASSERT_EQ(f_lseek(&f, at), FR_OK);
            ASSERT_EQ(f_read(&f, first, 512, &n1), FR_OK);
            // Saved before the second seek moves the pointer back; it becomes the next offset.
            const DWORD after = f.fptr;
            ASSERT_EQ(f_lseek(&f, at), FR_OK);
            ASSERT_EQ(f_read(&f, second, 512, &n2), FR_OK);
            ASSERT_EQ(n1, std::min<size_t>(512, BIG.size() - at));
            ASSERT_EQ(n2, n1);
            ASSERT_EQ(after, at + n1);
            ASSERT_EQ(std::string(first, n1), BIG.substr(at, n1)) << "at " << at;
            ASSERT_EQ(std::string(second, n2), BIG.substr(at, n2)) << "at " << at;
            if (n1 < 512) break;
            at = after;
        }
        // The loop ends before the offset advances, so it still marks the start of the 123-byte
        // tail.
        EXPECT_EQ(at + 123, BIG.size());
    }
}

TEST(Reading, RandomSeeksMatchTheFile) {
    const std::string bytes = file_bytes(300000, 12);
    for (const char *options : layouts) {
        SCOPED_TRACE(options);
        ASSERT_EQ(mount_image(make_card({options, {"d"}, {{"d/file.bin", bytes}}})), FR_OK);
        FIL f;
        ASSERT_EQ(f_open(&f, "SD1:/d/file.bin", FA_READ), FR_OK);
        // The fixed seed repeats the same seeks in each run, so a failure can be reproduced.
        std::mt19937 rng(5);
        std::vector<char> buf(5000);
        for (int i = 0; i < 3000; i++) {
            // Some targets lie up to 1999 bytes past the end. A seek there stops at the file's
            // size: 301000 becomes 300000, and the read that follows returns 0 bytes without an
            // error.
            const DWORD to = DWORD(rng() % (bytes.size() + 2000));
            const UINT want = UINT(rng() % buf.size());
            ASSERT_EQ(f_lseek(&f, to), FR_OK);
            const DWORD at = std::min<DWORD>(to, DWORD(bytes.size()));
            ASSERT_EQ(f.fptr, at);
            UINT got = 0;
            ASSERT_EQ(f_read(&f, buf.data(), want, &got), FR_OK);
            ASSERT_EQ(got, std::min<size_t>(want, bytes.size() - at));
            ASSERT_EQ(f.fptr, at + got);
            ASSERT_EQ(std::string(buf.data(), got), bytes.substr(at, got)) << "at " << at;
        }
    }
}

TEST(Reading, EmptyFileAndTheEnd) {
    ASSERT_EQ(mount_image(make_card({"--fat 12", {}, {{"empty.gcode", ""}, {"one.gcode", "1"}}})),
              FR_OK);
    FIL f;
    char c = 'x';
    UINT got = 9;
    ASSERT_EQ(f_open(&f, "SD1:/empty.gcode", FA_READ), FR_OK);
    EXPECT_EQ(f.fsize, 0u);
    EXPECT_EQ(f_read(&f, &c, 1, &got), FR_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(f_open(&f, "SD1:/one.gcode", FA_READ), FR_OK);
    // Far past the end of a one-byte file, so the pointer stops at 1.
    EXPECT_EQ(f_lseek(&f, 4000000000u), FR_OK);
    EXPECT_EQ(f.fptr, 1u);
    EXPECT_EQ(f_read(&f, &c, 1, &got), FR_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f_lseek(&f, 0), FR_OK);
    EXPECT_EQ(f_read(&f, &c, 1, &got), FR_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(c, '1');
    EXPECT_EQ(f_read(&f, nullptr, 1, &got), FR_INVALID_PARAMETER);
    // With nothing to read, even a null count pointer is accepted.
    EXPECT_EQ(f_read(&f, &c, 0, nullptr), FR_OK);
    EXPECT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(f_read(&f, &c, 1, &got), FR_INVALID_OBJECT);
}

// A FAT16 card of 512-byte clusters holding VICTIM.GCO (5 clusters, the first at
// `first`) and its chain.
struct Victim {
    Geometry g;
    uint32_t first;
    // The file is alone on the card, so this is the first entry of the root directory.
    uint64_t entry;  // byte offset of its directory entry
};

// These 2148 bytes fill four clusters of 512 and 100 bytes of a fifth.
const std::string VICTIM = file_bytes(4 * 512 + 100, 13);

// Leaves the card inserted but not mounted, so that a test can do its damage first. The first
// cluster's number is put together from the low half at byte 26 of the entry and the high half at
// byte 20. The loop checks that the five clusters lie in a row, because the tests address them as
// first + i.
Victim victim_card(const char *options = "--fat 16 --cluster 512") {
    card::insert(card::SD1, make_card({options, {}, {{"VICTIM.GCO", VICTIM}}}));
    Victim v;
    v.g = geometry(card::SD1);
    v.entry = v.g.root_dir();
    const std::vector<uint8_t> e = card::peek(card::SD1, v.entry, 32);
    v.first = uint32_t(e[26] | e[27] << 8 | e[20] << 16 | e[21] << 24);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(get_fat(card::SD1, v.g, v.first + i), v.first + i + 1);
    return v;
}

// Writes a little-endian value into the entry; offset 28 is the file size.
void set_entry_u32(const Victim &v, unsigned at, uint32_t value) {
    card::patch(card::SD1, v.entry + at,
                {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

void set_entry_cluster(const Victim &v, uint32_t cluster) {
    card::patch(card::SD1, v.entry + 26, {uint8_t(cluster), uint8_t(cluster >> 8)});
    card::patch(card::SD1, v.entry + 20, {uint8_t(cluster >> 16), uint8_t(cluster >> 24)});
}

// A named way to damage the card. The function runs between victim_card and the mount.
struct ChainFault {
    const char *what;
    void (*damage)(const Victim &);
};

// Each case leaves the chain unable to carry the file. The larger size shows the margin: five
// clusters hold 2560 bytes, so 2561 needs a sixth that is not there. A loop counts as a fault even
// when it starts at the last cluster the file needs.
const ChainFault chain_faults[] = {
    {"link to a free cluster", [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 1, 0); }},
    {"link to cluster 1", [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 1, 1); }},
    {"link to a bad cluster",
     [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 2, 0xFFF7); }},
    {"link to a reserved value",
     [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 2, 0xFFF0); }},
    {"link past the last cluster",
     [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 3, v.g.clusters + 2); }},
    {"chain ends early", [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 2, 0xFFFF); }},
    {"loop back to the first cluster",
     [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 4, v.first); }},
    {"loop onto itself",
     [](const Victim &v) { set_fat(card::SD1, v.g, v.first + 2, v.first + 2); }},
    {"loop through the rest of the volume",
     [](const Victim &v) {
         // Cluster numbers start at 2, so the last one is clusters + 1. The chain runs through all
         // the clusters up to it and then returns to the file's second cluster, which makes a very
         // long loop that never passes the first cluster again.
         for (uint32_t c = v.first + 4; c < v.g.clusters + 1; c++)
             set_fat(card::SD1, v.g, c, c + 1);
         set_fat(card::SD1, v.g, v.g.clusters + 1, v.first + 1);
     }},
    {"first cluster 0 with bytes in the file", [](const Victim &v) { set_entry_cluster(v, 0); }},
    {"first cluster past the volume", [](const Victim &v) { set_entry_cluster(v, 0xFFF0); }},
    {"size beyond the chain", [](const Victim &v) { set_entry_u32(v, 28, 5 * 512 + 1); }},
    {"size of 4 GB", [](const Victim &v) { set_entry_u32(v, 28, 0xFFFFFFFF); }},
};

TEST(Reading, BrokenChainsAreRefusedAtTheOpen) {
    for (const ChainFault &fault : chain_faults) {
        SCOPED_TRACE(fault.what);
        const Victim v = victim_card();
        fault.damage(v);
        ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
        FIL f;
        EXPECT_EQ(f_open(&f, "SD1:/VICTIM.GCO", FA_READ), FR_INT_ERR);
        EXPECT_EQ(f.fs, nullptr);
    }
}

// A sixth cluster that the file does not need is harmless, unlike a loop: the size decides how
// much is read.
TEST(Reading, ChainLongerThanTheFileReads) {
    const Victim v = victim_card();
    set_fat(card::SD1, v.g, v.first + 4, v.first + 5);
    set_fat(card::SD1, v.g, v.first + 5, 0xFFFF);
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    EXPECT_EQ(read_file("SD1:/VICTIM.GCO"), VICTIM);
}

TEST(Reading, ChainBrokenAfterTheOpenStopsTheRead) {
    for (const char *options :
         {"--fat 12 --cluster 512", "--fat 16 --cluster 512", "--fat 32 --cluster 512"}) {
        SCOPED_TRACE(options);
        const Victim v = victim_card(options);
        ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
        FIL f;
        ASSERT_EQ(f_open(&f, "SD1:/VICTIM.GCO", FA_READ), FR_OK);
        // The mark of a bad cluster in each FAT width.
        const uint32_t bad = v.g.fat == 12 ? 0xFF7 : v.g.fat == 16 ? 0xFFF7 : 0x0FFFFFF7;
        set_fat(card::SD1, v.g, v.first + 2, bad);
        names_in("SD1:");  // the FAT sector the open left in the window gives way
        char buf[4096];
        UINT got = 0;
        EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_INT_ERR);
        // The broken link belongs to the third cluster. That cluster's own data can still be read,
        // and only the step to the fourth fails, so 1536 bytes arrive.
        EXPECT_EQ(got, 3 * 512u);
        EXPECT_EQ(f.fptr, 3 * 512u);
        EXPECT_TRUE(std::string(buf, got) == VICTIM.substr(0, got));
    }
}

TEST(Reading, CardErrorStopsTheRead) {
    const Victim v = victim_card();
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "SD1:/VICTIM.GCO", FA_READ), FR_OK);
    // The first sector of the third cluster, so the two clusters before it, 1024 bytes, are
    // delivered before the error.
    card::fail_sector(card::SD1, DWORD(v.g.cluster_offset(v.first + 2) / 512));
    char buf[4096];
    UINT got = 0;
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_DISK_ERR);
    EXPECT_EQ(got, 1024u);
    EXPECT_EQ(f.fptr, 1024u);
    // Offset 1600 lies in the fourth cluster, which begins at 1536. One failed read must not make
    // the file unusable, so the remaining 548 bytes still come.
    EXPECT_EQ(f_lseek(&f, 1600), FR_OK);  // past the sector that fails
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_OK);
    EXPECT_TRUE(std::string(buf, got) == VICTIM.substr(1600));
    card::pull(card::SD1);
    // The pointer already stands at the end of the file, so the missing card is reported even when
    // no bytes are left to read.
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_NOT_READY);
}

// Each name needs one long-name entry and one short entry. With the two dot entries that makes 82
// entries, or six clusters at 16 entries each.
TEST(Reading, BrokenDirectoryChains) {
    // sub/ holds 40 files, so its chain has several clusters of 512 bytes.
    CardRecipe recipe{"", {"sub"}, {}};
    for (int i = 0; i < 40; i++)
        recipe.files.push_back({"sub/file_" + std::to_string(i) + ".gcode", "x"});
    for (const char *options : {"--fat 16 --cluster 512", "--fat 32 --cluster 512"}) {
        for (int fault = 0; fault < 3; fault++) {
            SCOPED_TRACE(std::string(options) + " fault " + std::to_string(fault));
            recipe.options = options;
            card::insert(card::SD1, make_card(recipe));
            const Geometry g = geometry(card::SD1);
            const std::vector<uint8_t> e = card::peek(card::SD1, g.root_dir(), 32);
            std::vector<uint32_t> chain = {
                uint32_t(e[26] | e[27] << 8 | e[20] << 16 | e[21] << 24)};
            // Stops at the end mark, which lies above the last cluster number, or after ten
            // clusters, so a bad chain cannot keep it running.
            while (chain.size() < 10 && get_fat(card::SD1, g, chain.back()) < g.clusters + 2) {
                chain.push_back(get_fat(card::SD1, g, chain.back()));
            }
            // The faults below index the chain up to its third cluster and need more entries
            // behind the break.
            ASSERT_GE(chain.size(), 4u);
            if (fault == 0) set_fat(card::SD1, g, chain[2], chain[0]);        // loops
            if (fault == 1) set_fat(card::SD1, g, chain[1], g.clusters + 2);  // leaves the volume
            if (fault == 2) set_fat(card::SD1, g, chain[1], 0);  // runs into free space
            ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
            FRESULT r;
            list_dir("SD1:/sub", &r);
            EXPECT_EQ(r, FR_INT_ERR);
            FIL f;
            // The file exists but lies behind the break, so the answer must be the damage and not
            // FR_NO_FILE.
            EXPECT_EQ(f_open(&f, "SD1:/sub/file_39.gcode", FA_READ), FR_INT_ERR);
            EXPECT_EQ(read_file("SD1:/sub/file_0.gcode"), "x");  // found before the break
        }
    }
}

// The root's only cluster links to itself. The one file takes just a few of its 16 entries, so the
// error has to come from following the chain and not from reading entries over and over.
TEST(Reading, LoopingRootOfFat32) {
    card::insert(card::SD1, make_card({"--fat 32 --cluster 512", {}, {{"a.gcode", "1"}}}));
    const Geometry g = geometry(card::SD1);
    set_fat(card::SD1, g, g.root_cluster, g.root_cluster);
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    FRESULT r;
    list_dir("SD1:", &r);
    EXPECT_EQ(r, FR_INT_ERR);
}

}  // namespace
