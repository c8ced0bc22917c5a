// FAT file system operations the firmware uses (read-only use: mount, list a
// directory, read one file). Volumes are named "RAM", "NAND", "CF", "SD1", "SD2",
// "USB1", "USB2", "USB3" (physical drives 0..7); paths are "SD1:/dir/file".
//
// The FAT module itself is not built yet: fs/ff_absent.cpp answers every
// operation with FR_NOT_READY, so the firmware behaves as with no card.
#pragma once

#include <stdint.h>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef unsigned int UINT;
typedef char TCHAR;

enum FRESULT : uint8_t {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
};

constexpr BYTE FA_READ = 0x01;
constexpr UINT FF_SECTOR_SIZE = 512;
constexpr UINT FF_LFN_BUF = 256;

struct FATFS {
    BYTE fs_type;  // 0: not mounted
    BYTE drv;
    DWORD fsize;
    DWORD volbase;
    DWORD fatbase;
    DWORD dirbase;
    DWORD database;
    DWORD n_fatent;
    WORD csize;
    WORD n_rootdir;
    DWORD winsect;
    BYTE win[FF_SECTOR_SIZE];
};

struct DIR {
    FATFS *fs;
    DWORD sclust;
    DWORD clust;
    DWORD sect;
    WORD index;
};

struct FILINFO {
    DWORD fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR fname[13];  // 8.3 name
    TCHAR *lfname;    // caller's long-name buffer ("" when the entry has none)
    UINT lfsize;
};

struct FIL {
    FATFS *fs;
    BYTE flag;
    DWORD fptr;  // read position, read directly by the SD job
    DWORD fsize;
    DWORD sclust;
    DWORD clust;
    DWORD dsect;
};

FRESULT f_mount(FATFS *fs, const TCHAR *path, BYTE opt);
FRESULT f_opendir(DIR *dp, const TCHAR *path);
FRESULT f_readdir(DIR *dp, FILINFO *fno);
FRESULT f_closedir(DIR *dp);
FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode);
FRESULT f_lseek(FIL *fp, DWORD ofs);
FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br);
FRESULT f_close(FIL *fp);
DWORD get_fattime();
