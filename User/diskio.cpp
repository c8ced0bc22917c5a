// Disk glue between the FAT module and the two card devices, and the card slot's
// detection and volume choice.
#include "diskio.h"

#include <string.h>

#include "MMC_SD.h"
#include "menu.h"
#include "spi.h"

char SD_Driver_Number[5] = "SD1:";
char SD_Path[512] = "SD1:";
uint8_t sd_status;
uint8_t SD1_flag = 0xFF;  // matches neither level: the first check always acts
volatile uint8_t sd_card_change;
volatile uint8_t sd_card_removed;

namespace {

constexpr BYTE DRIVE_SDIO = 3;  // "SD1"
constexpr BYTE DRIVE_SPI = 4;   // "SD2"
constexpr UINT SECTOR_BYTES = 512;
constexpr DSTATUS INIT_FAILED = 1;
constexpr uint8_t NO_CARD_STATUS = 1;
constexpr char VOLUME_CARD[] = "SD1:";
constexpr char VOLUME_NONE[] = "SD3:";  // names no volume: every FAT call fails

// A transfer is split into pieces the devices take in one call: the SPI-mode
// driver counts sectors in 8 bits, the SDIO driver's DMA channel in 16-bit words.
constexpr UINT PIECE_SECTORS = SD_MAX_BLOCKS_PER_TRANSFER;
static_assert(PIECE_SECTORS <= 255, "the SPI-mode driver's count is 8-bit");

// The card reports busy after a transfer while it finishes; no card stays so for
// longer than a write's programming time (250 ms), so a second means it is gone.
constexpr uint32_t CARD_BUSY_LIMIT_CYCLES = 1000u * 1000u * PULSE_CLOCK_PER_US;

DRESULT sdio_wait_not_busy() {
    const uint32_t start = pulse_clock();
    for (;;) {
        switch (SD_GetStatus()) {
        case SD_TRANSFER_OK: return RES_OK;
        case SD_TRANSFER_BUSY: break;
        case SD_TRANSFER_ERROR: return RES_ERROR;
        }
        if (pulse_clock() - start >= CARD_BUSY_LIMIT_CYCLES) return RES_ERROR;
        board_wait();
    }
}

DRESULT sdio_read(BYTE *buff, DWORD sector, UINT count) {
    const uint64_t address = uint64_t{sector} * SECTOR_BYTES;
    const SD_Error started = count == 1 ? SD_ReadBlock(buff, address, SECTOR_BYTES)
                                        : SD_ReadMultiBlocks(buff, address, SECTOR_BYTES, count);
    if (started != SD_OK || SD_WaitReadOperation() != SD_OK) return RES_ERROR;
    return sdio_wait_not_busy();
}

DRESULT sdio_write(const BYTE *buff, DWORD sector, UINT count) {
    const uint64_t address = uint64_t{sector} * SECTOR_BYTES;
    const SD_Error started = count == 1 ? SD_WriteBlock(buff, address, SECTOR_BYTES)
                                        : SD_WriteMultiBlocks(buff, address, SECTOR_BYTES, count);
    if (started != SD_OK || SD_WaitWriteOperation() != SD_OK) return RES_ERROR;
    return sdio_wait_not_busy();
}

DRESULT spi_read(BYTE *buff, DWORD sector, UINT count) {
    if (SD_ReadDisk(buff, sector, static_cast<uint8_t>(count)) == 0) return RES_OK;
    SD_SPI_SpeedLow();
    SD_SPI_ReadWriteByte(0xFF);
    return RES_ERROR;
}

DRESULT spi_write(const BYTE *buff, DWORD sector, UINT count) {
    return SD_WriteDisk(buff, sector, static_cast<uint8_t>(count)) == 0 ? RES_OK : RES_ERROR;
}

// Runs a transfer piece by piece on its drive; the first failure ends it.
template <typename Buffer>
DRESULT in_pieces(BYTE pdrv, Buffer *buff, DWORD sector, UINT count,
                  DRESULT (*sdio)(Buffer *, DWORD, UINT), DRESULT (*spi)(Buffer *, DWORD, UINT)) {
    if (count == 0) return RES_PARERR;
    if (pdrv != DRIVE_SDIO && pdrv != DRIVE_SPI) return RES_ERROR;
    if (count - 1 > UINT32_MAX - sector) return RES_PARERR;  // beyond the last sector number
    while (count > 0) {
        const UINT n = count < PIECE_SECTORS ? count : PIECE_SECTORS;
        const DRESULT r = (pdrv == DRIVE_SDIO ? sdio : spi)(buff, sector, n);
        if (r != RES_OK) return r;
        buff += n * SECTOR_BYTES;
        sector += n;
        count -= n;
    }
    return RES_OK;
}

void choose_volume(const char *volume) {
    strcpy(SD_Driver_Number, volume);
    strcpy(SD_Path, volume);
}

}  // namespace

DSTATUS disk_initialize(BYTE pdrv) {
    if (pdrv == DRIVE_SDIO) return SD_Init() == SD_OK ? 0 : INIT_FAILED;
    if (pdrv != DRIVE_SPI) return INIT_FAILED;
    if (SD_Initialize() == 0) return 0;
    SD_SPI_SpeedLow();
    SD_SPI_ReadWriteByte(0xFF);
    SD_SPI_SpeedHigh();
    return INIT_FAILED;
}

DSTATUS disk_status(BYTE) { return 0; }

DRESULT disk_read(BYTE pdrv, BYTE *buff, DWORD sector, UINT count) {
    return in_pieces<BYTE>(pdrv, buff, sector, count, sdio_read, spi_read);
}

DRESULT disk_write(BYTE pdrv, const BYTE *buff, DWORD sector, UINT count) {
    return in_pieces<const BYTE>(pdrv, buff, sector, count, sdio_write, spi_write);
}

DRESULT disk_ioctl(BYTE, BYTE, void *) { return RES_OK; }

void SD_Select_Init() {
    choose_volume(VOLUME_NONE);
    sd_status = NO_CARD_STATUS;
    if (!pin_read(SD_DETECT_PIN)) {
        choose_volume(VOLUME_CARD);
        sd_status = SD_Init();
    }
}

void SD_Card_detect() {
    if (pin_read(SD_DETECT_PIN) == SD1_flag) return;
    sd_card_change = 1;
    SD1_flag = pin_read(SD_DETECT_PIN);
    if (SD1_flag) sd_card_removed = 1;  // high: the slot is empty
}

void SD_Card_service() {
    if (!sd_card_change) return;
    sd_card_change = 0;
    sd_plug_detect();
}

DWORD get_fattime() { return 0; }
