// Stand-in for the FAT module until it is built: no volume can be mounted, so
// every operation reports that the drive is not ready and callers act as with
// no card in the slot.
#include "ff.h"

FRESULT f_mount(FATFS *, const TCHAR *, BYTE) { return FR_NOT_READY; }
FRESULT f_opendir(DIR *, const TCHAR *) { return FR_NOT_READY; }
FRESULT f_readdir(DIR *, FILINFO *) { return FR_NOT_READY; }
FRESULT f_closedir(DIR *) { return FR_NOT_READY; }
FRESULT f_open(FIL *, const TCHAR *, BYTE) { return FR_NOT_READY; }
FRESULT f_lseek(FIL *, DWORD) { return FR_NOT_READY; }
FRESULT f_read(FIL *, void *, UINT, UINT *br) {
    if (br) *br = 0;
    return FR_NOT_READY;
}
FRESULT f_close(FIL *) { return FR_NOT_READY; }
