// What the print job's reading costs in card reads: each 512-byte piece is read
// twice, and only the first read may reach the card, for its one data sector; the
// chain is followed from the cluster in hand, one FAT entry per cluster, from a FAT
// sector read once for all the entries it holds.
#include <gtest/gtest.h>

#include "fat_fixture.h"

namespace {

const std::string BIG = file_bytes(5u << 20, 21);

struct Count {
    unsigned fat = 0, data = 0, other = 0;
};

Count classify(const Geometry &g, const std::vector<DWORD> &sectors) {
    Count c;
    for (DWORD s : sectors) {
        const uint64_t at = uint64_t(s) * 512;
        if (at >= g.fat_offset(0) && at < g.fat_offset(1)) {
            c.fat++;
        } else if (at >= g.data_offset()) {
            c.data++;
        } else {
            c.other++;
        }
    }
    return c;
}

const char *const layouts[] = {
    "--fat 12 --cluster 2048", "--fat 16 --cluster 512",  "--fat 16 --cluster 4096",
    "--fat 32 --cluster 512",  "--fat 32 --cluster 4096", "--fat 32 --cluster 65536",
};

TEST(Cost, PrintJobReadsEachDataSectorOnce) {
    for (const char *options : layouts) {
        SCOPED_TRACE(options);
        ASSERT_EQ(mount_image(make_card({options, {}, {{"big.gcode", BIG}}})), FR_OK);
        const Geometry g = geometry(card::SD1);
        FIL f;
        ASSERT_EQ(f_open(&f, "SD1:/big.gcode", FA_READ), FR_OK);
        card::clear_reads(card::SD1);
        const unsigned pieces = unsigned(BIG.size() / 512);
        char a[512], b[512];
        unsigned fat_reads = 0;
        for (unsigned p = 0; p < pieces; p++) {
            UINT n = 0;
            const size_t before = card::reads(card::SD1).size();
            ASSERT_EQ(f_lseek(&f, p * 512), FR_OK);
            ASSERT_EQ(f_read(&f, a, 512, &n), FR_OK);
            const size_t first = card::reads(card::SD1).size();
            ASSERT_EQ(f_lseek(&f, p * 512), FR_OK);
            ASSERT_EQ(f_read(&f, b, 512, &n), FR_OK);
            ASSERT_EQ(card::reads(card::SD1).size(), first)
                << "piece " << p << " read from the card twice";
            const std::vector<DWORD> mine(card::reads(card::SD1).begin() + long(before),
                                          card::reads(card::SD1).end());
            const Count c = classify(g, mine);
            ASSERT_EQ(c.data, 1u) << "piece " << p;
            ASSERT_EQ(c.other, 0u) << "piece " << p;
            fat_reads += c.fat;
            if ((p * 512) % g.cluster_bytes() != 0) {
                ASSERT_EQ(c.fat, 0u) << "piece " << p << " inside a cluster";
            }
        }
        // One FAT sector holds 128 (FAT32), 256 (FAT16) or 341.3 (FAT12) entries;
        // a FAT12 entry may straddle two sectors.
        const double per_sector = g.fat == 32 ? 128 : g.fat == 16 ? 256 : 341.33;
        const double clusters = double(BIG.size()) / double(g.cluster_bytes());
        EXPECT_LE(fat_reads, unsigned(clusters / per_sector) + 2)
            << fat_reads << " FAT sectors read";
    }
}

TEST(Cost, SeeksNearTheClusterInHandWalkNothingFromTheStart) {
    ASSERT_EQ(mount_image(make_card({"--fat 16 --cluster 4096", {}, {{"big.gcode", BIG}}})), FR_OK);
    const Geometry g = geometry(card::SD1);
    FIL f;
    ASSERT_EQ(f_open(&f, "SD1:/big.gcode", FA_READ), FR_OK);
    char buf[512];
    UINT n;
    const DWORD cluster = DWORD(g.cluster_bytes());
    auto fat_reads_of = [&](DWORD at) {
        names_in("SD1:");  // the window holds a directory sector, not the FAT
        card::clear_reads(card::SD1);
        EXPECT_EQ(f_lseek(&f, at), FR_OK);
        EXPECT_EQ(f_read(&f, buf, sizeof buf, &n), FR_OK);
        EXPECT_TRUE(std::string(buf, n) == BIG.substr(at, n)) << at;
        return classify(g, card::reads(card::SD1)).fat;
    };
    EXPECT_GE(fat_reads_of(700 * cluster + 1024), 3u);  // a walk from the start: 700 entries
    EXPECT_EQ(fat_reads_of(700 * cluster + 3000), 0u);  // the same cluster
    EXPECT_EQ(fat_reads_of(700 * cluster), 0u);         // back within it
    EXPECT_EQ(fat_reads_of(701 * cluster + 100), 1u);   // the next one: one entry
    EXPECT_EQ(fat_reads_of(703 * cluster), 1u);         // a few on: entries from one sector
    EXPECT_EQ(fat_reads_of(1000 * cluster), 2u);        // on into the next FAT sector
}

}  // namespace
