// SDIO card driver: what callers rely on is in board.h. SD memory cards of
// standard and high capacity are identified at 400 kHz on one data line, then run
// on four lines at 24 MHz. Blocks move by DMA 2 channel 4 and transfers complete
// by polling (no SDIO interrupt). Each wait ends: the controller's own time-outs
// (64 clocks for a response, DTIMER for data) come first, and a bound on the core's
// cycle count stands behind every one in case the controller never signals.
//
// The controller is reached through sdio_bus.h only: on the chip its registers, in
// the host build the simulator's register model, so this same code runs in both.
#include <string.h>

#include "board.h"
#include "sdio_bus.h"

namespace {

using namespace regval;
using namespace regval::sdio;

// Card commands; the application commands (ACMD) follow APP_CMD.
constexpr uint8_t GO_IDLE_STATE = 0, ALL_SEND_CID = 2, SEND_RELATIVE_ADDR = 3, SELECT_CARD = 7,
                  SEND_IF_COND = 8, SEND_CSD = 9, STOP_TRANSMISSION = 12, SEND_STATUS = 13,
                  SET_BLOCKLEN = 16, READ_SINGLE_BLOCK = 17, READ_MULTIPLE_BLOCK = 18,
                  WRITE_BLOCK = 24, WRITE_MULTIPLE_BLOCK = 25, APP_CMD = 55;
constexpr uint8_t ACMD_SET_BUS_WIDTH = 6, ACMD_SD_SEND_OP_COND = 41;

constexpr uint32_t IF_COND_PATTERN = 0x1AA;  // 2.7-3.6 V, check pattern 0xAA
constexpr uint32_t IF_COND_ECHO_MASK = 0xFFF;
constexpr uint32_t OCR_WINDOW = 0x00FF8000;  // 2.7-3.6 V
constexpr uint32_t OCR_HCS = 1u << 30;       // host takes high capacity / card is high capacity
constexpr uint32_t OCR_POWERED_UP = 1u << 31;
constexpr uint32_t BUS_WIDTH_4 = 2;
// Error bits of the card status in an R1. ILLEGAL_COMMAND and COM_CRC_ERROR are
// left out: they tell of the command before, which already failed on its own.
constexpr uint32_t STATUS_ERRORS = 0xFDFFE008u & ~(3u << 22);
constexpr uint32_t R6_ERRORS = 0xE000;  // status bits 23, 22, 19 in an R6
constexpr unsigned STATE_SHIFT = 9;
constexpr uint32_t STATE_MASK = 0xF;
constexpr uint32_t STATE_TRAN = 4, STATE_DATA = 5, STATE_RCV = 6, STATE_PRG = 7;

constexpr uint32_t BLOCK_BYTES = 512;
constexpr uint32_t BLOCK_WORDS = BLOCK_BYTES / 4;
static_assert(SD_MAX_BLOCKS_PER_TRANSFER * BLOCK_WORDS <= 0xFFFF, "DMA counts 16 bits");

// Bounds in core cycles of pulse_clock().
constexpr uint32_t ms(uint32_t n) { return n * 1000u * PULSE_CLOCK_PER_US; }
constexpr uint32_t POWER_UP_PAUSE = ms(2);     // supply ramp, then over 74 clocks at 400 kHz
constexpr uint32_t COMMAND_LIMIT = ms(10);     // the controller gives up after 64 clocks
constexpr uint32_t POWER_UP_LIMIT = ms(1000);  // ACMD41 until the card has powered up
constexpr uint32_t DMA_DRAIN_LIMIT = ms(2);
constexpr uint32_t READ_TIMEOUT_MS = 100, WRITE_TIMEOUT_MS = 250;  // per block (DTIMER)
constexpr uint32_t TRANSFER_HZ = sdio_ck_hz(HCLK_HZ, SDIO_TRANSFER_CLKDIV);

enum class Reply : uint8_t {
    NONE,
    R1,  // card status, checked for errors (also R1b)
    R2,  // CID or CSD, long
    R3,  // OCR: carries no check value
    R6,  // new address and status bits
    R7,  // interface condition echo
};

struct Card {
    bool initialised;
    bool high_capacity;  // block addresses on the bus
    uint32_t rca_arg;    // relative card address << 16
    uint64_t blocks;
};
Card card;

enum class Op : uint8_t { NONE, READ, WRITE };
// The transfer between a Read/Write call and its Wait. A caller's buffer that is
// not word aligned cannot take DMA: such a transfer goes block by block through
// `bounce`.
struct Transfer {
    Op op;
    bool bounce;
    uint8_t *dest;
    const uint8_t *src;
    uint64_t block;      // next block of the bounce path
    uint32_t left;       // blocks of the bounce path not yet done
    uint32_t in_flight;  // blocks of the hardware transfer under way
};
Transfer xfer;
alignas(4) uint8_t bounce[BLOCK_BYTES];

bool elapsed(uint32_t since, uint32_t limit) { return pulse_clock() - since >= limit; }

void pause(uint32_t cycles) {
    const uint32_t start = pulse_clock();
    while (!elapsed(start, cycles)) board_wait();
}

// Waits for one of `flags` in STA; false when `limit` passed first.
bool wait_status(uint32_t flags, uint32_t limit, uint32_t *sta) {
    const uint32_t start = pulse_clock();
    for (;;) {
        const uint32_t s = sdio_reg(STA);
        if (s & flags) {
            *sta = s;
            return true;
        }
        if (elapsed(start, limit)) return false;
        board_wait();
    }
}

SdioResponse response_kind(Reply reply) {
    return reply == Reply::NONE ? SdioResponse::NONE
           : reply == Reply::R2 ? SdioResponse::LONG
                                : SdioResponse::SHORT;
}

SD_Error check_response(uint8_t index, Reply reply, uint32_t sta) {
    if (sta & STA_CTIMEOUT) return SD_CMD_RSP_TIMEOUT;
    if (reply == Reply::R3) return SD_OK;  // the controller always finds R3's check value wrong
    if (sta & STA_CCRCFAIL) return SD_CMD_CRC_FAIL;
    if (reply != Reply::R2 && (sdio_reg(RESPCMD) & CMD_INDEX_MASK) != index) return SD_BAD_RESPONSE;
    if (reply == Reply::R1 && (sdio_reg(RESP1) & STATUS_ERRORS)) return SD_CARD_STATUS_ERR;
    return SD_OK;
}

SD_Error command(uint8_t index, uint32_t arg, Reply reply) {
    sdio_reg_write(ICR, STA_COMMAND_FLAGS);
    sdio_reg_write(ARG, arg);
    sdio_reg_write(CMD, sdio_cmd(index, response_kind(reply)));
    const uint32_t done =
        reply == Reply::NONE ? STA_CMDSENT : STA_CMDREND | STA_CCRCFAIL | STA_CTIMEOUT;
    uint32_t sta = 0;
    const bool signalled = wait_status(done, COMMAND_LIMIT, &sta);
    sdio_reg_write(ICR, STA_COMMAND_FLAGS);
    if (!signalled) {
        sdio_reg_write(CMD, 0);  // the command path off, so the next command can start
        return SD_TIMEOUT;
    }
    return reply == Reply::NONE ? SD_OK : check_response(index, reply, sta);
}

SD_Error app_command(uint8_t index, uint32_t arg, Reply reply) {
    const SD_Error e = command(APP_CMD, card.rca_arg, Reply::R1);
    return e != SD_OK ? e : command(index, arg, reply);
}

// Bits hi..lo (at most 32) of a 128-bit register as the long response holds it:
// RESP1 has bits 127..96.
uint32_t register_bits(const uint32_t r[4], unsigned hi, unsigned lo) {
    uint32_t v = 0;
    for (unsigned b = hi + 1; b-- > lo;) v = (v << 1) | ((r[(127 - b) / 32] >> (b % 32)) & 1u);
    return v;
}

// Capacity in 512-byte blocks from the CSD (0: a layout this driver does not know).
uint64_t csd_blocks(const uint32_t csd[4]) {
    switch (register_bits(csd, 127, 126)) {
    case 0: {  // standard capacity
        const uint64_t c_size = register_bits(csd, 73, 62), mult = register_bits(csd, 49, 47);
        const uint64_t block_len = register_bits(csd, 83, 80);
        return ((c_size + 1) << (mult + 2) << block_len) / BLOCK_BYTES;
    }
    case 1: return (uint64_t{register_bits(csd, 69, 48)} + 1) * 1024;  // high capacity
    }
    return 0;
}

// Power on at 400 kHz on one line, then CMD0.
SD_Error power_up() {
    sdio_reg_write(POWER, POWER_OFF);
    sdio_reg_write(CLKCR, sdio_clkcr(SDIO_IDENT_CLKDIV, false));
    sdio_reg_write(POWER, POWER_ON);
    pause(POWER_UP_PAUSE);
    return command(GO_IDLE_STATE, 0, Reply::NONE);
}

// CMD8: a version 2 card echoes the pattern; a version 1 card stays silent.
SD_Error probe_version(bool *v2) {
    const SD_Error e = command(SEND_IF_COND, IF_COND_PATTERN, Reply::R7);
    *v2 = e == SD_OK;
    if (e == SD_CMD_RSP_TIMEOUT) return SD_OK;
    if (e != SD_OK) return e;
    return (sdio_reg(RESP1) & IF_COND_ECHO_MASK) == IF_COND_PATTERN ? SD_OK : SD_UNSUPPORTED_CARD;
}

// ACMD41 until the card has powered up (an MMC does not answer it).
SD_Error wait_power_up(bool v2) {
    const uint32_t arg = OCR_WINDOW | (v2 ? OCR_HCS : 0u);
    const uint32_t start = pulse_clock();
    for (;;) {
        const SD_Error e = app_command(ACMD_SD_SEND_OP_COND, arg, Reply::R3);
        if (e != SD_OK) return e;
        const uint32_t ocr = sdio_reg(RESP1);
        if (ocr & OCR_POWERED_UP) {
            card.high_capacity = (ocr & OCR_HCS) != 0;
            return SD_OK;
        }
        if (elapsed(start, POWER_UP_LIMIT)) return SD_TIMEOUT;
        board_wait();
    }
}

// CID, then the card's address, then its capacity from the CSD.
SD_Error address_card() {
    SD_Error e = command(ALL_SEND_CID, 0, Reply::R2);
    if (e == SD_OK) e = command(SEND_RELATIVE_ADDR, 0, Reply::R6);
    if (e != SD_OK) return e;
    const uint32_t r6 = sdio_reg(RESP1);
    if (r6 & R6_ERRORS) return SD_CARD_STATUS_ERR;
    card.rca_arg = r6 & 0xFFFF0000u;
    e = command(SEND_CSD, card.rca_arg, Reply::R2);
    if (e != SD_OK) return e;
    const uint32_t csd[4] = {sdio_reg(RESP1), sdio_reg(RESP2), sdio_reg(RESP3), sdio_reg(RESP4)};
    card.blocks = csd_blocks(csd);
    return card.blocks ? SD_OK : SD_UNSUPPORTED_CARD;
}

// Selected, four lines, 512-byte blocks, then the transfer clock.
SD_Error enter_transfer() {
    SD_Error e = command(SELECT_CARD, card.rca_arg, Reply::R1);
    if (e == SD_OK) e = app_command(ACMD_SET_BUS_WIDTH, BUS_WIDTH_4, Reply::R1);
    if (e != SD_OK) return e;
    sdio_reg_write(CLKCR, sdio_clkcr(SDIO_IDENT_CLKDIV, true));
    e = command(SET_BLOCKLEN, BLOCK_BYTES, Reply::R1);
    if (e != SD_OK) return e;
    sdio_reg_write(CLKCR, sdio_clkcr(SDIO_TRANSFER_CLKDIV, true));
    return SD_OK;
}

void stop_data() {
    sdio_reg_write(DCTRL, 0);
    sdio_dma_stop();
    sdio_reg_write(ICR, ICR_STATIC_FLAGS);
}

SD_Error data_error(uint32_t sta) {
    if (sta & STA_DCRCFAIL) return SD_DATA_CRC_FAIL;
    if (sta & STA_DTIMEOUT) return SD_DATA_TIMEOUT;
    if (sta & STA_RXOVERR) return SD_RX_OVERRUN;
    if (sta & STA_TXUNDERR) return SD_TX_UNDERRUN;
    if (sta & STA_STBITERR) return SD_START_BIT_ERR;
    return SD_OK;
}

SD_Error wait_dma() {
    const uint32_t start = pulse_clock();
    while (!sdio_dma_complete()) {
        if (sdio_dma_failed()) return SD_DMA_ERROR;
        if (elapsed(start, DMA_DRAIN_LIMIT)) return SD_TIMEOUT;
        board_wait();
    }
    return SD_OK;
}

// The card's address of a block: its number on a high-capacity card, its byte
// offset on the others (a standard-capacity card holds at most 4 GB).
uint32_t card_address(uint64_t block) {
    return static_cast<uint32_t>(card.high_capacity ? block : block * BLOCK_BYTES);
}

void program_data(void *memory, uint32_t blocks, bool to_host, uint32_t timeout_ms) {
    sdio_dma_start(memory, blocks * BLOCK_WORDS, !to_host);
    sdio_reg_write(DTIMER, sdio_dtimer(TRANSFER_HZ, timeout_ms));
    sdio_reg_write(DLEN, blocks * BLOCK_BYTES);
    sdio_reg_write(DCTRL, sdio_dctrl(to_host));
}

// The data path is made ready before the command, so no block can come early.
SD_Error start_read(uint8_t *memory, uint64_t block, uint32_t blocks) {
    stop_data();
    program_data(memory, blocks, true, READ_TIMEOUT_MS);
    const SD_Error e = command(blocks > 1 ? READ_MULTIPLE_BLOCK : READ_SINGLE_BLOCK,
                               card_address(block), Reply::R1);
    if (e != SD_OK) stop_data();
    xfer.in_flight = blocks;
    return e;
}

// A write's data path starts once the card has taken the command.
SD_Error start_write(const uint8_t *memory, uint64_t block, uint32_t blocks) {
    stop_data();
    const SD_Error e =
        command(blocks > 1 ? WRITE_MULTIPLE_BLOCK : WRITE_BLOCK, card_address(block), Reply::R1);
    if (e == SD_OK) program_data(const_cast<uint8_t *>(memory), blocks, false, WRITE_TIMEOUT_MS);
    xfer.in_flight = blocks;
    return e;
}

// Until the end of the data (reads: and the DMA channel has drained the FIFO),
// then the stop command of a multi-block transfer. The first error is the result.
SD_Error finish_data(uint32_t timeout_ms) {
    const uint32_t blocks = xfer.in_flight;
    uint32_t sta = 0;
    SD_Error e = wait_status(STA_DATAEND | STA_DATA_ERRORS, ms(timeout_ms) * (blocks + 1), &sta)
                     ? data_error(sta)
                     : SD_TIMEOUT;
    if (e == SD_OK) e = wait_dma();
    if (blocks > 1) {
        const SD_Error stopped = command(STOP_TRANSMISSION, 0, Reply::R1);
        if (e == SD_OK) e = stopped;
    }
    stop_data();
    return e;
}

// Between two blocks of the bounce path the card must be back in transfer state.
SD_Error wait_card_ready() {
    const uint32_t start = pulse_clock();
    for (;;) {
        const SDTransferState s = SD_GetStatus();
        if (s == SD_TRANSFER_OK) return SD_OK;
        if (s == SD_TRANSFER_ERROR) return SD_CARD_STATUS_ERR;
        if (elapsed(start, ms(WRITE_TIMEOUT_MS))) return SD_TIMEOUT;
        board_wait();
    }
}

// The request's checks; a transfer that was never waited for is stopped.
SD_Error begin(Op op, uint64_t address, uint16_t size, uint32_t blocks, const void *buffer) {
    if (xfer.op != Op::NONE) {
        stop_data();
        if (xfer.in_flight > 1) command(STOP_TRANSMISSION, 0, Reply::R1);
        xfer.op = Op::NONE;
    }
    if (!card.initialised) return SD_NOT_READY;
    if (size != BLOCK_BYTES || address % BLOCK_BYTES || blocks == 0 ||
        blocks > SD_MAX_BLOCKS_PER_TRANSFER)
        return SD_INVALID_PARAMETER;
    const uint64_t block = address / BLOCK_BYTES;
    if (block >= card.blocks || blocks > card.blocks - block) return SD_INVALID_PARAMETER;
    xfer = Transfer{
        op, (reinterpret_cast<uintptr_t>(buffer) & 3u) != 0, nullptr, nullptr, block, blocks, 0};
    return SD_OK;
}

SD_Error read_request(uint8_t *buffer, uint64_t address, uint16_t size, uint32_t blocks) {
    SD_Error e = begin(Op::READ, address, size, blocks, buffer);
    if (e != SD_OK) return e;
    xfer.dest = buffer;
    e = xfer.bounce ? start_read(bounce, xfer.block, 1) : start_read(buffer, xfer.block, blocks);
    if (e != SD_OK) xfer.op = Op::NONE;
    return e;
}

SD_Error write_request(const uint8_t *buffer, uint64_t address, uint16_t size, uint32_t blocks) {
    SD_Error e = begin(Op::WRITE, address, size, blocks, buffer);
    if (e != SD_OK) return e;
    xfer.src = buffer;
    if (xfer.bounce) memcpy(bounce, buffer, BLOCK_BYTES);
    e = xfer.bounce ? start_write(bounce, xfer.block, 1) : start_write(buffer, xfer.block, blocks);
    if (e != SD_OK) xfer.op = Op::NONE;
    return e;
}

}  // namespace

