// The chip's SDIO controller and DMA 2 channel 4 as the driver sees them through
// sdio_bus.h: registers by offset, with the card in the slot behind them
// (sd_bus_card.cpp). Time is the card clock's: a command, its response and every
// data block take their clocks at SDIO_CK = 72 MHz / (CLKDIV + 2).
//
// Modelled: POWER and CLKCR (no clock, no card traffic), the command path with
// CMDACT, CMDSENT, CMDREND, CCRCFAIL and the 64-clock response time-out; the data
// path for 512-byte blocks in both directions through DMA only, with DCOUNT,
// DBCKEND, DATAEND, the DTIMER time-out, data check failures (a card's read error,
// a bus width the card does not use, a clock above 25 MHz) and overrun/underrun
// when the DMA channel is not set up to take the block. Not modelled: the FIFO
// read by the processor (FIFO reads give 0), stream mode, interrupts.
#include <string.h>

#include "cards_internal.h"
#include "sim_internal.h"
#include "stm32f103/sdio_bus.h"

namespace sim {
namespace {

using namespace regval::sdio;
using cards::BLOCK_BYTES;

constexpr Tick COMMAND_CLOCKS = 48, RESPONSE_GAP_CLOCKS = 2, SHORT_CLOCKS = 48, LONG_CLOCKS = 136;
constexpr Tick RESPONSE_TIMEOUT_CLOCKS = 64;
constexpr Tick BLOCK_GAP_CLOCKS = 8;  // between the blocks of a multi-block read
constexpr uint32_t MAX_DATA_HZ = 25000000;

struct Controller {
    uint32_t power, clkcr, arg, cmd, respcmd, resp[4], dtimer, dlen, dctrl, dcount, sta, mask;
    bool command_active;
    cards::sdbus::Response pending;  // answer delivered when the command event fires
    bool expects_long, expects_response;
    bool data_active;  // the data path moves blocks
    bool hang;
};
Controller ctl;

struct Dma {
    uint8_t *memory;
    uint32_t words_left;
    bool to_card, enabled, complete, failed;
};
Dma dma;

uint8_t block_buffer[BLOCK_BYTES];

// The card clock in core ticks per period; 0 when the card is not clocked.
Tick clock_period() {
    if (ctl.power != POWER_ON || !(ctl.clkcr & CLKCR_CLKEN) || ctl.hang) return 0;
    if (ctl.clkcr & CLKCR_BYPASS) return 1;
    return (ctl.clkcr & CLKCR_CLKDIV_MASK) + 2;
}
uint32_t clock_hz() {
    const Tick p = clock_period();
    return p ? static_cast<uint32_t>(CORE_HZ / p) : 0;
}
unsigned host_width() { return (ctl.clkcr & CLKCR_WIDBUS_MASK) == CLKCR_WIDBUS_4 ? 4 : 1; }
Tick block_ticks() { return (BLOCK_BYTES * 8 / host_width() + 18) * clock_period(); }
bool reading() { return (ctl.dctrl & DCTRL_DTDIR) != 0; }

int slot_command() { return detail::SLOT_SDIO_CMD; }
int slot_data() { return detail::SLOT_SDIO_DATA; }
int slot_timeout() { return detail::SLOT_SDIO_TIMEOUT; }

void arm_timeout() {
    const Tick period = clock_period();
    if (period) event_at(slot_timeout(), now() + Tick{ctl.dtimer} * period);
}

void stop_data(uint32_t flags) {
    ctl.sta |= flags;
    ctl.data_active = false;
    event_cancel(slot_data());
    event_cancel(slot_timeout());
}

// The DMA channel moves one block between memory and the controller; false when
// it cannot (not enabled, wrong direction, too few words left).
bool dma_block(uint8_t *block, unsigned bytes, bool to_card) {
    if (!(ctl.dctrl & DCTRL_DMAEN) || !dma.enabled || dma.to_card != to_card) return false;
    const uint32_t words = (bytes + 3) / 4;
    if (dma.words_left < words) return false;
    if (to_card)
        memcpy(block, dma.memory, bytes);
    else
        memcpy(dma.memory, block, bytes);
    dma.memory += words * 4;
    dma.words_left -= words;
    if (dma.words_left == 0) dma.complete = true;
    return true;
}

void block_done() {
    ctl.dcount -= BLOCK_BYTES;
    ctl.sta |= STA_DBCKEND;
    if (ctl.dcount == 0) {
        stop_data(STA_DATAEND);
        return;
    }
    event_at(slot_data(), now() + block_ticks() + BLOCK_GAP_CLOCKS * clock_period());
    arm_timeout();
}

// A block the card sends arrives whole; it fails its check when the lines or the
// clock do not match what the card drives.
void on_read_block() {
    cards::sdbus::Sent sent{};
    if (!cards::sdbus::next_read_block(block_buffer, &sent)) return;  // the time-out stays armed
    if (!dma_block(block_buffer, sent.bytes, false)) {
        stop_data(STA_RXOVERR);
        return;
    }
    if (sent.bytes < BLOCK_BYTES) return;  // the card left mid-block: the time-out ends it
    const bool garbled = cards::sdbus::bus_width() != host_width() || clock_hz() > MAX_DATA_HZ;
    if (sent.error || garbled) {
        stop_data(STA_DCRCFAIL);
        return;
    }
    block_done();
}

void on_write_block() {
    if (!dma_block(block_buffer, BLOCK_BYTES, true)) {
        stop_data(STA_TXUNDERR);
        return;
    }
    const bool garbled = cards::sdbus::bus_width() != host_width() || clock_hz() > MAX_DATA_HZ;
    if (garbled || !cards::sdbus::take_write_block(block_buffer)) {
        stop_data(STA_DCRCFAIL);  // the card's check status is negative, or absent
        return;
    }
    block_done();
}

void on_data(void *) {
    if (!ctl.data_active) return;
    if (reading())
        on_read_block();
    else
        on_write_block();
}

void on_data_timeout(void *) {
    if (ctl.data_active) stop_data(STA_DTIMEOUT);
}

// A write's data path: the first block leaves at once.
void start_data() {
    ctl.dcount = ctl.dlen;
    ctl.data_active = ctl.dlen > 0;
    if (!ctl.data_active) return;
    arm_timeout();
    if (clock_period()) event_at(slot_data(), now() + block_ticks());
}

void on_command_done(void *) {
    ctl.command_active = false;
    const cards::sdbus::Response &r = ctl.pending;
    if (!ctl.expects_response) {
        ctl.sta |= STA_CMDSENT;
        return;
    }
    if (!r.answered) {
        ctl.sta |= STA_CTIMEOUT;
        return;
    }
    ctl.respcmd = r.index;
    for (int i = 0; i < 4; i++) ctl.resp[i] = r.word[i];
    ctl.sta |= r.check_ok && r.long_form == ctl.expects_long ? STA_CMDREND : STA_CCRCFAIL;
    // A read command the card took: its first block follows the access time.
    if (ctl.data_active && reading()) {
        event_at(slot_data(), now() + cards::options(CardSlot::SDIO).read_access + block_ticks());
        arm_timeout();
    }
}

void start_command() {
    const Tick period = clock_period();
    ctl.command_active = true;
    if (!period) return;  // no clock: the command never leaves
    const uint32_t wait = ctl.cmd & CMD_WAITRESP_MASK;
    ctl.expects_response = wait == CMD_WAITRESP_SHORT || wait == CMD_WAITRESP_LONG;
    ctl.expects_long = wait == CMD_WAITRESP_LONG;
    ctl.pending =
        cards::sdbus::command(static_cast<uint8_t>(ctl.cmd & CMD_INDEX_MASK), ctl.arg, clock_hz());
    Tick clocks = COMMAND_CLOCKS;
    if (ctl.expects_response)
        clocks += ctl.pending.answered
                      ? RESPONSE_GAP_CLOCKS + (ctl.pending.long_form ? LONG_CLOCKS : SHORT_CLOCKS)
                      : RESPONSE_TIMEOUT_CLOCKS;
    event_at(slot_command(), now() + clocks * period);
}

void write_dctrl(uint32_t value) {
    ctl.dctrl = value;
    if (!(value & DCTRL_DTEN)) {
        stop_data(0);
        return;
    }
    // A write's blocks go out as soon as the path is on; a read's come once the
    // card has taken its read command, which must therefore follow.
    if (!reading()) {
        start_data();
        return;
    }
    ctl.dcount = ctl.dlen;
    ctl.data_active = ctl.dlen > 0;
    if (ctl.data_active) arm_timeout();
}

}  // namespace

void detail::sdio_model_reset() {
    ctl = Controller{};
    dma = Dma{};
    event_bind(SLOT_SDIO_CMD, on_command_done, nullptr);
    event_bind(SLOT_SDIO_DATA, on_data, nullptr);
    event_bind(SLOT_SDIO_TIMEOUT, on_data_timeout, nullptr);
}

void sdio_controller_hang(bool hang) { ctl.hang = hang; }

}  // namespace sim

