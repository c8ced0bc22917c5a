// Helpers of the FAT module's tests over card_disk: the layout of a test image
// (worked out here from its boot sector, independently of the module) and raw
// directory entries for hand-made damage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "card_disk.h"
#include "cards.h"
#include "fat_calls.h"
#include "ff.h"

extern FATFS volume;  // the one FATFS of a test

// Puts an image in the SD1 slot and mounts it: the mount's result.
FRESULT mount_image(const std::string &image);

// Layout of a FAT volume, from its boot sector.
struct Geometry {
    uint64_t base = 0;  // byte offset of the volume on the card
    int fat = 0;        // 12, 16 or 32
    uint32_t spc = 0, reserved = 0, nfats = 0, fatsz = 0, nroot = 0, total = 0, root_cluster = 0;
    uint32_t clusters = 0;
    uint64_t fat_offset(uint32_t copy = 0) const {
        return base + (reserved + copy * fatsz) * 512ull;
    }
    uint64_t root_offset() const { return base + (reserved + nfats * fatsz) * 512ull; }
    uint64_t data_offset() const { return root_offset() + (nroot * 32 + 511) / 512 * 512ull; }
    uint64_t cluster_bytes() const { return spc * 512ull; }
    uint64_t cluster_offset(uint32_t c) const { return data_offset() + (c - 2) * cluster_bytes(); }
    // The first byte of the root directory: the fixed region, or the root cluster.
    uint64_t root_dir() const { return fat == 32 ? cluster_offset(root_cluster) : root_offset(); }
};
Geometry geometry(BYTE drive, uint64_t base = 0);

// Writes a FAT entry into every copy of the FAT.
void set_fat(BYTE drive, const Geometry &g, uint32_t cluster, uint32_t value);
uint32_t get_fat(BYTE drive, const Geometry &g, uint32_t cluster);

using Entry = std::vector<uint8_t>;  // 32 bytes
Entry short_entry(const char name11[12], uint8_t attr, uint32_t cluster = 0, uint32_t size = 0,
                  uint8_t case_flags = 0);
// The long-name members of a name for a short name, in the order they lie on disk.
std::vector<Entry> long_entries(const std::u16string &name, const char name11[12]);
uint8_t short_name_checksum(const char name11[12]);
// Writes entries one after another from the start of a directory at byte offset `dir`.
void write_entries(BYTE drive, uint64_t dir, const std::vector<Entry> &entries);
