// Internal flash of the host stand-in: 512 KB that behave like the chip's.
//
// - The array starts erased (0xFF), or holds the contents of the attached file.
// - Erase and program are refused while the flash is locked.
// - A page erase sets its 2048 bytes to 0xFF.
// - A half-word can be programmed only when it reads 0xFFFF, except that 0x0000
//   can be programmed over anything (clearing bits needs no erase); otherwise the
//   program fails and the cell is left unchanged.
// - Every applied erase or program is written through to the attached file, so
//   the contents survive a restart of the simulator.
// - Power-cut injection: after a given number of further applied operations, every
//   later erase/program is silently dropped, as if the chip had lost power.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "sim.h"
#include "sim_internal.h"

namespace {

uint8_t memory[FLASH_SIZE_BYTES];
bool memory_ready;                     // false until the array has been filled erased once
FILE *backing;                         // attached file, or null
bool unlocked;                         // false at reset, as on the chip
uint32_t applied_ops;                  // erase and program operations applied since reset
uint32_t ops_before_cut = UINT32_MAX;  // UINT32_MAX: no power cut pending

uint8_t *contents() {
    if (!memory_ready) {
        memset(memory, 0xFF, sizeof memory);
        memory_ready = true;
    }
    return memory;
}

void write_through(uint32_t offset, uint32_t length) {
    if (!backing) return;
    if (fseek(backing, static_cast<long>(offset), SEEK_SET) == 0) {
        fwrite(contents() + offset, 1, length, backing);
        fflush(backing);
    }
}

bool in_flash(uint32_t address, uint32_t length) {
    return address >= FLASH_BASE_ADDR && address - FLASH_BASE_ADDR <= FLASH_SIZE_BYTES - length;
}

// True when the power is still on for one more operation.
bool power_on() {
    if (ops_before_cut == UINT32_MAX) return true;
    if (ops_before_cut == 0) return false;
    ops_before_cut--;
    return true;
}

}  // namespace

void flash_model_reset() {
    unlocked = false;
    applied_ops = 0;
    ops_before_cut = UINT32_MAX;
}

void flash_unlock() { unlocked = true; }
void flash_lock() { unlocked = false; }

bool flash_erase_page(uint32_t address) {
    if (!unlocked || !in_flash(address, 1)) return false;
    if (!power_on()) return true;  // nobody is left to see the result
    const uint32_t start = (address - FLASH_BASE_ADDR) / FLASH_PAGE_BYTES * FLASH_PAGE_BYTES;
    memset(contents() + start, 0xFF, FLASH_PAGE_BYTES);
    applied_ops++;
    write_through(start, FLASH_PAGE_BYTES);
    return true;
}

bool flash_program_halfword(uint32_t address, uint16_t value) {
    if (!unlocked || (address & 1u) || !in_flash(address, 2)) return false;
    uint8_t *cell = contents() + (address - FLASH_BASE_ADDR);
    const uint16_t old = static_cast<uint16_t>(cell[0] | cell[1] << 8);
    if (old != 0xFFFF && value != 0x0000) return false;
    if (!power_on()) return true;
    cell[0] = static_cast<uint8_t>(value);
    cell[1] = static_cast<uint8_t>(value >> 8);
    applied_ops++;
    write_through(address - FLASH_BASE_ADDR, 2);
    return true;
}

uint16_t flash_read_halfword(uint32_t address) {
    if ((address & 1u) || !in_flash(address, 2)) return 0xFFFF;
    const uint8_t *cell = contents() + (address - FLASH_BASE_ADDR);
    return static_cast<uint16_t>(cell[0] | cell[1] << 8);
}

namespace sim {

bool flash_attach_file(const char *path) {
    if (backing) {
        fclose(backing);
        backing = nullptr;
    }
    uint8_t *bytes = contents();
    FILE *file = fopen(path, "r+b");
    if (file) {
        // A short file holds the start of the flash; the rest reads erased.
        const size_t got = fread(bytes, 1, FLASH_SIZE_BYTES, file);
        memset(bytes + got, 0xFF, FLASH_SIZE_BYTES - got);
    } else {
        // Never truncate a file that exists but cannot be opened for writing.
        if (FILE *readable = fopen(path, "rb")) {
            fclose(readable);
            return false;
        }
        file = fopen(path, "w+b");
        if (!file) return false;
        memset(bytes, 0xFF, FLASH_SIZE_BYTES);
    }
    backing = file;
    write_through(0, FLASH_SIZE_BYTES);  // the file always holds the whole flash
    return true;
}

uint8_t *flash_bytes() { return contents(); }

void flash_fill_erased() {
    memset(contents(), 0xFF, FLASH_SIZE_BYTES);
    write_through(0, FLASH_SIZE_BYTES);
}

void flash_cut_after(uint32_t ops) { ops_before_cut = ops; }

uint32_t flash_op_count() { return applied_ops; }

}  // namespace sim
