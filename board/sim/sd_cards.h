// The simulated SD cards, for the world (sim/, printer-sim) and tests.
//
// Two slots, each behind what the firmware drives on the board:
//   CardSlot::SDIO  the card slot on the SDIO controller (drive 3, "SD1"): an SD
//                   memory card answering commands and data blocks on the
//                   controller's register model; its card-detect switch pulls PC7
//                   low while the card is in;
//   CardSlot::SPI   the SPI-mode card on SPI bus 2 (drive 4, "SD2"), answering
//                   byte by byte, selected by PD8 (sampled at every clocked byte:
//                   PD8 toggles while no clock runs pass unseen, as on a card).
// A card holds an image: a file (read with pread, never written: blocks the
// firmware writes are kept in memory) or bytes the caller keeps alive. Blocks past
// the image's end read as zeros. Every card starts powered down and must be
// initialised by the driver; pulling a card and putting it back power-cycles it.
//
// sim::reset() takes both cards out and clears their faults and counters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim.h"

namespace sim {

enum class CardSlot : uint8_t { SDIO, SPI };

enum class CardKind : uint8_t {
    AUTO,        // SD version 2: high capacity above 2 GB, else standard capacity
    MMC,         // refuses ACMD41, takes CMD1 (SPI); no answer to CMD55 (SDIO)
    SD_V1,       // knows no CMD8; standard capacity
    SD_V2_SC,    // version 2, standard capacity (byte addresses)
    SD_V2_HC,    // version 2, high capacity (block addresses); stays busy without HCS
    STUCK_IDLE,  // version 2 that never finishes its power-up (ACMD41 busy for ever)
    SILENT,      // in the slot, never answers (every SPI byte 0xFF, no SDIO response)
    GARBAGE,     // answers noise: random SPI bytes, SDIO responses that fail their check
};

struct CardOptions {
    CardKind kind = CardKind::AUTO;
    uint64_t blocks = 0;          // capacity in 512-byte blocks; 0: the image's size
    Tick power_up = 20 * MS;      // from the first ACMD41 (or CMD1) until the card is ready
    Tick read_access = 200 * US;  // read command to the first data byte
    Tick write_busy = 1 * MS;     // programming time of a written block
    uint8_t spi_ncr = 2;          // SPI filler bytes before a response (1..8)
    uint32_t seed = 1;            // noise of a GARBAGE card and of differing reads
};

// Puts a card holding the image into the slot (replacing any card there).
// False, and the slot left empty, when the file cannot be opened or is empty.
bool card_insert(CardSlot slot, const char *image_path, const CardOptions &options = CardOptions());
bool card_insert_bytes(CardSlot slot, const uint8_t *image, size_t size,
                       const CardOptions &options = CardOptions());
void card_remove(CardSlot slot);  // the slot empty, the image forgotten

// Puts the card back into its slot (in) or pulls it out (!in): the one call
// for a key, a timed option or a scripted "card out"/"card in". A card pulled in
// the middle of a transfer stops there. Without an inserted image the slot's
// switch still follows (the SDIO card-detect pin), and the card answers nothing.
void card_set_present(CardSlot slot, bool in);
bool card_present(CardSlot slot);  // the card is in the slot
// The same change at virtual time `when` (several may be planned; in time order).
void card_set_present_at(CardSlot slot, bool in, Tick when);

// Faults on demand. Each applies to reads of `block` (CARD_ANY_BLOCK: any block),
// the first `skip` such reads passing untouched, then the next `times` of them.
enum class CardFault : uint8_t {
    DIFFERING_READ,  // the data differs from the previous read of the block (a flipped byte)
    READ_ERROR,      // the card reports the read failed (SPI: error token; SDIO: bad data check)
    PULL_MID_READ,   // the card leaves the slot half way through sending the block
};
constexpr uint64_t CARD_ANY_BLOCK = UINT64_MAX;
void card_fault(CardSlot slot, CardFault fault, uint64_t block = CARD_ANY_BLOCK, uint32_t times = 1,
                uint32_t skip = 0);
void card_clear_faults(CardSlot slot);

struct CardStats {
    uint64_t commands = 0;  // commands the card took (answered or not)
    // Blocks the card began to send (in a multi-block read the card may have begun
    // the block after the last one the host takes before the stop reaches it).
    uint64_t blocks_read = 0;
    uint64_t blocks_written = 0;
    uint64_t last_block = 0;  // block of the last read or write
    uint64_t faults_applied = 0;
    // Commands of the identification phase sent faster than 400 kHz (SDIO: the
    // card ignores them; SPI: counted only).
    uint64_t fast_identification = 0;
    uint64_t cs_aborts = 0;  // SPI: card select raised in the middle of a command
};
const CardStats &card_stats(CardSlot slot);

// Test aid: the SDIO controller stops signalling anything (as with its clock gone),
// so only the driver's own bounds end its waits.
void sdio_controller_hang(bool hang);

}  // namespace sim
