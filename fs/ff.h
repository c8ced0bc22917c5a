// FAT file system, read-only: FAT12, FAT16 and FAT32 volumes of 512-byte sectors,
// on cards with a partition table or without one, clusters of 512 bytes to 64 KB,
// VFAT long names. Sectors come only through the disk seam (diskio.h).
//
// Paths: a volume string, ':', then names separated by '/': "SD1:" is the root,
// "SD1:/gcode/part.gcode" a file. Volumes "RAM", "NAND", "CF", "SD1", "SD2", "USB1",
// "USB2", "USB3" are physical drives 0..7. A name matches its entry's long name or
// its 8.3 name without regard to case. Names are 8-bit text in code page 437: a
// long-name character that page lacks, a control character or a slash reads as '?',
// and such a name, as listed, opens its entry again.
//
// The objects belong to the caller; every call returns an FRESULT (FR_OK = 0). Calls
// are not re-entrant: one at a time over all objects, from one context at a time.
#pragma once

#include <stdint.h>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef unsigned int UINT;
typedef char TCHAR;

enum FRESULT : uint8_t {
    FR_OK = 0,
    FR_DISK_ERR,   // the disk seam reported a failed read
    FR_INT_ERR,    // broken structure: a cluster chain that loops, ends early or leaves the volume
    FR_NOT_READY,  // the drive did not initialise
    FR_NO_FILE,    // no such file
    FR_NO_PATH,    // a directory of the path does not exist
    FR_INVALID_NAME,  // a path name longer than 255 characters
    FR_DENIED,        // an open for anything but reading
    FR_EXIST,
    FR_INVALID_OBJECT,  // the object is not open, or its volume was mounted again since
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,  // the path names no volume of the eight
    FR_NOT_ENABLED,    // no FATFS registered for the drive
    FR_NO_FILESYSTEM,  // no FAT volume on the card
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
};

constexpr BYTE FA_READ = 0x01;
constexpr UINT FF_SECTOR_SIZE = 512;
constexpr UINT FF_LFN_BUF = 256;  // a long name of at most 255 characters and its NUL
constexpr UINT FF_VOLUMES = 8;

// Directory entry attributes (FILINFO::fattrib).
constexpr BYTE AM_RDO = 0x01;
constexpr BYTE AM_HID = 0x02;
constexpr BYTE AM_SYS = 0x04;
constexpr BYTE AM_DIR = 0x10;
constexpr BYTE AM_ARC = 0x20;

enum : BYTE { FS_FAT12 = 1, FS_FAT16 = 2, FS_FAT32 = 3 };

// A mounted volume. The module fills every field; callers read none of them.
struct FATFS {
    BYTE fs_type;              // 0: not mounted, else FS_FAT12/16/32
    BYTE drv;                  // physical drive
    BYTE csize_shift;          // log2 of sectors per cluster
    WORD id;                   // mount number, copied into the objects opened on it
    WORD n_rootdir;            // entries of the FAT12/16 root directory
    DWORD n_fatent;            // clusters + 2: valid data clusters are 2 .. n_fatent - 1
    DWORD fatbase;             // first sector of the FAT in use
    DWORD dirbase;             // FAT12/16: first root sector; FAT32: root cluster
    DWORD database;            // sector of cluster 2
    DWORD winsect;             // sector held in win (all ones: none)
    BYTE win[FF_SECTOR_SIZE];  // boot, FAT and directory sectors
    TCHAR lfn[FF_LFN_BUF];     // long name being put together by a directory read
};

// Position in a cluster chain, with the mark that finds a chain running in a loop.
struct FF_CHAIN {
    DWORD clust;  // cluster number `index` of the chain (0: not placed yet)
    DWORD index;
    DWORD mark;  // the cluster at the last power-of-two index
};

// An open directory.
struct DIR {
    FATFS *fs;  // null: not open
    WORD id;
    DWORD sclust;  // first cluster; 0 for the FAT12/16 root
    FF_CHAIN chain;
    DWORD sect;   // sector of the next entry; 0: end of the directory
    DWORD index;  // number of the next entry
};

struct FILINFO {
    DWORD fsize;  // bytes; 0 for a directory
    WORD fdate;
    WORD ftime;
    BYTE fattrib;     // AM_*
    TCHAR fname[13];  // 8.3 name, "NAME.EXT", lower-cased where the entry's case flags say
    TCHAR *lfname;    // caller's buffer for the long name: "" when the entry has none
    UINT lfsize;      // size of that buffer; a long name that does not fit reads as ""
};

// An open file.
struct FIL {
    FATFS *fs;  // null: not open
    WORD id;
    BYTE flag;
    DWORD fptr;  // read position: the file offset of the next byte f_read delivers
    DWORD fsize;
    DWORD sclust;  // first cluster; 0 for an empty file
    FF_CHAIN chain;
    DWORD bufsect;  // sector held in buf (0: none)
    BYTE buf[FF_SECTOR_SIZE];
};

// Registers fs as the volume of the path's drive (null: unregisters it). opt 1 mounts
// now: FR_OK means a FAT volume was found; opt 0 mounts at the first use. Objects
// opened on an earlier mount of fs answer FR_INVALID_OBJECT afterwards.
FRESULT f_mount(FATFS *fs, const TCHAR *path, BYTE opt);

// Opens the directory of the path ("SD1:" or "SD1:/" for the root).
FRESULT f_opendir(DIR *dp, const TCHAR *path);
// Next entry, "." and ".." included, deleted entries and volume labels skipped. At
// the end FR_OK with fname[0] == 0, again at every further call. fno null rewinds.
FRESULT f_readdir(DIR *dp, FILINFO *fno);
FRESULT f_closedir(DIR *dp);

// Opens a file for reading (mode FA_READ; anything else is FR_DENIED), at offset 0.
FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode);
// Moves the read position to ofs, or to the end of the file when ofs lies beyond it.
// Reads nothing from the card.
FRESULT f_lseek(FIL *fp, DWORD ofs);
// Reads up to btr bytes at the read position; *br = bytes delivered (fewer at the end
// of the file, or before an error) and fptr advances by *br. Bytes of the sector read
// last come from the object's buffer, without a card read; moving on into the next
// cluster reads one FAT entry, from the FAT sector already held when it covers it.
FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br);
FRESULT f_close(FIL *fp);

DWORD get_fattime();
