// PNG file assembly: signature, IHDR, one IDAT holding a zlib stream of stored
// blocks, IEND.
#include "png.h"

#include <stdio.h>

namespace png {
namespace {

// Builds a complete PNG in memory, then writes it to disk in one go. The write function checks
// that the pixel count matches the size and calls encode, which puts a filter byte before each
// row, wraps the rows in a zlib stream and appends three chunks to the signature. The checksums
// are plain functions; the only shared data is a constant CRC table.
constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A stored block gives its length in 16 bits, so longer data must be split.
constexpr size_t STORED_BLOCK_MAX = 65535;
constexpr uint32_t ADLER_MOD = 65521;

// The reflected CRC-32 of PNG and zlib (polynomial 0xEDB88320), a byte at a time.
struct CrcTable {
    uint32_t entry[256];
    constexpr CrcTable() : entry() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Eight shifts, one per bit: for i = 128, seven plain shifts leave 1 and the eighth
            // gives 0xEDB88320.
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};
constexpr CrcTable CRC_TABLE;

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t> &out, const char type[4], const std::vector<uint8_t> &body) {
    put32(out, static_cast<uint32_t>(body.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers type and body but not the length, hence start is taken after the length.
    put32(out, crc32(out.data() + start, out.size() - start));
}

// zlib stream (no compression) of the filtered rows: each row is a filter byte 0
// followed by its pixels.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &raw) {
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    // Runs once even for empty input, since the stream needs a final block. 70000 bytes give
    // blocks of 65535 and 4465.
    do {
        const size_t n = raw.size() - at < STORED_BLOCK_MAX ? raw.size() - at : STORED_BLOCK_MAX;
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // The length's complement follows it, low byte first: 4465 (0x1171) is written 71 11 8E
        // EE.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(at),
                 raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    put32(z, adler32(raw.data(), raw.size()));
    return z;
}

}  // namespace

uint32_t crc32(const uint8_t *data, size_t n, uint32_t crc) {
    // Inverting on entry and exit lets a caller pass an earlier result as crc to continue it over
    // more data.
    crc = ~crc;
    for (size_t i = 0; i < n; i++) crc = CRC_TABLE.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32(const uint8_t *data, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + data[i]) % ADLER_MOD;
        b = (b + a) % ADLER_MOD;
    }
    return b << 16 | a;
}

std::vector<uint8_t> encode(unsigned width, unsigned height, const std::vector<uint8_t> &rgb) {
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filters, no interlace
    std::vector<uint8_t> raw;
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    raw.reserve((row_bytes + 1) * height);
    for (unsigned y = 0; y < height; y++) {
        raw.push_back(0);
        // Needs at least width * height * 3 bytes in rgb; write checks this before calling.
        raw.insert(raw.end(), rgb.begin() + static_cast<long>(y * row_bytes),
                   rgb.begin() + static_cast<long>((y + 1) * row_bytes));
    }
    std::vector<uint8_t> out(SIGNATURE, SIGNATURE + sizeof SIGNATURE);
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", zlib_stored(raw));
    chunk(out, "IEND", {});
    return out;
}

bool write(const std::string &path, unsigned width, unsigned height,
           const std::vector<uint8_t> &rgb) {
    if (rgb.size() != static_cast<size_t>(width) * height * 3) return false;
    const std::vector<uint8_t> bytes = encode(width, height, rgb);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closes the file even after a short write; buffered data may fail only here, so both results
    // count.
    return fclose(f) == 0 && ok;
}

}  // namespace png