constexpr Pin SDIO_PINS[] = {PC8, PC9, PC10, PC11, PC12, PD2};  // D0..D3, CK, CMD

void SD_LowLevel_Init() {
    for (Pin p : SDIO_PINS) pin_mode(p, PinMode::AF_PP_50MHZ);
    pin_mode(SD_DETECT_PIN, PinMode::IN_PULLUP);
    sdio_clocks_on();
    pulse_clock_start();  // the driver's bounds count core cycles
}

SD_Error SD_Init() {
    SD_LowLevel_Init();
    stop_data();
    xfer = Transfer{};
    card = Card{};
    bool v2 = false;
    SD_Error e = power_up();
    if (e == SD_OK) e = probe_version(&v2);
    if (e == SD_OK) e = wait_power_up(v2);
    if (e == SD_OK) e = address_card();
    if (e == SD_OK) e = enter_transfer();
    card.initialised = e == SD_OK;
    return e;
}

SD_Error SD_ReadBlock(uint8_t *readbuff, uint64_t ReadAddr, uint16_t BlockSize) {
    return read_request(readbuff, ReadAddr, BlockSize, 1);
}

SD_Error SD_ReadMultiBlocks(uint8_t *readbuff, uint64_t ReadAddr, uint16_t BlockSize,
                            uint32_t NumberOfBlocks) {
    return read_request(readbuff, ReadAddr, BlockSize, NumberOfBlocks);
}

