// Half-word access to the internal program flash (see stmflash.h).
#include "stmflash.h"

#include "board.h"

static_assert(STM_FLASH_BASE == FLASH_BASE_ADDR, "flash base");
static_assert(STM_FLASH_END == FLASH_BASE_ADDR + FLASH_SIZE_BYTES - 1, "flash size");
static_assert(STM_SECTOR_HALFWORDS * 2u == FLASH_PAGE_BYTES, "page size");

uint16_t STMFLASH_BUF[STM_SECTOR_HALFWORDS];

uint16_t STMFLASH_ReadHalfWord(uint32_t faddr) { return flash_read_halfword(faddr); }

void STMFLASH_Read(uint32_t ReadAddr, uint16_t *pBuffer, uint16_t NumToRead) {
    for (uint16_t i = 0; i < NumToRead; i++) {
        pBuffer[i] = STMFLASH_ReadHalfWord(ReadAddr);
        ReadAddr += 2;
    }
}

void STMFLASH_Write_NoCheck(uint32_t WriteAddr, const uint16_t *pBuffer, uint16_t NumToWrite) {
    for (uint16_t i = 0; i < NumToWrite; i++) {
        flash_program_halfword(WriteAddr, pBuffer[i]);
        WriteAddr += 2;
    }
}

// An odd address cannot be programmed as a half-word; it is refused like an
// address outside the flash rather than written one byte off. A range that runs
// past the end of the flash is cut at the end.
void STMFLASH_Write(uint32_t WriteAddr, const uint16_t *pBuffer, uint16_t NumToWrite) {
    if (WriteAddr < STM_FLASH_BASE || WriteAddr > STM_FLASH_END || (WriteAddr & 1u)) return;
    constexpr uint32_t pages = FLASH_SIZE_BYTES / FLASH_PAGE_BYTES;
    flash_unlock();
    uint32_t offset = WriteAddr - STM_FLASH_BASE;
    uint32_t page = offset / FLASH_PAGE_BYTES;
    uint16_t off = (offset % FLASH_PAGE_BYTES) / 2;
    uint16_t n = STM_SECTOR_HALFWORDS - off;
    if (NumToWrite <= n) n = NumToWrite;
    for (;;) {
        const uint32_t page_addr = STM_FLASH_BASE + page * FLASH_PAGE_BYTES;
        STMFLASH_Read(page_addr, STMFLASH_BUF, STM_SECTOR_HALFWORDS);
        bool erased = true;
        for (uint16_t i = 0; i < n; i++) {
            if (STMFLASH_BUF[off + i] != 0xFFFF) {
                erased = false;
                break;
            }
        }
        if (!erased) {
            flash_erase_page(page_addr);
            for (uint16_t i = 0; i < n; i++) STMFLASH_BUF[off + i] = pBuffer[i];
            STMFLASH_Write_NoCheck(page_addr, STMFLASH_BUF, STM_SECTOR_HALFWORDS);
        } else {
            STMFLASH_Write_NoCheck(page_addr + off * 2u, pBuffer, n);
        }
        if (n == NumToWrite || page + 1 >= pages) break;
        pBuffer += n;
        NumToWrite -= n;
        page++;
        off = 0;
        n = NumToWrite < STM_SECTOR_HALFWORDS ? NumToWrite : STM_SECTOR_HALFWORDS;
    }
    flash_lock();
}
