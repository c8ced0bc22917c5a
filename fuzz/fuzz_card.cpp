// Fuzz target: an arbitrary card in the SD1 slot, through the FAT module alone.
//
// The input is a sparse card image: records of a sector number (4 bytes,
// little-endian) and the sector's 512 bytes, the last one padded with zeros;
// sectors no record gives read as zeros, and a record whose number has the top bit
// set makes the sector of the other 31 bits fail to read. The card is mounted, every
// directory listed (8 deep), and every file opened by its long and its 8.3 name and
// read as the print job reads it: 512-byte pieces at explicit offsets, each twice.
// Nothing may crash, trip a sanitizer, run on without end or break what the module
// promises (the two copies of a piece agree, fptr and counts stay within the file).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "diskio.h"
#include "ff.h"

namespace {

constexpr size_t RECORD = 4 + FF_SECTOR_SIZE;
constexpr DWORD FAILS = 0x80000000u;
constexpr int MAX_DEPTH = 8;
// Per input, over all directories and files: a directory that holds itself would
// otherwise make the walk grow with the depth as a power.
constexpr unsigned MAX_PIECES = 40000;
constexpr unsigned MAX_ENTRIES = 4000;
constexpr size_t PATH_CHARS = 512;  // as the firmware's SD_Path

std::map<DWORD, const uint8_t *> sectors;
std::set<DWORD> failing;
std::vector<uint8_t> padded;  // the last, short record
FATFS volume;
unsigned pieces;
unsigned entries;

void check(bool ok, const char *what, const char *path) {
    if (ok) return;
    std::fprintf(stderr, "broken promise: %s (%s)\n", what, path);
    std::abort();
}

void load(const uint8_t *data, size_t size) {
    sectors.clear();
    failing.clear();
    for (size_t at = 0; at < size; at += RECORD) {
        const uint8_t *r = data + at;
        if (size - at < RECORD) {
            padded.assign(RECORD, 0);
            std::memcpy(padded.data(), r, size - at);
            r = padded.data();
        }
        const DWORD n = DWORD(r[0] | r[1] << 8 | r[2] << 16 | DWORD(r[3]) << 24);
        if (n & FAILS) {
            failing.insert(n & ~FAILS);
        } else {
            sectors[n] = r + 4;
        }
    }
}

void read_file(const char *path) {
    FIL f;
    if (f_open(&f, path, FA_READ) != FR_OK) return;
    static BYTE first[FF_SECTOR_SIZE], second[FF_SECTOR_SIZE];
    DWORD at = 0;
    while (pieces++ < MAX_PIECES) {
        UINT n1 = 0, n2 = 0;
        check(f_lseek(&f, at) == FR_OK, "seek", path);
        const FRESULT r1 = f_read(&f, first, sizeof first, &n1);
        const DWORD after = f.fptr;
        check(n1 <= sizeof first && after == at + n1 && after <= f.fsize, "first read", path);
        f_lseek(&f, at);
        const FRESULT r2 = f_read(&f, second, sizeof second, &n2);
        check(r1 == r2 && n1 == n2 && std::memcmp(first, second, n1) == 0, "copies differ", path);
        if (r1 != FR_OK || n1 < sizeof first) break;
        at = after;
    }
    f_lseek(&f, f.fsize / 2);  // and once from the middle, backwards from the end
    UINT n = 0;
    f_read(&f, first, sizeof first, &n);
    check(f.fptr == f.fsize / 2 + n, "read from the middle", path);
    check(f_close(&f) == FR_OK, "close", path);
}

void walk(const char *dir, int depth) {
    DIR d;
    if (f_opendir(&d, dir) != FR_OK) return;
    static char lfn[FF_LFN_BUF];
    FILINFO fno = {};
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    while (entries++ < MAX_ENTRIES && f_readdir(&d, &fno) == FR_OK && fno.fname[0]) {
        check(std::memchr(fno.fname, 0, sizeof fno.fname) && std::strlen(lfn) < sizeof lfn, "names",
              dir);
        if (!std::strcmp(fno.fname, ".") || !std::strcmp(fno.fname, "..")) continue;
        char path[2][PATH_CHARS];
        const int n_long =
            std::snprintf(path[0], PATH_CHARS, "%s/%s", dir, lfn[0] ? lfn : fno.fname);
        const int n_short = std::snprintf(path[1], PATH_CHARS, "%s/%s", dir, fno.fname);
        if (n_long >= int(PATH_CHARS) || n_short >= int(PATH_CHARS)) continue;
        const bool is_dir = fno.fattrib & AM_DIR;
        if (is_dir && depth < MAX_DEPTH) {
            walk(path[0], depth + 1);
        } else if (!is_dir) {
            read_file(path[0]);
            read_file(path[1]);
        }
    }
    f_closedir(&d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    load(data, size);
    pieces = 0;
    entries = 0;
    if (f_mount(&volume, "SD1:", 1) != FR_OK) return 0;
    walk("SD1:", 0);
    return 0;
}

// The card: drive 3 only.
DSTATUS disk_initialize(BYTE pdrv) { return pdrv == 3 ? 0 : STA_NOINIT; }
DSTATUS disk_status(BYTE pdrv) { return pdrv == 3 ? 0 : STA_NOINIT; }

DRESULT disk_read(BYTE pdrv, BYTE *buff, DWORD sector, UINT count) {
    if (pdrv != 3) return RES_NOTRDY;
    if (count == 0) return RES_PARERR;
    for (UINT i = 0; i < count; i++, sector++) {
        if (failing.count(sector)) return RES_ERROR;
        const auto s = sectors.find(sector);
        if (s == sectors.end()) {
            std::memset(buff + i * FF_SECTOR_SIZE, 0, FF_SECTOR_SIZE);
        } else {
            std::memcpy(buff + i * FF_SECTOR_SIZE, s->second, FF_SECTOR_SIZE);
        }
    }
    return RES_OK;
}

DRESULT disk_write(BYTE, const BYTE *, DWORD, UINT) { return RES_WRPRT; }
DRESULT disk_ioctl(BYTE, BYTE, void *) { return RES_OK; }
