// Inside the FAT module: what its parts share. Callers use ff.h only.
//
// ff_volume.cpp: volume strings, mounting, the sector window, FAT entries, chains.
// ff_dir.cpp: directory entries, long names, path lookup, the directory calls.
// ff_file.cpp: the file calls. ff_cp437.cpp: the 8-bit code page.
#pragma once

#include "ff.h"

constexpr DWORD FF_NO_SECTOR = 0xFFFFFFFFu;
constexpr UINT FF_SECTOR_SHIFT = 9;
static_assert(1u << FF_SECTOR_SHIFT == FF_SECTOR_SIZE, "sector shift");
constexpr UINT FF_DIR_ENTRY = 32;
constexpr UINT FF_ENTRIES_PER_SECTOR = FF_SECTOR_SIZE / FF_DIR_ENTRY;
// A directory holds at most 65536 entries (2 MB); a listing stops there.
constexpr DWORD FF_MAX_DIR_ENTRIES = 65536;

inline WORD ld_word(const BYTE *p) { return WORD(p[0] | p[1] << 8); }
inline DWORD ld_dword(const BYTE *p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

// Finds the volume a path names and mounts it if needed; *path is moved past the
// volume string and its ':'.
FRESULT ff_volume(const TCHAR **path, FATFS **fs);
// FR_OK when an object opened with (fs, id) is still valid on a mounted volume.
FRESULT ff_validate(const FATFS *fs, WORD id);

// Closes an object by clearing its fs: FR_INVALID_OBJECT when it was not open (or its
// volume was mounted again since), else FR_OK. Closing always leaves it closed.
FRESULT ff_close(FATFS **fs, WORD id);

// Brings a sector into fs->win.
FRESULT ff_window(FATFS *fs, DWORD sect);

inline bool ff_cluster_ok(const FATFS *fs, DWORD clust) {
    return clust >= 2 && clust < fs->n_fatent;
}
inline DWORD ff_cluster_sector(const FATFS *fs, DWORD clust) {
    return fs->database + ((clust - 2) << fs->csize_shift);
}

// Places a chain at its first cluster (index 0); first must be a valid cluster.
void ff_chain_start(FF_CHAIN *c, DWORD first);
// Moves a chain one cluster on. FR_OK and *end false: moved; FR_OK and *end true: the
// chain ended. FR_INT_ERR: a link outside the volume, or the chain runs in a loop.
FRESULT ff_chain_next(FATFS *fs, FF_CHAIN *c, bool *end);

// One short entry found by a directory read, with its long name in fs->lfn when
// has_lfn is set (valid until the next read).
struct FoundEntry {
    TCHAR sfn[13];  // "" at the end of the directory
    bool has_lfn;
    BYTE attr;
    DWORD clust;
    DWORD size;
    WORD date;
    WORD time;
};

// Reads the next entry of an open directory: deleted entries, volume labels and
// long-name members are taken in on the way.
FRESULT ff_dir_read(DIR *dp, FoundEntry *f);
// Finds the entry a path (after its volume string) names; the root reads as a
// directory with cluster 0. FR_NO_FILE: the last name is missing; FR_NO_PATH: a
// directory before it.
FRESULT ff_follow(FATFS *fs, const TCHAR *path, FoundEntry *f);

// Walks a chain from its first cluster to its end: FR_OK when it ends after at least
// `clusters` clusters; FR_INT_ERR when it ends sooner, loops or leaves the volume.
// Costs one FAT entry per cluster.
FRESULT ff_chain_check(FATFS *fs, DWORD first, DWORD clusters);

// Code page 437.
BYTE cp437_from_unicode(WORD u);  // '?' when the page lacks u
BYTE cp437_upper(BYTE c);
BYTE cp437_lower(BYTE c);
