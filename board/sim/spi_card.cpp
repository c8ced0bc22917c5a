// The SPI-mode card on SPI bus 2, byte by byte: every byte the chip clocks goes
// in on MOSI while the card's next byte comes out on MISO.
//
// The card samples its select line (PD8) at each clocked byte: deselected, it
// reads nothing, sends 0xFF and forgets a half-received command; toggles of PD8
// between bytes, with no clock running, leave no trace. A card starts in SD mode
// and enters SPI mode on CMD0 (with its right check value) while selected; until
// its power-up has finished (ACMD41, or CMD1 for an MMC) it takes only the
// identification commands. Responses follow 1..8 filler bytes; data blocks follow
// the card's access time as 0xFF fillers, then the token, 512 bytes and the CRC16;
// after a written block the card answers 0x05 and holds MISO low while busy.
#include <string.h>

#include "cards_internal.h"
#include "sim_internal.h"

namespace sim {
namespace cards {
namespace {

const CardSlot SLOT = CardSlot::SPI;
constexpr Pin CARD_SELECT = PD8;

constexpr uint8_t R1_READY = 0x00, R1_IDLE = 0x01, R1_ILLEGAL = 0x04, R1_CRC_ERROR = 0x08,
                  R1_ADDRESS_ERROR = 0x20, R1_PARAMETER_ERROR = 0x40;
constexpr uint8_t TOKEN_START = 0xFE, TOKEN_MULTI_WRITE = 0xFC, TOKEN_STOP = 0xFD;
constexpr uint8_t TOKEN_ERROR_ECC = 0x04;  // data error token: card ECC failed
constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint32_t OCR_WINDOW = 0x00FF8000, OCR_POWERED_UP = 1u << 31, OCR_CCS = 1u << 30;
constexpr uint32_t ACMD41_HCS = 1u << 30;
constexpr uint32_t IDENT_MAX_HZ = 400000;
constexpr Tick NEXT_BLOCK_ACCESS = 50 * US;
constexpr Tick STOP_BUSY = 20 * US;

enum class Data : uint8_t { NONE, READ, WRITE_TOKEN, WRITE_BLOCK };

struct SpiCard {
    bool spi_mode;
    bool ready;  // power-up done: out of the idle state
    bool app;    // the previous command was CMD55
    bool power_up_begun;
    Tick ready_at;
    uint8_t frame[6];
    unsigned frame_len;
    uint8_t out[16];  // queued response bytes
    unsigned out_len, out_pos;
    Data data;
    bool multi;
    uint64_t block;
    uint8_t buf[BLOCK_BYTES + 2];  // a block and its CRC16
    unsigned pos;                  // next byte of buf; BLOCK_BYTES + 2: token not yet sent
    bool token_sent;
    bool block_error;
    unsigned pull_at;
    Tick data_at;  // a read block's token is ready from then on
    Tick busy_until;
};
SpiCard card;

uint16_t crc16(const uint8_t *data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint8_t crc7(const uint8_t *data, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++)
        for (int b = 7; b >= 0; b--) {
            const bool bit = ((data[i] >> b) & 1) ^ ((crc >> 6) & 1);
            crc = static_cast<uint8_t>((crc << 1) & 0x7F);
            if (bit) crc ^= 0x09;
        }
    return static_cast<uint8_t>(crc << 1 | 1);
}

bool high_capacity() { return cards::high_capacity(SLOT); }
bool version_2() { return cards::version_2(SLOT); }
uint64_t blocks() { return addressable_blocks(SLOT); }
uint8_t idle_bit() { return card.ready ? 0 : R1_IDLE; }

// Queues a response after the card's filler bytes.
void respond(const uint8_t *bytes, unsigned n) {
    unsigned ncr = options(SLOT).spi_ncr;
    ncr = ncr < 1 ? 1 : ncr > 8 ? 8 : ncr;
    card.out_len = card.out_pos = 0;
    for (unsigned i = 0; i < ncr; i++) card.out[card.out_len++] = 0xFF;
    for (unsigned i = 0; i < n && card.out_len < sizeof card.out; i++)
        card.out[card.out_len++] = bytes[i];
}
void respond_r1(uint8_t r1) { respond(&r1, 1); }

void respond_ocr(uint8_t r1) {
    uint32_t ocr = OCR_WINDOW;
    if (card.ready) ocr |= OCR_POWERED_UP | (high_capacity() ? OCR_CCS : 0);
    const uint8_t r3[5] = {r1, uint8_t(ocr >> 24), uint8_t(ocr >> 16), uint8_t(ocr >> 8),
                           uint8_t(ocr)};
    respond(r3, 5);
}

// ACMD41 or CMD1: the power-up runs from the first one; the card reports ready
// once it is over (a high-capacity card only when the host offered HCS).
uint8_t power_up(bool refused) {
    if (!card.power_up_begun) {
        card.power_up_begun = true;
        card.ready_at = now() + options(SLOT).power_up;
    }
    if (!refused && now() >= card.ready_at) card.ready = true;
    return idle_bit();
}

void load_block() {
    const BlockRead r = read_block(SLOT, card.block, card.buf);
    const uint16_t crc = crc16(card.buf, BLOCK_BYTES);
    card.buf[BLOCK_BYTES] = static_cast<uint8_t>(crc >> 8);
    card.buf[BLOCK_BYTES + 1] = static_cast<uint8_t>(crc);
    card.block_error = r.error;
    card.pull_at = r.pull_at;
    card.token_sent = false;
    card.pos = 0;
}

// The address check of a transfer, then the card waits or streams.
void transfer(uint8_t cmd, uint32_t arg) {
    if (!high_capacity() && arg % BLOCK_BYTES) return respond_r1(R1_ADDRESS_ERROR);
    const uint64_t block = high_capacity() ? arg : arg / BLOCK_BYTES;
    if (block >= blocks()) return respond_r1(R1_PARAMETER_ERROR);
    respond_r1(R1_READY);
    card.block = block;
    card.multi = cmd == 18 || cmd == 25;
    if (cmd == 17 || cmd == 18) {
        card.data = Data::READ;
        card.data_at = now() + options(SLOT).read_access;
        load_block();
    } else {
        card.data = Data::WRITE_TOKEN;
    }
}

// CMD12 in a read: one more byte of the stream (the stuff byte), then the R1
// after the fillers, then a short busy.
void stop_reading() {
    const bool streaming = card.token_sent && now() >= card.data_at && card.pos < BLOCK_BYTES + 2;
    const uint8_t stuff = streaming ? card.buf[card.pos] : 0xFF;
    card.data = Data::NONE;
    respond_r1(R1_READY);
    memmove(card.out + 1, card.out, card.out_len);
    card.out[0] = stuff;
    card.out_len++;
    card.busy_until = now() + STOP_BUSY;
}

void identification_command(uint8_t cmd, uint32_t arg) {
    switch (cmd) {
    case 0:
        card = SpiCard{};
        card.spi_mode = true;
        return respond_r1(R1_IDLE);
    case 8: {
        if (!version_2()) return respond_r1(R1_ILLEGAL | idle_bit());
        const uint8_t r7[5] = {idle_bit(), 0, 0, uint8_t((arg >> 8) & 0xF), uint8_t(arg)};
        return respond(r7, 5);
    }
    case 55:
        if (kind(SLOT) == CardKind::MMC) return respond_r1(R1_ILLEGAL | idle_bit());
        card.app = true;
        return respond_r1(idle_bit());
    case 1:
        if (kind(SLOT) != CardKind::MMC) return respond_r1(R1_ILLEGAL | idle_bit());
        return respond_r1(power_up(false));
    case 58: return respond_ocr(idle_bit());
    case 59: return respond_r1(idle_bit());
    }
    respond_r1(R1_ILLEGAL | idle_bit());
}

void app_command(uint8_t cmd, uint32_t arg) {
    if (cmd == 41) {
        const bool refused =
            kind(SLOT) == CardKind::STUCK_IDLE || (high_capacity() && !(arg & ACMD41_HCS));
        return respond_r1(power_up(refused));
    }
    if (cmd == 23 && card.ready) return respond_r1(R1_READY);
    respond_r1(R1_ILLEGAL | idle_bit());
}

void transfer_command(uint8_t cmd, uint32_t arg) {
    switch (cmd) {
    case 16:
        return respond_r1(high_capacity() || arg == BLOCK_BYTES ? R1_READY : R1_PARAMETER_ERROR);
    case 17:
    case 18:
    case 24:
    case 25: return transfer(cmd, arg);
    case 12: return respond_r1(R1_ILLEGAL);  // nothing to stop
    case 13: {
        const uint8_t r2[2] = {R1_READY, 0};
        return respond(r2, 2);
    }
    }
    respond_r1(R1_ILLEGAL);
}

void execute() {
    const uint8_t cmd = card.frame[0] & 0x3F;
    const uint32_t arg = uint32_t{card.frame[1]} << 24 | uint32_t{card.frame[2]} << 16 |
                         uint32_t{card.frame[3]} << 8 | card.frame[4];
    const uint8_t crc = card.frame[5];
    stats(SLOT).commands++;
    if (!card.ready && detail::spi2_clock_hz() > IDENT_MAX_HZ) stats(SLOT).fast_identification++;
    const bool checked = cmd == 0 || cmd == 8;  // CRC is off but for these two
    if (checked && crc != crc7(card.frame, 5)) {
        if (card.spi_mode) respond_r1(R1_CRC_ERROR | idle_bit());
        return;
    }
    if (!card.spi_mode) {
        if (cmd == 0) identification_command(cmd, arg);
        return;  // in SD mode nothing else is heard on this bus
    }
    if (card.data == Data::READ) {
        if (cmd == 12) stop_reading();
        return;
    }
    const bool app = card.app;
    card.app = false;
    if (app && (cmd == 41 || cmd == 23)) return app_command(cmd, arg);
    if (!card.ready || cmd == 0 || cmd == 8 || cmd == 55 || cmd == 58)
        return identification_command(cmd, arg);
    transfer_command(cmd, arg);
}

// A byte from the host while the card waits for written data.
void take_write_byte(uint8_t mosi) {
    if (card.data == Data::WRITE_TOKEN) {
        if (mosi == (card.multi ? TOKEN_MULTI_WRITE : TOKEN_START)) {
            card.data = Data::WRITE_BLOCK;
            card.pos = 0;
        } else if (card.multi && mosi == TOKEN_STOP) {
            card.data = Data::NONE;
            card.busy_until = now() + options(SLOT).write_busy;
        }
        return;
    }
    card.buf[card.pos++] = mosi;
    if (card.pos < BLOCK_BYTES + 2) return;
    const bool fits = card.block < blocks();
    if (fits) write_block(SLOT, card.block++, card.buf);
    const uint8_t response = fits ? DATA_ACCEPTED : 0x0D;  // 0x0D: write error
    card.out_len = card.out_pos = 0;
    card.out[card.out_len++] = response;
    card.busy_until = now() + options(SLOT).write_busy;
    card.data = card.multi ? Data::WRITE_TOKEN : Data::NONE;
}

void take(uint8_t mosi) {
    if (card.data == Data::WRITE_TOKEN || card.data == Data::WRITE_BLOCK)
        return take_write_byte(mosi);
    if (card.frame_len == 0 && (mosi & 0xC0) != 0x40) return;  // hunting for a command's start
    card.frame[card.frame_len++] = mosi;
    if (card.frame_len < 6) return;
    card.frame_len = 0;
    execute();
}

// The next byte of a read: fillers during the access time, the token (or an error
// token), the block, its CRC; then the next block of a multi-block read.
uint8_t read_byte() {
    if (now() < card.data_at) return 0xFF;
    if (!card.token_sent) {
        card.token_sent = true;
        if (!card.block_error) return TOKEN_START;
        card.data = Data::NONE;
        return TOKEN_ERROR_ECC;
    }
    if (card.pos < BLOCK_BYTES && card.pos == card.pull_at) {
        pull_now(SLOT);
        return 0xFF;
    }
    const uint8_t b = card.buf[card.pos++];
    if (card.pos == BLOCK_BYTES + 2) {
        if (!card.multi) {
            card.data = Data::NONE;
        } else if (++card.block < blocks()) {
            card.data_at = now() + NEXT_BLOCK_ACCESS;
            load_block();
        } else {
            card.data = Data::NONE;  // ran off the end: nothing more comes
        }
    }
    return b;
}

uint8_t next_out() {
    if (card.out_pos < card.out_len) return card.out[card.out_pos++];
    if (now() < card.busy_until) return 0x00;
    if (card.data == Data::READ) return read_byte();
    return 0xFF;
}

uint8_t on_byte(uint8_t mosi, void *) {
    if (!present(SLOT)) return 0xFF;
    if (pin_level(CARD_SELECT)) {  // deselected
        if (card.frame_len) stats(SLOT).cs_aborts++;
        card.frame_len = 0;
        card.out_len = card.out_pos = 0;
        return 0xFF;
    }
    switch (kind(SLOT)) {
    case CardKind::SILENT: return 0xFF;
    case CardKind::GARBAGE: return static_cast<uint8_t>(noise(SLOT));
    default: break;
    }
    const uint8_t miso = next_out();
    if (present(SLOT)) take(mosi);
    return miso;
}

}  // namespace

void spi_card_power_cycle() { card = SpiCard{}; }
void spi_card_attach() { spi2_set_device(on_byte, nullptr); }

}  // namespace cards
}  // namespace sim
