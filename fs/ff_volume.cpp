// Volumes: volume strings, mounting (boot sector or partition table), the sector
// window, FAT entries and cluster chains (see ff_core.h).
#include <stddef.h>

#include "diskio.h"
#include "ff_core.h"

namespace {

constexpr const char *VOLUME_STRINGS[FF_VOLUMES] = {"RAM", "NAND", "CF",   "SD1",
                                                    "SD2", "USB1", "USB2", "USB3"};
FATFS *volumes[FF_VOLUMES];  // the FATFS registered for each drive
WORD last_id;                // mount number of the latest mount

constexpr DWORD FAT12_MAX_CLUSTERS = 4084;
constexpr DWORD FAT16_MAX_CLUSTERS = 65524;
constexpr DWORD FAT32_MAX_CLUSTERS = 0x0FFFFFF5;  // so that no cluster number reads as "bad" or end
constexpr DWORD END_OF_CHAIN = 0xFFFFFFFFu;
constexpr uint64_t SECTORS_ADDRESSABLE = uint64_t(1) << 32;

constexpr UINT MBR_TABLE = 446;
constexpr UINT MBR_ENTRY = 16;
constexpr UINT MBR_ENTRIES = 4;
constexpr UINT SIGNATURE = 510;

bool ascii_equal_nocase(const char *a, const TCHAR *b, UINT n) {
    for (UINT i = 0; i < n; i++) {
        char c = b[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (a[i] == 0 || a[i] != c) return false;
    }
    return a[n] == 0;
}

// Drive named by the volume string at the start of *path (which must end at a ':'
// before any '/'), or -1; *path is moved past the ':'.
int drive_of(const TCHAR **path) {
    const TCHAR *p = *path;
    if (!p) return -1;
    UINT n = 0;
    while (p[n] && p[n] != ':' && p[n] != '/' && p[n] != '\\') n++;
    if (p[n] != ':') return -1;
    for (UINT d = 0; d < FF_VOLUMES; d++) {
        if (ascii_equal_nocase(VOLUME_STRINGS[d], p, n)) {
            *path = p + n + 1;
            return int(d);
        }
    }
    return -1;
}

BYTE log2_of(BYTE v) {
    BYTE s = 0;
    while ((1u << s) < v) s++;
    return s;
}

// Reads the BPB in fs->win as a volume starting at sector base; false when it is not
// a FAT volume this module can read, or its numbers do not fit together.
bool take_bpb(FATFS *fs, DWORD base) {
    const BYTE *b = fs->win;
    if (ld_word(b + SIGNATURE) != 0xAA55 || (b[0] != 0xEB && b[0] != 0xE9)) return false;
    if (ld_word(b + 11) != FF_SECTOR_SIZE) return false;
    const BYTE spc = b[13];  // sectors per cluster, a power of two 1..128
    const WORD reserved = ld_word(b + 14);
    const BYTE n_fats = b[16];
    const WORD n_root = ld_word(b + 17);
    const WORD fatsz16 = ld_word(b + 22);
    if (spc == 0 || (spc & (spc - 1)) || reserved == 0 || n_fats == 0) return false;
    const DWORD total = ld_word(b + 19) ? ld_word(b + 19) : ld_dword(b + 32);
    const DWORD fatsz = fatsz16 ? fatsz16 : ld_dword(b + 36);
    if (fatsz == 0) return false;

    const uint64_t root_sectors = (n_root + FF_ENTRIES_PER_SECTOR - 1) / FF_ENTRIES_PER_SECTOR;
    const uint64_t system = reserved + uint64_t(n_fats) * fatsz + root_sectors;
    if (system >= total || base + uint64_t(total) > SECTORS_ADDRESSABLE) return false;
    const BYTE shift = log2_of(spc);
    const uint64_t clusters = (total - system) >> shift;
    if (clusters == 0 || clusters > FAT32_MAX_CLUSTERS) return false;

    // The cluster count alone decides the FAT type.
    const BYTE type = clusters <= FAT12_MAX_CLUSTERS   ? FS_FAT12
                      : clusters <= FAT16_MAX_CLUSTERS ? FS_FAT16
                                                       : FS_FAT32;
    const uint64_t entries = clusters + 2;
    const uint64_t fat_bytes = type == FS_FAT12   ? (entries * 3 + 1) / 2
                               : type == FS_FAT16 ? entries * 2
                                                  : entries * 4;
    if (uint64_t(fatsz) * FF_SECTOR_SIZE < fat_bytes) return false;

    DWORD active = 0;  // FAT in use
    DWORD root = base + reserved + n_fats * fatsz;
    if (type == FS_FAT32) {
        const WORD ext_flags = ld_word(b + 40);
        if (n_root != 0 || fatsz16 != 0 || ld_word(b + 42) != 0) return false;
        if (ext_flags & 0x80) active = ext_flags & 0x0F;  // mirroring off: one FAT is live
        root = ld_dword(b + 44);
        if (active >= n_fats || root < 2 || root >= entries) return false;
    } else if (n_root == 0 || fatsz16 == 0) {
        return false;
    }
    fs->fs_type = type;
    fs->csize_shift = shift;
    fs->n_rootdir = n_root;
    fs->n_fatent = DWORD(entries);
    fs->fatbase = base + reserved + active * fatsz;
    fs->dirbase = root;
    fs->database = base + DWORD(system);
    return true;
}

// Partition types that hold no file system of their own (empty, extended).
bool holds_no_volume(BYTE type) {
    return type == 0x00 || type == 0x05 || type == 0x0F || type == 0x85;
}

// Finds the FAT volume: sector 0 as a boot sector, else the first partition of the
// table in sector 0 whose boot sector reads as one.
FRESULT find_fat(FATFS *fs) {
    FRESULT r = ff_window(fs, 0);
    if (r != FR_OK) return r;
    if (take_bpb(fs, 0)) return FR_OK;
    if (ld_word(fs->win + SIGNATURE) != 0xAA55) return FR_NO_FILESYSTEM;
    DWORD starts[MBR_ENTRIES];
    for (UINT i = 0; i < MBR_ENTRIES; i++) {
        const BYTE *e = fs->win + MBR_TABLE + i * MBR_ENTRY;
        starts[i] = holds_no_volume(e[4]) ? 0 : ld_dword(e + 8);
    }
    FRESULT failed = FR_NO_FILESYSTEM;
    for (DWORD start : starts) {
        if (start == 0) continue;
        r = ff_window(fs, start);
        if (r != FR_OK) {
            failed = r;
            continue;
        }
        if (take_bpb(fs, start)) return FR_OK;
    }
    return failed;
}

FRESULT mount(FATFS *fs) {
    fs->fs_type = 0;
    fs->winsect = FF_NO_SECTOR;
    if (disk_initialize(fs->drv) & STA_NOINIT) return FR_NOT_READY;
    const FRESULT r = find_fat(fs);
    if (r != FR_OK) {
        fs->fs_type = 0;
        return r;
    }
    if (++last_id == 0) last_id = 1;  // 0 never names a mount
    fs->id = last_id;
    return FR_OK;
}

// The FAT entry of a cluster: the next cluster, END_OF_CHAIN, or any other value.
FRESULT fat_entry(FATFS *fs, DWORD clust, DWORD *value) {
    FRESULT r;
    switch (fs->fs_type) {
    case FS_FAT12: {  // 12 bits at byte clust * 1.5, which may straddle two sectors
        const DWORD at = clust + clust / 2;
        if ((r = ff_window(fs, fs->fatbase + at / FF_SECTOR_SIZE)) != FR_OK) return r;
        const WORD lo = fs->win[at % FF_SECTOR_SIZE];
        if ((r = ff_window(fs, fs->fatbase + (at + 1) / FF_SECTOR_SIZE)) != FR_OK) return r;
        const WORD w = WORD(lo | fs->win[(at + 1) % FF_SECTOR_SIZE] << 8);
        *value = (clust & 1) ? w >> 4 : w & 0x0FFFu;
        if (*value >= 0xFF8) *value = END_OF_CHAIN;
        return FR_OK;
    }
    case FS_FAT16:
        if ((r = ff_window(fs, fs->fatbase + clust / (FF_SECTOR_SIZE / 2))) != FR_OK) return r;
        *value = ld_word(fs->win + clust % (FF_SECTOR_SIZE / 2) * 2);
        if (*value >= 0xFFF8) *value = END_OF_CHAIN;
        return FR_OK;
    default:  // FAT32: 28 bits, the top four reserved
        if ((r = ff_window(fs, fs->fatbase + clust / (FF_SECTOR_SIZE / 4))) != FR_OK) return r;
        *value = ld_dword(fs->win + clust % (FF_SECTOR_SIZE / 4) * 4) & 0x0FFFFFFFu;
        if (*value >= 0x0FFFFFF8) *value = END_OF_CHAIN;
        return FR_OK;
    }
}

}  // namespace

FRESULT f_mount(FATFS *fs, const TCHAR *path, BYTE opt) {
    const int drv = drive_of(&path);
    if (drv < 0) return FR_INVALID_DRIVE;
    if (volumes[drv]) volumes[drv]->fs_type = 0;
    volumes[drv] = fs;
    if (!fs) return FR_OK;
    for (UINT d = 0; d < FF_VOLUMES; d++) {  // one drive per FATFS
        if (volumes[d] == fs && int(d) != drv) volumes[d] = nullptr;
    }
    fs->fs_type = 0;
    fs->drv = BYTE(drv);
    return opt == 1 ? mount(fs) : FR_OK;
}

FRESULT ff_volume(const TCHAR **path, FATFS **fs) {
    const int drv = drive_of(path);
    if (drv < 0) return FR_INVALID_DRIVE;
    FATFS *v = volumes[drv];
    if (!v) return FR_NOT_ENABLED;
    *fs = v;
    if (v->fs_type && !(disk_status(v->drv) & STA_NOINIT)) return FR_OK;
    return mount(v);
}

FRESULT ff_validate(const FATFS *fs, WORD id) {
    if (!fs || !fs->fs_type || fs->id != id) return FR_INVALID_OBJECT;
    return (disk_status(fs->drv) & STA_NOINIT) ? FR_NOT_READY : FR_OK;
}

FRESULT ff_close(FATFS **fs, WORD id) {
    const FRESULT r = ff_validate(*fs, id);
    *fs = nullptr;
    return r == FR_INVALID_OBJECT ? r : FR_OK;
}

FRESULT ff_window(FATFS *fs, DWORD sect) {
    if (sect == fs->winsect) return FR_OK;
    if (disk_read(fs->drv, fs->win, sect, 1) != RES_OK) {
        fs->winsect = FF_NO_SECTOR;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

void ff_chain_start(FF_CHAIN *c, DWORD first) {
    c->clust = first;
    c->index = 0;
    c->mark = first;
}

// Every link must lie on the volume. A chain that comes back to the cluster it held
// at its last power-of-two index loops (any loop shows so within about twice the
// chain's length up to it), and none holds more clusters than the volume has: every
// walk ends.
FRESULT ff_chain_next(FATFS *fs, FF_CHAIN *c, bool *end) {
    DWORD next;
    const FRESULT r = fat_entry(fs, c->clust, &next);
    if (r != FR_OK) return r;
    *end = next == END_OF_CHAIN;
    if (*end) return FR_OK;
    const bool more_than_the_volume = c->index + 3 >= fs->n_fatent;  // index + 1 > clusters - 1
    if (!ff_cluster_ok(fs, next) || next == c->mark || more_than_the_volume) return FR_INT_ERR;
    c->clust = next;
    c->index++;
    if ((c->index & (c->index - 1)) == 0) c->mark = next;
    return FR_OK;
}

FRESULT ff_chain_check(FATFS *fs, DWORD first, DWORD clusters) {
    if (!ff_cluster_ok(fs, first)) return FR_INT_ERR;
    FF_CHAIN c;
    ff_chain_start(&c, first);
    for (;;) {
        bool end;
        const FRESULT r = ff_chain_next(fs, &c, &end);
        if (r != FR_OK) return r;
        if (end) return c.index + 1 >= clusters ? FR_OK : FR_INT_ERR;
    }
}
