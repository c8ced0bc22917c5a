// The disk seam of the FAT module's tests: drives 3 ("SD1") and 4 ("SD2") read
// 512-byte sectors of a card image file, through an overlay of patched bytes. Every
// read is logged, and a card can refuse to start or fail at any sector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diskio.h"

namespace card {

constexpr BYTE SD1 = 3;
constexpr BYTE SD2 = 4;
constexpr uint32_t SECTOR = 512;

void insert(BYTE drive, const std::string &image);
void insert_bytes(BYTE drive, std::vector<uint8_t> image);
void pull(BYTE drive);
// Changes bytes of the card as its sectors read from now on.
void patch(BYTE drive, uint64_t offset, const std::vector<uint8_t> &bytes);
void fail_sector(BYTE drive, DWORD sector);
void fail_initialize(BYTE drive);
// Sectors read through disk_read, in order, since the card went in or the last clear.
const std::vector<DWORD> &reads(BYTE drive);
void clear_reads(BYTE drive);
// The card's bytes at an offset, as disk_read would give them.
std::vector<uint8_t> peek(BYTE drive, uint64_t offset, size_t n);

}  // namespace card
