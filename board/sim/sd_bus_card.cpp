// The SD memory card in the SDIO slot, at the level of SD-bus commands and data
// blocks (the register model in sdio_model.cpp clocks it).
//
// States as on a card: idle -> ready (ACMD41 done) -> ident (CMD2) -> stby (CMD3
// gives the address) -> tran (CMD7) <-> data (reads) / rcv (writes) / prg. A
// command the card does not take in its state, or addressed to another card,
// gets no response; an illegal one also sets ILLEGAL_COMMAND in the next status.
// Identification-phase commands clocked above 400 kHz go unheard.
#include "cards_internal.h"

namespace sim {
namespace cards {
namespace {

// The order is part of the logic: status_word() shifts the value into the status from bit 9, and
// the tests "<= IDENT" and "< STBY" separate the identification phase from the addressed one.
// Inserting or moving a state changes both.
enum State : uint8_t { IDLE, READY, IDENT, STBY, TRAN, DATA, RCV, PRG, INACTIVE };

constexpr uint32_t OCR_WINDOW = 0x00FF8000, OCR_CCS = 1u << 30, OCR_POWERED_UP = 1u << 31;
constexpr uint32_t ST_OUT_OF_RANGE = 1u << 31, ST_ADDRESS_ERROR = 1u << 30,
                   ST_ILLEGAL_COMMAND = 1u << 22, ST_READY_FOR_DATA = 1u << 8, ST_APP_CMD = 1u << 5;
constexpr uint16_t CARD_RCA = 0x4D2B;
constexpr uint32_t IDENT_MAX_HZ = 400000;
// All six index bits set, for responses that do not carry a command index (CID, CSD and OCR).
constexpr uint32_t NO_INDEX = 0x3F;

struct BusCard {
    State state;
    bool app;  // the previous command was CMD55
    bool power_up_begun;
    // Has a meaning only once power_up_begun is set.
    Tick ready_at;
    // Address, range and block-length errors collect here too, until status_word() hands them out.
    uint32_t pending;  // status bits for the next response (ILLEGAL_COMMAND)
    unsigned width;
    uint64_t next_block;
    bool multi;
    Tick busy_until;
};
BusCard bus;

const CardSlot SLOT = CardSlot::SDIO;

bool high_capacity() { return cards::high_capacity(SLOT); }
bool version_2() { return cards::version_2(SLOT); }
uint64_t blocks() { return addressable_blocks(SLOT); }

// No event ends programming. The state catches up when the next command arrives, so this must run
// before a command's state is tested.
void settle() {
    if (bus.state == PRG && now() >= bus.busy_until) bus.state = TRAN;
}

// Reading the status clears the pending errors, so each is reported once. The state goes in as it
// is at the call, so callers that must report the old state build the response before changing it.
// An idle transfer state gives 4 << 9 | 0x100 = 0x900.
uint32_t status_word() {
    uint32_t s = bus.pending | (uint32_t{bus.state} << 9);
    if (bus.state == TRAN) s |= ST_READY_FOR_DATA;
    if (bus.app) s |= ST_APP_CMD;
    bus.pending = 0;
    return s;
}

cards::sdbus::Response none() { return {}; }
cards::sdbus::Response short_response(uint8_t index, uint32_t value, bool check_ok = true) {
    cards::sdbus::Response r{};
    r.answered = true;
    r.check_ok = check_ok;
    r.index = index;
    r.word[0] = value;
    return r;
}
cards::sdbus::Response r1(uint8_t index) { return short_response(index, status_word()); }

// w[0] holds bits 127..96 and w[3] bits 31..0. Bits are only ORed in, so the array must start
// zeroed, and value bits above the field are dropped. A field may straddle words: in 73..62, bit
// 64 lands in w[1] bit 0 and bit 62 in w[2] bit 30.
void set_bits(uint32_t w[4], unsigned hi, unsigned lo, uint64_t value) {
    for (unsigned b = lo; b <= hi; b++, value >>= 1)
        if (value & 1) w[(127 - b) / 32] |= 1u << (b % 32);
}

cards::sdbus::Response long_response(const uint32_t reg[4]) {
    cards::sdbus::Response r{};
    r.answered = r.long_form = r.check_ok = true;
    r.index = NO_INDEX;
    for (int i = 0; i < 4; i++) r.word[i] = reg[i];
    r.word[3] &= ~1u;  // the controller reads bit 0 as 0
    return r;
}

cards::sdbus::Response cid() {
    uint32_t w[4] = {};
    set_bits(w, 127, 120, 0x5A);         // manufacturer
    set_bits(w, 103, 64, 0x53494D4344);  // product name "SIMCD"
    set_bits(w, 0, 0, 1);
    return long_response(w);
}

// Capacity as the CSD gives it: version 1 in units of 2^(C_SIZE_MULT + 2) blocks
// of 2^READ_BL_LEN bytes, version 2 in 512 KB units; rounded up.
cards::sdbus::Response csd() {
    uint32_t w[4] = {};
    const uint64_t n = blocks();
    set_bits(w, 103, 96, 0x32);  // 25 MHz
    if (high_capacity()) {
        set_bits(w, 127, 126, 1);
        set_bits(w, 83, 80, 9);
        set_bits(w, 69, 48, (n + 1023) / 1024 - 1);
    } else {
        unsigned block_len = 9;
        // Takes the smallest block length whose step count fits the 12-bit C_SIZE. For 3,000,000
        // blocks, 512-block steps need 5860, too many; 1024-block steps need 2930, so block_len is
        // 10 and C_SIZE 2929.
        while (block_len < 11 &&
               (n + (512ull << (block_len - 9)) - 1) / (512ull << (block_len - 9)) > 4096)
            block_len++;
        const uint64_t unit = 512ull << (block_len - 9);  // blocks per C_SIZE step, C_SIZE_MULT 7
        set_bits(w, 83, 80, block_len);
        set_bits(w, 73, 62, (n + unit - 1) / unit - 1);
        set_bits(w, 49, 47, 7);
    }
    set_bits(w, 0, 0, 1);
    return long_response(w);
}

cards::sdbus::Response power_up_condition(uint32_t arg) {
    if (bus.state != IDLE) return none();
    if (!(arg & OCR_WINDOW)) return short_response(NO_INDEX, OCR_WINDOW, false);  // an inquiry
    // The timer starts at the first request that offers a voltage, and once only; otherwise each
    // poll would push ready_at further away.
    if (!bus.power_up_begun) {
        bus.power_up_begun = true;
        bus.ready_at = now() + options(SLOT).power_up;
    }
    // A refusing card still answers, but without the powered-up bit and staying in IDLE, so the
    // host sees a card that is busy for ever.
    const bool refuses =
        kind(SLOT) == CardKind::STUCK_IDLE || (high_capacity() && !(arg & OCR_CCS));
    if (refuses || now() < bus.ready_at) return short_response(NO_INDEX, OCR_WINDOW, false);
    bus.state = READY;
    return short_response(NO_INDEX, OCR_WINDOW | OCR_POWERED_UP | (high_capacity() ? OCR_CCS : 0),
                          false);
}

// Address check of a transfer: a standard-capacity card takes byte offsets of
// whole blocks, a high-capacity card block numbers.
uint32_t transfer_errors(uint32_t arg, uint64_t *block) {
    if (!high_capacity() && arg % BLOCK_BYTES) return ST_ADDRESS_ERROR;
    *block = high_capacity() ? arg : arg / BLOCK_BYTES;
    // Only the first block is checked here; a multi-block read that runs off the end is caught in
    // next_read_block().
    return *block >= blocks() ? ST_OUT_OF_RANGE : 0;
}

cards::sdbus::Response transfer(uint8_t index, uint32_t arg, State to, bool multi) {
    uint64_t block = 0;
    const uint32_t errors = transfer_errors(arg, &block);
    // Errors are added before r1() so that this very response carries them. The state changes
    // after it, so the response still reports TRAN; on an error the card stays there and no data
    // follows.
    bus.pending |= errors;
    cards::sdbus::Response r = r1(index);
    if (!errors) {
        bus.state = to;
        bus.next_block = block;
        bus.multi = multi;
    }
    return r;
}

bool addressed(uint32_t arg) { return (arg >> 16) == CARD_RCA; }

cards::sdbus::Response app_command(uint8_t index, uint32_t arg) {
    switch (index) {
    case 41: return power_up_condition(arg);
    case 6:
        if (bus.state != TRAN) break;
        bus.width = (arg & 3) == 2 ? 4 : 1;
        return r1(index);
    case 23:
        if (bus.state != TRAN) break;
        return r1(index);
    }
    return none();
}

cards::sdbus::Response identification(uint8_t index, uint32_t arg) {
    switch (index) {
    case 8:
        if (!version_2() || bus.state != IDLE) return none();
        return short_response(index, arg & 0xFFF);
    // The card has no address yet, so the argument is not checked. The flag is set before the
    // status is built, so the response already shows ST_APP_CMD.
    case 55:
        if (kind(SLOT) == CardKind::MMC) return none();
        bus.app = true;
        return short_response(index, status_word());
    case 2:
        if (bus.state != READY) return none();
        bus.state = IDENT;
        return cid();
    case 3:
        if (bus.state != IDENT && bus.state != STBY) return none();
        bus.state = STBY;
        // The status half reports IDENT, the state before the command, even when CMD3 is repeated
        // in STBY.
        return short_response(index, uint32_t{CARD_RCA} << 16 | (uint32_t{IDENT} << 9));
    }
    return none();
}

cards::sdbus::Response addressed_command(uint8_t index, uint32_t arg) {
    switch (index) {
    case 9:
        if (bus.state != STBY || !addressed(arg)) return none();
        return csd();
    case 7:
        // Selecting another address deselects this card, without a response.
        if (!addressed(arg)) {
            if (bus.state == TRAN) bus.state = STBY;
            return none();
        }
        if (bus.state != STBY) break;
        {
            cards::sdbus::Response r = r1(index);
            bus.state = TRAN;
            return r;
        }
    case 13:
        if (!addressed(arg) || bus.state < STBY) return none();
        return r1(index);
    case 55:
        if (!addressed(arg)) return none();
        bus.app = true;
        return short_response(index, status_word());
    case 12: {
        if (bus.state != DATA && bus.state != RCV) break;
        cards::sdbus::Response r = r1(index);
        // A stopped write programs until busy_until, counted from the last block taken; a stopped
        // read is ready at once.
        bus.state = bus.state == DATA ? TRAN : PRG;
        return r;
    }
    case 16:
        if (bus.state != TRAN) break;
        if (!high_capacity() && arg != BLOCK_BYTES) bus.pending |= 1u << 29;  // BLOCK_LEN_ERROR
        return r1(index);
    case 17:
    case 18:
        if (bus.state != TRAN) break;
        return transfer(index, arg, DATA, index == 18);
    case 24:
    case 25:
        if (bus.state != TRAN) break;
        return transfer(index, arg, RCV, index == 25);
    default: break;
    }
    // Reached by each break above: the command goes unanswered, and the bit shows up in the next
    // status the card sends.
    bus.pending |= ST_ILLEGAL_COMMAND;
    return none();
}

cards::sdbus::Response garbage() {
    cards::sdbus::Response r{};
    r.answered = true;
    r.check_ok = (noise(SLOT) & 3) == 0;
    r.index = static_cast<uint8_t>(noise(SLOT) & 0x3F);
    for (uint32_t &w : r.word) w = noise(SLOT);
    return r;
}

}  // namespace

// The initialiser is positional, so it must follow the field order of BusCard. The bus width
// returns to 1.
void sd_bus_card_power_cycle() { bus = BusCard{IDLE, false, false, 0, 0, 1, 0, false, 0}; }

namespace sdbus {

Response command(uint8_t index, uint32_t arg, uint32_t clock_hz) {
    if (!present(SLOT)) return none();
    stats(SLOT).commands++;
    if (bus.state <= IDENT && clock_hz > IDENT_MAX_HZ) {
        stats(SLOT).fast_identification++;
        return none();
    }
    switch (kind(SLOT)) {
    case CardKind::SILENT: return none();
    case CardKind::GARBAGE: return garbage();
    default: break;
    }
    settle();
    // The flag covers one command only. It is cleared before dispatch so that a CMD55 handled
    // below can set it again.
    const bool app = bus.app;
    bus.app = false;
    if (index == 0) {
        sd_bus_card_power_cycle();
        return none();
    }
    if (app) {
        const Response r = app_command(index, arg);
        // These three stay application commands even when unanswered. Other indices after CMD55
        // fall through and are handled as plain commands.
        if (r.answered || index == 41 || index == 6 || index == 23) return r;
    }
    if (bus.state <= IDENT || index == 8) return identification(index, arg);
    return addressed_command(index, arg);
}

// False means no block comes; the controller then leaves its data time-out running.
bool next_read_block(uint8_t *out, Sent *sent) {
    if (!present(SLOT) || bus.state != DATA) return false;
    if (bus.next_block >= blocks()) {  // a multi-block read ran past the end
        bus.pending |= ST_OUT_OF_RANGE;
        return false;
    }
    const BlockRead r = read_block(SLOT, bus.next_block++, out);
    sent->error = r.error;
    sent->bytes = r.pull_at;
    if (r.pull_at < BLOCK_BYTES) pull_now(SLOT);
    // The pull above may just have emptied the slot, so the state moves on only if the card is
    // still there. A multi-block read stays in DATA until CMD12.
    if (!bus.multi && present(SLOT)) bus.state = TRAN;
    return true;
}

// A refused block is reported by the controller as a failed data check. In a multi-block write the
// card stays in RCV, and each block moves busy_until on.
bool take_write_block(const uint8_t *in) {
    if (!present(SLOT) || bus.state != RCV || bus.next_block >= blocks()) return false;
    write_block(SLOT, bus.next_block++, in);
    bus.busy_until = now() + options(SLOT).write_busy;
    if (!bus.multi) bus.state = PRG;
    return true;
}

unsigned bus_width() { return bus.width; }

}  // namespace sdbus
}  // namespace cards
}  // namespace sim
