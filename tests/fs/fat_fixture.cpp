// Helpers of the FAT module's tests (see fat_fixture.h).
#include "fat_fixture.h"

#include <cstring>

// Works on a card's FAT structures as raw bytes, beside the module under test, which it calls only
// to mount and unmount. geometry decodes the boot sector, and set_fat and get_fat use its result
// to find table entries. short_entry and long_entries build directory entries that write_entries
// patches onto the card. Tests share this one work area, so a listener empties the slots and
// unregisters the volumes before each test.
FATFS volume;

namespace {

// Each test starts with empty slots and no volume registered, also when several run
// in one process.
struct EmptySlots : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        static const char *const drives[] = {
            "RAM:", "NAND:", "CF:", "SD1:", "SD2:", "USB1:", "USB2:", "USB3:"};
        // The index is the drive number, so the names must keep this order: "SD1:" is 3 and "SD2:"
        // is 4.
        for (BYTE d = 0; d < 8; d++) {
            card::pull(d);
            f_mount(nullptr, drives[d], 0);
        }
    }
};
// Exists for its initializer, which adds the listener before main runs; the listener list then
// owns it.
const bool registered =
    (testing::UnitTest::GetInstance()->listeners().Append(new EmptySlots), true);

uint32_t le(const std::vector<uint8_t> &b, size_t at, int n) {
    uint32_t v = 0;
    // Goes from the highest byte down: bytes 00 02 give 0x0200 = 512.
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + i];
    return v;
}

}  // namespace

FRESULT mount_image(const std::string &image) {
    card::insert(card::SD1, image);
    return f_mount(&volume, "SD1:", 1);
}

Geometry geometry(BYTE drive, uint64_t base) {
    const std::vector<uint8_t> b = card::peek(drive, base, 512);
    Geometry g;
    g.base = base;
    g.spc = b[13];
    g.reserved = le(b, 14, 2);
    g.nfats = b[16];
    g.nroot = le(b, 17, 2);
    // A 16-bit field of 0 means that the 32-bit field further on holds the value; the FAT size
    // below follows the same rule.
    g.total = le(b, 19, 2) ? le(b, 19, 2) : le(b, 32, 4);
    g.fatsz = le(b, 22, 2) ? le(b, 22, 2) : le(b, 36, 4);
    // The root directory is rounded up to whole sectors: 512 entries take 32, and the 0 entries of
    // FAT32 take none.
    g.clusters = (g.total - g.reserved - g.nfats * g.fatsz - (g.nroot * 32 + 511) / 512) / g.spc;
    // The cluster count alone decides the type: 4084 is still FAT12, 4085 is FAT16, and 65525 is
    // FAT32.
    g.fat = g.clusters < 4085 ? 12 : g.clusters < 65525 ? 16 : 32;
    g.root_cluster = g.fat == 32 ? le(b, 44, 4) : 0;
    return g;
}

void set_fat(BYTE drive, const Geometry &g, uint32_t cluster, uint32_t value) {
    for (uint32_t copy = 0; copy < g.nfats; copy++) {
        const uint64_t fat = g.fat_offset(copy);
        if (g.fat == 32) {
            card::patch(
                drive, fat + cluster * 4ull,
                {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
        } else if (g.fat == 16) {
            card::patch(drive, fat + cluster * 2ull, {uint8_t(value), uint8_t(value >> 8)});
        } else {
            // Entries are a byte and a half long: cluster 3 starts at byte 4 and uses the upper 12
            // bits of the word there.
            const uint64_t at = fat + cluster + cluster / 2;
            std::vector<uint8_t> w = card::peek(drive, at, 2);
            uint16_t word = uint16_t(w[0] | w[1] << 8);
            // Keeps the neighbour's four bits: with word 0x1234 and value 0xABC, an odd cluster
            // gives 0xABC4 and an even one 0x1ABC.
            word = cluster & 1 ? uint16_t((word & 0x000F) | value << 4)
                               : uint16_t((word & 0xF000) | (value & 0x0FFF));
            card::patch(drive, at, {uint8_t(word), uint8_t(word >> 8)});
        }
    }
}

uint32_t get_fat(BYTE drive, const Geometry &g, uint32_t cluster) {
    if (g.fat == 32)
        return le(card::peek(drive, g.fat_offset() + cluster * 4ull, 4), 0, 4) & 0x0FFFFFFF;
    if (g.fat == 16) return le(card::peek(drive, g.fat_offset() + cluster * 2ull, 2), 0, 2);
    const uint32_t word = le(card::peek(drive, g.fat_offset() + cluster + cluster / 2, 2), 0, 2);
    return cluster & 1 ? word >> 4 : word & 0x0FFF;
}

Entry short_entry(const char name11[12], uint8_t attr, uint32_t cluster, uint32_t size,
                  uint8_t case_flags) {
    Entry e(32, 0);
    // Copies exactly 11 bytes, so the name must be padded with blanks and have no dot.
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    e[12] = case_flags;
    e[20] = uint8_t(cluster >> 16);
    e[21] = uint8_t(cluster >> 24);
    e[26] = uint8_t(cluster);
    e[27] = uint8_t(cluster >> 8);
    for (int i = 0; i < 4; i++) e[28 + i] = uint8_t(size >> (8 * i));
    return e;
}

uint8_t short_name_checksum(const char name11[12]) {
    uint8_t sum = 0;
    // Rotates the sum right by one bit and adds the next byte, modulo 256: 0x41 followed by 0x42
    // gives 0x80 + 0x20 + 0x42 = 0xE2.
    for (int i = 0; i < 11; i++)
        sum = uint8_t(((sum & 1) ? 0x80 : 0) + (sum >> 1) + uint8_t(name11[i]));
    return sum;
}

std::vector<Entry> long_entries(const std::u16string &name, const char name11[12]) {
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const size_t members = (name.size() + 12) / 13;
    std::vector<Entry> out;
    for (size_t m = members; m >= 1; m--) {
        Entry e(32, 0);
        e[0] = uint8_t(m | (m == members ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = short_name_checksum(name11);
        for (int k = 0; k < 13; k++) {
            const size_t pos = (m - 1) * 13 + k;
            // One NUL follows the name and 0xFFFF fills the rest; a length that is a multiple of
            // 13 gets neither.
            const uint16_t u = pos < name.size() ? name[pos] : pos == name.size() ? 0 : 0xFFFF;
            e[offsets[k]] = uint8_t(u);
            e[offsets[k] + 1] = uint8_t(u >> 8);
        }
        out.push_back(e);
    }
    return out;
}

void write_entries(BYTE drive, uint64_t dir, const std::vector<Entry> &entries) {
    // Writes one unbroken run of bytes and adds no end marker, so the entries must fit in the
    // directory's contiguous space.
    for (size_t i = 0; i < entries.size(); i++) card::patch(drive, dir + 32 * i, entries[i]);
}
