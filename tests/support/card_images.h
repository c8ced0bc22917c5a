// Card images for the tests of the card devices: every block holds bytes that
// depend on its number, so a block read from the wrong place, or altered, shows.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

inline uint8_t numbered_byte(uint64_t block, unsigned i) {
    return static_cast<uint8_t>(block * 7 + i * 13 + (block >> 8) * 3 + (block >> 16));
}

inline std::vector<uint8_t> numbered_image(uint64_t blocks) {
    std::vector<uint8_t> image(blocks * 512);
    for (uint64_t b = 0; b < blocks; b++)
        for (unsigned i = 0; i < 512; i++) image[b * 512 + i] = numbered_byte(b, i);
    return image;
}

// True when `n` blocks at `data` are blocks `first`.. of a numbered image.
inline bool holds_numbered_blocks(const uint8_t *data, uint64_t first, uint64_t n) {
    for (uint64_t b = 0; b < n; b++)
        for (unsigned i = 0; i < 512; i++)
            if (data[b * 512 + i] != numbered_byte(first + b, i)) return false;
    return true;
}
