// The SD print job's reading on the FAT module: a 5 MB file read in 512-byte pieces
// at explicit offsets, each piece twice (f_lseek + f_read, then again), one region
// per piece. Its line "R sd:<cluster bytes>:<kind> <sectors>" gives the card sectors
// the piece read; kind "first" (the file's first piece), "inside" (within the cluster
// of the piece before), "next" (the first piece of the next cluster, its FAT entry
// from the FAT sector held) or "fat" (the same with a FAT sector read).
//
// The card is a FAT32 volume of 70000 clusters made up as it is read: the image links
// with the disk seam's disk_read, disk_initialize and disk_status wrapped (their C++
// names, bench/m3/CMakeLists.txt), so the FAT module's card reads come here instead
// of to the disk glue. Boot, FAT and root sectors are built on request; a data sector
// is left as the buffer holds it, as a DMA transfer costs the core nothing. What this
// card's reads cost is measured on its own ("R sd:card:data", "R sd:card:fat"). A line
//     SDREAD <cluster bytes> <pieces> <data sectors> <FAT sectors> <FAT sectors of the chain>
// sums up the card reads of each file.
#include <stdio.h>
#include <string.h>

#include "diskio.h"
#include "ff.h"
#include "semihost.h"

void bench_sd_pieces();
// When set, every data sector of the made-up card reads as these 512 bytes (the
// print job's bench needs text it can cut lines from, the same in both reads).
extern const BYTE *bench_card_text;
const BYTE *bench_card_text;

// The wrapped seam: the linker sends the FAT module's calls of the three here.
DSTATUS bench_disk_initialize(BYTE) __asm__("__wrap__Z15disk_initializeh");
DSTATUS bench_disk_status(BYTE) __asm__("__wrap__Z11disk_statush");
DRESULT bench_disk_read(BYTE, BYTE *, DWORD, UINT) __asm__("__wrap__Z9disk_readhPhmj");