using namespace sim;
using namespace regval::sdio;

uint32_t sdio_reg(Reg reg) {
    switch (reg) {
    case POWER: return ctl.power;
    case CLKCR: return ctl.clkcr;
    case ARG: return ctl.arg;
    case CMD: return ctl.cmd;
    case RESPCMD: return ctl.respcmd;
    case RESP1: return ctl.resp[0];
    case RESP2: return ctl.resp[1];
    case RESP3: return ctl.resp[2];
    case RESP4: return ctl.resp[3];
    case DTIMER: return ctl.dtimer;
    case DLEN: return ctl.dlen;
    case DCTRL: return ctl.dctrl;
    case DCOUNT: return ctl.dcount;
    case STA:
        return ctl.sta | (ctl.command_active ? STA_CMDACT : 0u) |
               (ctl.data_active ? (reading() ? STA_RXACT : STA_TXACT) : 0u);
    case MASK: return ctl.mask;
    default: return 0;  // ICR reads 0; FIFOCNT and FIFO are not modelled
    }
}

void sdio_reg_write(Reg reg, uint32_t value) {
    switch (reg) {
    case POWER: ctl.power = value & 3u; break;
    case CLKCR: ctl.clkcr = value & 0x7FFFu; break;
    case ARG: ctl.arg = value; break;
    case CMD:
        ctl.cmd = value & 0x7FFFu;
        if (!(value & CMD_CPSMEN)) {  // the command path off: a command under way is dropped
            ctl.command_active = false;
            event_cancel(slot_command());
        } else if (!ctl.command_active) {
            start_command();
        }
        break;
    case DTIMER: ctl.dtimer = value; break;
    case DLEN: ctl.dlen = value & 0x01FFFFFFu; break;
    case DCTRL: write_dctrl(value & 0xFFFu); break;
    case ICR: ctl.sta &= ~(value & ICR_STATIC_FLAGS); break;
    case MASK: ctl.mask = value; break;
    default: break;
    }
}

void sdio_clocks_on() {}

void sdio_dma_start(void *memory, uint32_t words, bool to_card) {
    dma = Dma{static_cast<uint8_t *>(memory), words & 0xFFFFu, to_card, true, false, false};
}
bool sdio_dma_complete() { return dma.complete; }
bool sdio_dma_failed() { return dma.failed; }
void sdio_dma_stop() { dma = Dma{}; }
