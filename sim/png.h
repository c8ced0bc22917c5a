// A PNG writer for the simulator's pictures: 8-bit RGB, the image data in
// stored (uncompressed) deflate blocks, with the CRC-32 of each chunk and the
// Adler-32 of the data. Small pictures only (the whole file is built in memory).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace png {

// The file's bytes for `width` x `height` pixels, `rgb` holding 3 bytes per pixel,
// rows top to bottom.
std::vector<uint8_t> encode(unsigned width, unsigned height, const std::vector<uint8_t> &rgb);
bool write(const std::string &path, unsigned width, unsigned height,
           const std::vector<uint8_t> &rgb);

uint32_t crc32(const uint8_t *data, size_t n, uint32_t crc = 0);
uint32_t adler32(const uint8_t *data, size_t n);

}  // namespace png
