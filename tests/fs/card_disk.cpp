// Image-backed disk seam for the FAT module's tests (see card_disk.h).
#include "card_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <set>

namespace {

// One drive's state. The image comes from `fd` when that is not negative, otherwise from `bytes`,
// and `size` bounds both. Patches lie over the image in memory, so the image itself stays as it
// was.
struct Card {
    bool in = false;
    int fd = -1;                 // image file, or
    std::vector<uint8_t> bytes;  // the image itself
    uint64_t size = 0;
    std::map<DWORD, std::array<uint8_t, card::SECTOR>> patched;
    std::set<DWORD> failing;
    bool refuses_start = false;
    std::vector<DWORD> reads;
};

// card_of checks the drive number for the disk_ functions; those in namespace card index directly
// and need a drive below 8.
Card cards[8];

Card *card_of(BYTE drive) { return drive < 8 && cards[drive].in ? &cards[drive] : nullptr; }

bool read_sector(Card &c, DWORD sector, uint8_t *out) {
    // Patches come first, so a patched sector reads back even where it lies past the image's end.
    const auto p = c.patched.find(sector);
    if (p != c.patched.end()) {
        std::memcpy(out, p->second.data(), card::SECTOR);
        return true;
    }
    // Widened before multiplying: with 512-byte sectors, sector 8388608 starts at 2^32, which 32
    // bits cannot hold.
    const uint64_t at = uint64_t(sector) * card::SECTOR;
    // A partial sector at the end counts as unreadable.
    if (at + card::SECTOR > c.size) return false;
    if (c.fd < 0) {
        std::memcpy(out, c.bytes.data() + at, card::SECTOR);
        return true;
    }
    return pread(c.fd, out, card::SECTOR, off_t(at)) == ssize_t(card::SECTOR);
}

}  // namespace

namespace card {

void insert(BYTE drive, const std::string &image) {
    pull(drive);
    Card &c = cards[drive];
    c.fd = open(image.c_str(), O_RDONLY);
    // The drive stays empty when the image cannot be opened, and disk_initialize then answers
    // STA_NOINIT.
    if (c.fd < 0) return;
    c.size = uint64_t(lseek(c.fd, 0, SEEK_END));
    c.in = true;
}

void insert_bytes(BYTE drive, std::vector<uint8_t> image) {
    pull(drive);
    Card &c = cards[drive];
    c.bytes = std::move(image);
    c.size = c.bytes.size();
    c.in = true;
}

void pull(BYTE drive) {
    Card &c = cards[drive];
    if (c.fd >= 0) close(c.fd);
    // Patches, failing sectors, the refusal to start and the read log all go too. Since both
    // inserts pull first, set these up after inserting.
    c = Card{};
}

void patch(BYTE drive, uint64_t offset, const std::vector<uint8_t> &bytes) {
    Card &c = cards[drive];
    for (size_t i = 0; i < bytes.size(); i++) {
        const DWORD sector = DWORD((offset + i) / SECTOR);
        auto p = c.patched.find(sector);
        if (p == c.patched.end()) {
            // The first patch to a sector copies it whole, so its other bytes keep their values;
            // an unreadable sector starts as zeros. Later patches add to the same copy.
            std::array<uint8_t, SECTOR> s{};
            read_sector(c, sector, s.data());
            p = c.patched.emplace(sector, s).first;
        }
        p->second[(offset + i) % SECTOR] = bytes[i];
    }
}

void fail_sector(BYTE drive, DWORD sector) { cards[drive].failing.insert(sector); }
void fail_initialize(BYTE drive) { cards[drive].refuses_start = true; }
const std::vector<DWORD> &reads(BYTE drive) { return cards[drive].reads; }
void clear_reads(BYTE drive) { cards[drive].reads.clear(); }

std::vector<uint8_t> peek(BYTE drive, uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    uint8_t s[SECTOR] = {};
    DWORD held = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        const DWORD sector = DWORD((offset + i) / SECTOR);
        // Goes past disk_read, so peeking logs nothing and ignores failing sectors. Clearing on
        // failure keeps the previous sector's bytes out of the result.
        if (sector != held && !read_sector(cards[drive], sector, s)) std::memset(s, 0, sizeof s);
        held = sector;
        out[i] = s[(offset + i) % SECTOR];
    }
    return out;
}

}  // namespace card

DSTATUS disk_initialize(BYTE pdrv) {
    const Card *c = card_of(pdrv);
    return c && !c->refuses_start ? 0 : STA_NOINIT;
}

DSTATUS disk_status(BYTE pdrv) { return card_of(pdrv) ? 0 : STA_NOINIT; }

DRESULT disk_read(BYTE pdrv, BYTE *buff, DWORD sector, UINT count) {
    if (count == 0) return RES_PARERR;
    Card *c = card_of(pdrv);
    if (!c) return RES_NOTRDY;
    for (UINT i = 0; i < count; i++) {
        // Logged before the outcome is known: if the second of three sectors fails, the log gains
        // two entries and `buff` already holds the first.
        c->reads.push_back(sector + i);
        if (c->failing.count(sector + i) || !read_sector(*c, sector + i, buff + i * card::SECTOR)) {
            return RES_ERROR;
        }
    }
    return RES_OK;
}

// Refusing every write keeps the FAT module from changing a card; tests alter contents through
// card::patch.
DRESULT disk_write(BYTE, const BYTE *, DWORD, UINT) { return RES_WRPRT; }
DRESULT disk_ioctl(BYTE, BYTE, void *) { return RES_OK; }