namespace {

constexpr DWORD CLUSTERS = 70000;
constexpr DWORD RESERVED = 32;
constexpr DWORD FAT_SECTORS = ((CLUSTERS + 2) * 4 + FF_SECTOR_SIZE - 1) / FF_SECTOR_SIZE;
constexpr DWORD ROOT_CLUSTER = 2;
constexpr DWORD FILE_CLUSTER = 3;
constexpr DWORD FILE_BYTES = 5u << 20;

DWORD spc;  // sectors per cluster of the volume read
DWORD file_clusters;
unsigned sectors_read, data_sectors_read, fat_sectors_read;

void put16(BYTE *p, uint32_t v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
void put32(BYTE *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

void boot_sector(BYTE *b) {
    memset(b, 0, FF_SECTOR_SIZE);
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    put16(b + 11, FF_SECTOR_SIZE);
    b[13] = BYTE(spc);
    put16(b + 14, RESERVED);
    b[16] = 2;
    b[21] = 0xF8;
    put32(b + 32, RESERVED + 2 * FAT_SECTORS + CLUSTERS * spc);
    put32(b + 36, FAT_SECTORS);
    put32(b + 44, ROOT_CLUSTER);
    put16(b + 510, 0xAA55);
}

DWORD fat_entry(DWORD n) {
    if (n < 2 || n == ROOT_CLUSTER || n == FILE_CLUSTER + file_clusters - 1) return 0x0FFFFFF8;
    if (n >= FILE_CLUSTER && n < FILE_CLUSTER + file_clusters) return n + 1;
    return 0;
}

void fat_sector(BYTE *b, DWORD index) {
    for (DWORD i = 0; i < FF_SECTOR_SIZE / 4; i++)
        put32(b + 4 * i, fat_entry(index * (FF_SECTOR_SIZE / 4) + i));
}

void root_sector(BYTE *b) {
    memset(b, 0, FF_SECTOR_SIZE);
    memcpy(b, "BIG     GCO", 11);
    b[11] = AM_ARC;
    put16(b + 26, FILE_CLUSTER);
    put32(b + 28, FILE_BYTES);
}

FATFS volume;
FIL file;
DWORD piece_at;
BYTE first[512], second[512];

__attribute__((noinline)) void piece() {
    UINT n;
    f_lseek(&file, piece_at);
    f_read(&file, first, sizeof first, &n);
    f_lseek(&file, piece_at);
    f_read(&file, second, sizeof second, &n);
}

// The same frame as the harness's run_region, so its calibration holds here too.
__attribute__((noinline)) void run_region(void (*fn)()) {
    bench_region_begin();
    fn();
    bench_region_end();
}

void say(const char *text) { semihost_puts(text); }

void read_file(DWORD sectors_per_cluster) {
    spc = sectors_per_cluster;
    file_clusters = (FILE_BYTES + spc * FF_SECTOR_SIZE - 1) / (spc * FF_SECTOR_SIZE);
    char line[80];
    if (f_mount(&volume, "SD1:", 1) != FR_OK || f_open(&file, "SD1:/BIG.GCO", FA_READ) != FR_OK) {
        say("ERROR the bench card does not open\n");
        return;
    }
    const DWORD cluster_bytes = spc * FF_SECTOR_SIZE;
    unsigned pieces = 0;
    const unsigned data_before = data_sectors_read, fat_before = fat_sectors_read;
    for (piece_at = 0; piece_at < FILE_BYTES; piece_at += 512) {
        const unsigned before = sectors_read;
        run_region(piece);
        const unsigned n = sectors_read - before;
        const char *kind = piece_at == 0              ? "first"
                           : piece_at % cluster_bytes ? "inside"
                           : n > 1                    ? "fat"
                                                      : "next";
        snprintf(line, sizeof line, "R sd:%lu:%s %u\n", (unsigned long)cluster_bytes, kind, n);
        say(line);
        if (file.fptr != piece_at + 512 || n < 1) say("ERROR a piece read short\n");
        pieces++;
    }
    f_close(&file);
    const unsigned data_reads = data_sectors_read - data_before,
                   fat_reads = fat_sectors_read - fat_before;
    const DWORD last_entry = FILE_CLUSTER + file_clusters - 2;  // the last link followed
    const DWORD chain_fat_sectors =
        last_entry / (FF_SECTOR_SIZE / 4) - FILE_CLUSTER / (FF_SECTOR_SIZE / 4) + 1;
    snprintf(line, sizeof line, "SDREAD %lu %u %u %u %lu\n", (unsigned long)cluster_bytes, pieces,
             data_reads, fat_reads, (unsigned long)chain_fat_sectors);
    say(line);
}

BYTE scratch[FF_SECTOR_SIZE];
DWORD card_sector;
void card_read() { bench_disk_read(3, scratch, card_sector, 1); }

// What the made-up card itself costs a read (inside the pieces' figures).
void card_costs() {
    card_sector = RESERVED + 2 * FAT_SECTORS + 100;  // a data sector
    run_region(card_read);
    say("R sd:card:data\n");
    card_sector = RESERVED + 5;  // a FAT sector
    run_region(card_read);
    say("R sd:card:fat\n");
}

}  // namespace

void bench_sd_pieces() {
    read_file(1);  // 512-byte clusters: a FAT entry every piece, a FAT sector every 128
    read_file(8);  // 4 KB clusters, as cards of a few GB come formatted
    card_costs();
}

DSTATUS bench_disk_initialize(BYTE) { return 0; }
DSTATUS bench_disk_status(BYTE) { return 0; }

DRESULT bench_disk_read(BYTE, BYTE *buff, DWORD sector, UINT count) {
    for (UINT i = 0; i < count; i++, sector++, buff += FF_SECTOR_SIZE) {
        sectors_read++;
        const DWORD data = RESERVED + 2 * FAT_SECTORS;
        if (sector == 0) {
            boot_sector(buff);
        } else if (sector >= RESERVED && sector < data) {
            fat_sectors_read++;
            fat_sector(buff, (sector - RESERVED) % FAT_SECTORS);
        } else if (sector == data) {
            root_sector(buff);
        } else if (sector > data && sector < data + spc) {
            memset(buff, 0, FF_SECTOR_SIZE);  // the rest of the root cluster
        } else {
            data_sectors_read++;
            if (bench_card_text)
                memcpy(buff, bench_card_text, FF_SECTOR_SIZE);  // bench_sd_print.cpp
        }
    }
    return RES_OK;
}
