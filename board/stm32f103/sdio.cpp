// SDIO card slot on the chip. The SDIO driver arrives with the SD card stack; until
// then every operation answers that no card is there, so the firmware reports
// "SD init fail" and runs on without the card.
#include "board.h"

void SD_LowLevel_Init() {}
SD_Error SD_Init() { return SD_CMD_RSP_TIMEOUT; }
SD_Error SD_ReadBlock(uint8_t *, uint64_t, uint16_t) { return SD_CMD_RSP_TIMEOUT; }
SD_Error SD_ReadMultiBlocks(uint8_t *, uint64_t, uint16_t, uint32_t) { return SD_CMD_RSP_TIMEOUT; }
SD_Error SD_WriteBlock(const uint8_t *, uint64_t, uint16_t) { return SD_CMD_RSP_TIMEOUT; }
SD_Error SD_WriteMultiBlocks(const uint8_t *, uint64_t, uint16_t, uint32_t) { return SD_CMD_RSP_TIMEOUT; }
SD_Error SD_WaitReadOperation() { return SD_CMD_RSP_TIMEOUT; }
SD_Error SD_WaitWriteOperation() { return SD_CMD_RSP_TIMEOUT; }
SDTransferState SD_GetStatus() { return SD_TRANSFER_ERROR; }