SD_Error SD_WriteBlock(const uint8_t *writebuff, uint64_t WriteAddr, uint16_t BlockSize) {
    return write_request(writebuff, WriteAddr, BlockSize, 1);
}

SD_Error SD_WriteMultiBlocks(const uint8_t *writebuff, uint64_t WriteAddr, uint16_t BlockSize,
                             uint32_t NumberOfBlocks) {
    return write_request(writebuff, WriteAddr, BlockSize, NumberOfBlocks);
}

SD_Error SD_WaitReadOperation() {
    if (xfer.op != Op::READ) return SD_NOT_READY;
    SD_Error e;
    while ((e = finish_data(READ_TIMEOUT_MS)) == SD_OK && xfer.bounce) {
        memcpy(xfer.dest, bounce, BLOCK_BYTES);
        xfer.dest += BLOCK_BYTES;
        xfer.block++;
        if (--xfer.left == 0) break;
        if ((e = start_read(bounce, xfer.block, 1)) != SD_OK) break;
    }
    xfer.op = Op::NONE;
    return e;
}

SD_Error SD_WaitWriteOperation() {
    if (xfer.op != Op::WRITE) return SD_NOT_READY;
    SD_Error e;
    while ((e = finish_data(WRITE_TIMEOUT_MS)) == SD_OK && xfer.bounce) {
        xfer.src += BLOCK_BYTES;
        xfer.block++;
        if (--xfer.left == 0) break;
        memcpy(bounce, xfer.src, BLOCK_BYTES);
        if ((e = wait_card_ready()) != SD_OK || (e = start_write(bounce, xfer.block, 1)) != SD_OK)
            break;
    }
    xfer.op = Op::NONE;
    return e;
}

SDTransferState SD_GetStatus() {
    if (!card.initialised) return SD_TRANSFER_ERROR;
    if (command(SEND_STATUS, card.rca_arg, Reply::R1) != SD_OK) return SD_TRANSFER_ERROR;
    switch ((sdio_reg(RESP1) >> STATE_SHIFT) & STATE_MASK) {
    case STATE_TRAN: return SD_TRANSFER_OK;
    case STATE_DATA:
    case STATE_RCV:
    case STATE_PRG: return SD_TRANSFER_BUSY;
    }
    return SD_TRANSFER_ERROR;
}
