// Half-word access to the internal program flash.
//
// Reads are plain memory reads. STMFLASH_Write hides the erase-before-write rule:
// it rewrites whole pages through STMFLASH_BUF so that every half-word of a
// touched page outside the written range keeps its content. STMFLASH_Write_NoCheck
// programs erased locations only. Writes come from one context at a time
// (STMFLASH_BUF is shared); the flash must be unlocked around NoCheck by its caller.
#pragma once

#include <stdint.h>

constexpr uint32_t STM_FLASH_BASE = 0x08000000u;
constexpr uint32_t STM_FLASH_END = 0x0807FFFFu;  // last byte of the 512 KB
constexpr uint16_t STM_SECTOR_HALFWORDS = 1024;  // one 2 KB page

extern uint16_t STMFLASH_BUF[STM_SECTOR_HALFWORDS];

uint16_t STMFLASH_ReadHalfWord(uint32_t faddr);
void STMFLASH_Read(uint32_t ReadAddr, uint16_t *pBuffer, uint16_t NumToRead);
void STMFLASH_Write_NoCheck(uint32_t WriteAddr, const uint16_t *pBuffer, uint16_t NumToWrite);
void STMFLASH_Write(uint32_t WriteAddr, const uint16_t *pBuffer, uint16_t NumToWrite);
