// The seam between the FAT module and the card devices: the five disk_*
// operations, implemented by the disk glue (User/diskio.cpp). The FAT module
// reaches sectors only through these; sectors are 512 bytes.
//
// Physical drives: 3 = SDIO slot ("SD1"), 4 = SPI-mode card on SPI2 ("SD2");
// every other drive fails. Callers: the FAT module only, from the main loop.
#pragma once

#include "ff.h"

typedef BYTE DSTATUS;
constexpr DSTATUS STA_NOINIT = 0x01;  // drive not initialised

enum DRESULT : uint8_t {
    RES_OK = 0,
    RES_ERROR = 1,
    RES_WRPRT = 2,
    RES_NOTRDY = 3,
    RES_PARERR = 4,
};

DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE *buff, DWORD sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE *buff, DWORD sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void *buff);
