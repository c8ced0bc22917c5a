// Between the simulated cards' store (images, faults, counters) and the two
// protocol models: the SD-bus card behind the SDIO register model and the
// SPI-mode card on SPI2. Not for the firmware or the world.
#pragma once

#include "sd_cards.h"

namespace sim {
namespace cards {

constexpr unsigned BLOCK_BYTES = 512;

// The card in a slot as the protocol models see it.
bool inserted(CardSlot slot);  // an image is in the slot (present or pulled)
bool present(CardSlot slot);   // ... and the card holding it is in
CardKind kind(CardSlot slot);  // never AUTO
const CardOptions &options(CardSlot slot);
uint64_t capacity_blocks(CardSlot slot);
bool high_capacity(CardSlot slot);  // block addresses on the bus
bool version_2(CardSlot slot);      // answers CMD8
// The blocks a command may address: a standard-capacity card holds at most 4 GB.
uint64_t addressable_blocks(CardSlot slot);
CardStats &stats(CardSlot slot);
uint32_t noise(CardSlot slot);  // the card's next pseudo-random word

// One block for a transfer, with the fault planned for it applied. `out` holds the
// block as sent (a differing read: altered; a read error: the bad data).
struct BlockRead {
    bool error;        // the card reports a failed read
    unsigned pull_at;  // the card leaves the slot after this many bytes (BLOCK_BYTES: not)
};
BlockRead read_block(CardSlot slot, uint64_t block, uint8_t *out);
void write_block(CardSlot slot, uint64_t block, const uint8_t *in);
void pull_now(CardSlot slot);  // the card leaves (fault or user)

// Protocol models back to a powered-down card (at insertion, pull and reset).
void sd_bus_card_power_cycle();
void spi_card_power_cycle();
void spi_card_attach();  // puts the SPI-mode card on the bus

// The SD-bus card, as the SDIO controller model talks to it.
namespace sdbus {
struct Response {
    bool answered;
    bool long_form;
    bool check_ok;     // the response's check value is right (R3 carries none: false)
    uint8_t index;     // RESPCMD
    uint32_t word[4];  // RESP1..RESP4
};
// The card's answer to a command clocked at `clock_hz`.
Response command(uint8_t index, uint32_t arg, uint32_t clock_hz);
// The next block the card sends in a read (false: it sends none, not reading or gone).
struct Sent {
    bool error;      // the data's check fails
    unsigned bytes;  // bytes sent before the card stopped (BLOCK_BYTES: the whole block)
};
bool next_read_block(uint8_t *out, Sent *sent);
bool take_write_block(const uint8_t *in);  // false: the card is not receiving
unsigned bus_width();                      // data lines the card drives (1 or 4)
}  // namespace sdbus

}  // namespace cards

namespace detail {
uint32_t spi2_clock_hz();  // SPI2's clock from its divider
}  // namespace detail

}  // namespace sim
