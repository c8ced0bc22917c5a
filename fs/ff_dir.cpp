// Directories: reading entries with their long names, path lookup, and the
// directory calls (see ff.h, ff_core.h).
#include <string.h>

#include "ff_core.h"

namespace {

constexpr BYTE ATTR_VOLUME = 0x08;
constexpr BYTE ATTR_LONG_NAME = 0x0F;  // read-only, hidden, system and volume together
constexpr BYTE ATTR_MASK = 0x3F;
constexpr BYTE ENTRY_FREE = 0xE5;      // first name byte of a deleted entry
constexpr BYTE ENTRY_KANJI_E5 = 0x05;  // stands for a first name byte 0xE5
constexpr BYTE NT_LOWER_BASE = 0x08;
constexpr BYTE NT_LOWER_EXT = 0x10;

constexpr BYTE LFN_LAST = 0x40;
constexpr UINT LFN_CHARS = 13;
constexpr UINT LFN_MAX_MEMBERS = 20;
constexpr UINT LFN_MAX_LEN = FF_LFN_BUF - 1;
constexpr BYTE LFN_CHAR_OFFSETS[LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// A long name being put together from its members, last member first.
struct LongName {
    bool active;  // a sequence is under way and valid so far
    BYTE expect;  // ordinal the next member must carry; 0: the short entry is due
    BYTE sum;     // checksum of the short name, the same in every member
    WORD len;
};

// Character of a name as this module delivers it: code page 437, with '?' for what
// the page lacks and for characters that would change a path or a line of text.
BYTE name_char(WORD u) {
    if (u < 0x20 || u == 0x7F || u == '/' || u == '\\') return '?';
    return u < 0x80 ? BYTE(u) : cp437_from_unicode(u);
}

BYTE short_name_checksum(const BYTE *name) {
    BYTE sum = 0;
    for (UINT i = 0; i < 11; i++) sum = BYTE(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// Takes one long-name member into fs->lfn; any break in the sequence drops it.
void take_member(FATFS *fs, LongName *ln, const BYTE *e) {
    const BYTE ord = e[0];
    if (ord & LFN_LAST) {
        const BYTE n = ord & BYTE(~LFN_LAST);
        ln->active = n >= 1 && n <= LFN_MAX_MEMBERS;
        if (!ln->active) return;
        ln->expect = n;
        ln->sum = e[13];
        UINT k = 0;
        while (k < LFN_CHARS && ld_word(e + LFN_CHAR_OFFSETS[k]) != 0) k++;
        ln->len = WORD((n - 1) * LFN_CHARS + k);
        if (ln->len == 0 || ln->len > LFN_MAX_LEN) ln->active = false;
    } else if (!ln->active || ln->expect == 0 || ord != ln->expect || e[13] != ln->sum) {
        ln->active = false;
    }
    if (e[12] != 0 || ld_word(e + 26) != 0) ln->active = false;
    if (!ln->active) return;
    const UINT first = (ord & BYTE(~LFN_LAST)) - 1u;
    for (UINT k = 0; k < LFN_CHARS && first * LFN_CHARS + k < ln->len; k++) {
        const WORD u = ld_word(e + LFN_CHAR_OFFSETS[k]);
        if (u == 0) {
            ln->active = false;
            return;
        }
        fs->lfn[first * LFN_CHARS + k] = TCHAR(name_char(u));
    }
    ln->expect--;
}

// The 8.3 name of a short entry as text, "NAME.EXT", lower-cased where the entry's
// case flags say.
void short_name_text(const BYTE *e, TCHAR out[13]) {
    UINT n = 0;
    UINT base = 8;
    while (base > 0 && e[base - 1] == ' ') base--;
    for (UINT i = 0; i < base; i++) {
        BYTE c = (i == 0 && e[0] == ENTRY_KANJI_E5) ? ENTRY_FREE : e[i];
        if (e[12] & NT_LOWER_BASE) c = cp437_lower(c);
        out[n++] = TCHAR(c < 0x80 ? name_char(c) : c);
    }
    UINT ext = 3;
    while (ext > 0 && e[8 + ext - 1] == ' ') ext--;
    if (ext) out[n++] = '.';
    for (UINT i = 0; i < ext; i++) {
        BYTE c = e[8 + i];
        if (e[12] & NT_LOWER_EXT) c = cp437_lower(c);
        out[n++] = TCHAR(c < 0x80 ? name_char(c) : c);
    }
    out[n] = 0;
}

void take_short_entry(FATFS *fs, const LongName &ln, const BYTE *e, FoundEntry *f) {
    short_name_text(e, f->sfn);
    f->has_lfn = ln.active && ln.expect == 0 && ln.sum == short_name_checksum(e);
    if (f->has_lfn) fs->lfn[ln.len] = 0;
    f->attr = e[11] & ATTR_MASK;
    f->clust = ld_word(e + 26);
    if (fs->fs_type == FS_FAT32) f->clust |= DWORD(ld_word(e + 20)) << 16;
    f->size = ld_dword(e + 28);
    f->time = ld_word(e + 22);
    f->date = ld_word(e + 24);
}

// Moves a directory on to its next entry; sect becomes 0 at the end of it, and after
// a broken chain, so that reading on finds the end.
FRESULT dir_advance(DIR *dp) {
    FATFS *fs = dp->fs;
    dp->index++;
    const bool fixed_root = dp->sclust == 0;
    if (dp->index >= FF_MAX_DIR_ENTRIES || (fixed_root && dp->index >= fs->n_rootdir)) {
        dp->sect = 0;
        return FR_OK;
    }
    if (dp->index % FF_ENTRIES_PER_SECTOR) return FR_OK;
    const DWORD sector_in_cluster =
        (dp->index / FF_ENTRIES_PER_SECTOR) & ((1u << fs->csize_shift) - 1);
    if (fixed_root || sector_in_cluster != 0) {
        dp->sect++;
        return FR_OK;
    }
    bool end;
    const FRESULT r = ff_chain_next(fs, &dp->chain, &end);
    dp->sect = (r != FR_OK || end) ? 0 : ff_cluster_sector(fs, dp->chain.clust);
    return r;
}

void dir_rewind(DIR *dp) {
    dp->index = 0;
    if (dp->sclust == 0) {
        dp->sect = dp->fs->dirbase;
    } else {
        ff_chain_start(&dp->chain, dp->sclust);
        dp->sect = ff_cluster_sector(dp->fs, dp->sclust);
    }
}

// First cluster of the directory an entry's cluster field names: 0 is the root.
FRESULT dir_start(const FATFS *fs, DWORD clust, DWORD *sclust) {
    if (clust == 0) {
        *sclust = fs->fs_type == FS_FAT32 ? fs->dirbase : 0;
        return FR_OK;
    }
    *sclust = clust;
    return ff_cluster_ok(fs, clust) ? FR_OK : FR_INT_ERR;
}

bool name_equal(const TCHAR *a, UINT len, const TCHAR *b) {
    for (UINT i = 0; i < len; i++) {
        if (b[i] == 0 || cp437_upper(BYTE(a[i])) != cp437_upper(BYTE(b[i]))) return false;
    }
    return b[len] == 0;
}

bool is_separator(TCHAR c) { return c == '/' || c == '\\'; }

// Looks for a name in the directory dp; FR_NO_FILE when it is not there.
FRESULT find_name(DIR *dp, const TCHAR *name, UINT len, FoundEntry *f) {
    dir_rewind(dp);
    for (;;) {
        const FRESULT r = ff_dir_read(dp, f);
        if (r != FR_OK) return r;
        if (!f->sfn[0]) return FR_NO_FILE;
        if ((f->has_lfn && name_equal(name, len, dp->fs->lfn)) || name_equal(name, len, f->sfn)) {
            return FR_OK;
        }
    }
}

}  // namespace

FRESULT ff_dir_read(DIR *dp, FoundEntry *f) {
    FATFS *fs = dp->fs;
    LongName ln = {};
    f->sfn[0] = 0;
    f->has_lfn = false;
    while (dp->sect) {
        FRESULT r = ff_window(fs, dp->sect);
        if (r != FR_OK) return r;
        const BYTE *e = fs->win + (dp->index % FF_ENTRIES_PER_SECTOR) * FF_DIR_ENTRY;
        if (e[0] == 0) {  // free, and nothing follows
            dp->sect = 0;
            break;
        }
        const BYTE attr = e[11] & ATTR_MASK;
        if (e[0] == ENTRY_FREE || e[0] == ' ') {
            ln.active = false;
        } else if (attr == ATTR_LONG_NAME) {
            take_member(fs, &ln, e);
        } else if (attr & ATTR_VOLUME) {
            ln.active = false;
        } else {
            take_short_entry(fs, ln, e, f);
            return dir_advance(dp);
        }
        if ((r = dir_advance(dp)) != FR_OK) return r;
    }
    return FR_OK;
}

FRESULT ff_follow(FATFS *fs, const TCHAR *path, FoundEntry *f) {
    DIR d = {};
    d.fs = fs;
    f->attr = AM_DIR;  // the root
    f->clust = 0;
    for (;;) {
        while (is_separator(*path)) path++;
        if (!*path) return FR_OK;
        UINT len = 0;
        while (path[len] && !is_separator(path[len])) len++;
        if (len > LFN_MAX_LEN) return FR_INVALID_NAME;
        if (!(f->attr & AM_DIR)) return FR_NO_PATH;
        FRESULT r = dir_start(fs, f->clust, &d.sclust);
        if (r != FR_OK) return r;
        r = find_name(&d, path, len, f);
        path += len;
        if (r == FR_NO_FILE) {
            while (is_separator(*path)) path++;
            return *path ? FR_NO_PATH : FR_NO_FILE;
        }
        if (r != FR_OK) return r;
    }
}

FRESULT f_opendir(DIR *dp, const TCHAR *path) {
    if (!dp) return FR_INVALID_OBJECT;
    dp->fs = nullptr;
    FATFS *fs;
    FRESULT r = ff_volume(&path, &fs);
    if (r != FR_OK) return r;
    FoundEntry f;
    if ((r = ff_follow(fs, path, &f)) != FR_OK) return r;
    if (!(f.attr & AM_DIR)) return FR_NO_PATH;
    if ((r = dir_start(fs, f.clust, &dp->sclust)) != FR_OK) return r;
    if (dp->sclust && (r = ff_chain_check(fs, dp->sclust, 1)) != FR_OK) return r;
    dp->fs = fs;
    dp->id = fs->id;
    dir_rewind(dp);
    return FR_OK;
}

FRESULT f_readdir(DIR *dp, FILINFO *fno) {
    if (!dp) return FR_INVALID_OBJECT;
    FRESULT r = ff_validate(dp->fs, dp->id);
    if (r != FR_OK) return r;
    if (!fno) {
        dir_rewind(dp);
        return FR_OK;
    }
    FoundEntry f = {};
    if ((r = ff_dir_read(dp, &f)) != FR_OK) return r;
    memcpy(fno->fname, f.sfn, sizeof fno->fname);
    if (fno->lfname && fno->lfsize) {
        const size_t len = f.has_lfn ? strlen(dp->fs->lfn) : 0;
        if (len && len < fno->lfsize) {
            memcpy(fno->lfname, dp->fs->lfn, len + 1);
        } else {
            fno->lfname[0] = 0;
        }
    }
    fno->fattrib = f.sfn[0] ? f.attr : 0;
    fno->fsize = f.sfn[0] ? f.size : 0;
    fno->fdate = f.sfn[0] ? f.date : 0;
    fno->ftime = f.sfn[0] ? f.time : 0;
    return FR_OK;
}

FRESULT f_closedir(DIR *dp) { return dp ? ff_close(&dp->fs, dp->id) : FR_INVALID_OBJECT; }
