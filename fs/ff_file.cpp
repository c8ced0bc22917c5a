// Files: open, seek, read and close (see ff.h). The open walks the file's whole
// chain once, so a file whose chain is broken is refused before any of it is read.
// The read position is placed in the chain only when a read needs its sector,
// starting from the cluster the object holds, so reading on, or seeking back within
// the cluster, walks nothing.
#include <string.h>

#include "diskio.h"
#include "ff_core.h"

namespace {

// Places fp's chain at cluster number `index` of the file: from where it stands
// when that is at or before index, else from the first cluster.
FRESULT place_chain(FIL *fp, DWORD index) {
    FATFS *fs = fp->fs;
    FF_CHAIN *c = &fp->chain;
    if (c->clust == 0 || index < c->index) {
        if (!ff_cluster_ok(fs, fp->sclust)) return FR_INT_ERR;
        ff_chain_start(c, fp->sclust);
    }
    while (c->index < index) {
        bool end;
        const FRESULT r = ff_chain_next(fs, c, &end);
        if (r != FR_OK) return r;
        if (end) return FR_INT_ERR;  // the file is longer than its chain
    }
    return FR_OK;
}

// Brings the sector holding the byte at fptr into fp->buf.
FRESULT load_sector(FIL *fp) {
    FATFS *fs = fp->fs;
    const DWORD file_sector = fp->fptr >> FF_SECTOR_SHIFT;
    const FRESULT r = place_chain(fp, file_sector >> fs->csize_shift);
    if (r != FR_OK) return r;
    const DWORD sect =
        ff_cluster_sector(fs, fp->chain.clust) + (file_sector & ((1u << fs->csize_shift) - 1));
    if (sect == fp->bufsect) return FR_OK;
    if (disk_read(fs->drv, fp->buf, sect, 1) != RES_OK) {
        fp->bufsect = 0;
        return FR_DISK_ERR;
    }
    fp->bufsect = sect;
    return FR_OK;
}

}  // namespace

FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode) {
    if (!fp) return FR_INVALID_OBJECT;
    fp->fs = nullptr;
    if (mode != FA_READ) return FR_DENIED;  // this module never writes
    FATFS *fs;
    FRESULT r = ff_volume(&path, &fs);
    if (r != FR_OK) return r;
    FoundEntry f;
    if ((r = ff_follow(fs, path, &f)) != FR_OK) return r;
    if (f.attr & AM_DIR) return FR_NO_FILE;
    // A chain that cannot carry the whole file is refused now, not half-way through it.
    if (f.size > 0) {
        const DWORD clusters = ((f.size - 1) >> (fs->csize_shift + FF_SECTOR_SHIFT)) + 1;
        if ((r = ff_chain_check(fs, f.clust, clusters)) != FR_OK) return r;
    }
    fp->fs = fs;
    fp->id = fs->id;
    fp->flag = FA_READ;
    fp->fptr = 0;
    fp->fsize = f.size;
    fp->sclust = f.clust;
    fp->chain = FF_CHAIN{};
    fp->bufsect = 0;
    return FR_OK;
}

FRESULT f_lseek(FIL *fp, DWORD ofs) {
    if (!fp) return FR_INVALID_OBJECT;
    const FRESULT r = ff_validate(fp->fs, fp->id);
    if (r != FR_OK) return r;
    fp->fptr = ofs < fp->fsize ? ofs : fp->fsize;
    return FR_OK;
}

FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br) {
    UINT unused;
    if (!br) br = &unused;
    *br = 0;
    if (!fp) return FR_INVALID_OBJECT;
    FRESULT r = ff_validate(fp->fs, fp->id);
    if (r != FR_OK) return r;
    if (!buff) return FR_INVALID_PARAMETER;
    const DWORD left = fp->fptr < fp->fsize ? fp->fsize - fp->fptr : 0;
    if (btr > left) btr = left;
    BYTE *out = static_cast<BYTE *>(buff);
    while (btr > 0) {
        if ((r = load_sector(fp)) != FR_OK) return r;
        const UINT at = fp->fptr % FF_SECTOR_SIZE;
        const UINT n = btr < FF_SECTOR_SIZE - at ? btr : FF_SECTOR_SIZE - at;
        memcpy(out, fp->buf + at, n);
        out += n;
        fp->fptr += n;
        *br += n;
        btr -= n;
    }
    return FR_OK;
}

FRESULT f_close(FIL *fp) { return fp ? ff_close(&fp->fs, fp->id) : FR_INVALID_OBJECT; }
