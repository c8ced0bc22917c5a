// SPI-mode SD card driver on SPI bus 2.
#include "MMC_SD.h"

#include "spi.h"

uint8_t SD_Type;
volatile uint8_t SD_SPI_Busy;

namespace {

// Command indices (an application command follows CMD55).
constexpr uint8_t CMD0 = 0, CMD1 = 1, CMD8 = 8, CMD12 = 12, CMD16 = 16, CMD17 = 17, CMD18 = 18,
                  CMD23 = 23, CMD24 = 24, CMD25 = 25, ACMD41 = 41, CMD55 = 55, CMD58 = 58;
constexpr uint8_t CRC_CMD0 = 0x95, CRC_CMD8 = 0x87;
constexpr uint8_t CRC_NONE = 0x01;  // end bit only: the card checks no CRC but CMD0's and CMD8's
constexpr uint32_t CMD8_PATTERN = 0x1AA;  // 2.7-3.6 V, check pattern 0xAA
constexpr uint32_t ACMD41_HCS = 0x40000000;
constexpr uint32_t SECTOR_BYTES = 512;

constexpr uint8_t R1_READY = 0x00, R1_IDLE = 0x01;
constexpr uint8_t R1_PARAMETER_ERROR = 0x40;
constexpr uint8_t OCR_CCS = 0x40;  // in the OCR's first byte: block-addressed card
constexpr uint8_t NO_CARD_RESULT = 0xAA;

constexpr uint8_t TOKEN_START = 0xFE, TOKEN_MULTI_WRITE = 0xFC, TOKEN_STOP = 0xFD;
constexpr uint8_t DATA_RESPONSE_MASK = 0x1F, DATA_ACCEPTED = 0x05;
constexpr uint8_t FILLER = 0xFF;

constexpr int CMD0_TRIES = 21;
constexpr uint32_t INIT_TRIES = 65535;
constexpr int RESPONSE_READS = 32;
constexpr uint32_t READY_READS = 16777215;
constexpr uint32_t TOKEN_READS = 65536;
constexpr int WAKE_BYTES = 10;  // 80 clocks with the card deselected

bool card_selected;

// Keeps SD_SPI_Busy set over a whole operation, nested uses included.
struct BusHold {
    BusHold() { SD_SPI_Busy = static_cast<uint8_t>(SD_SPI_Busy + 1); }
    ~BusHold() { SD_SPI_Busy = static_cast<uint8_t>(SD_SPI_Busy - 1); }
    BusHold(const BusHold &) = delete;
    BusHold &operator=(const BusHold &) = delete;
};

// Repeats an initialisation command until the card answers 0, at most 65535
// times; returns the last answer.
template <typename Send>
uint8_t repeat_until_ready(Send send) {
    uint8_t r1 = FILLER;
    for (uint32_t i = 0; i < INIT_TRIES && (r1 = send()) != R1_READY; i++) {
    }
    return r1;
}

uint8_t app_command(uint32_t arg) {
    SD_SendCmd(CMD55, 0, CRC_NONE);
    return SD_SendCmd(ACMD41, arg, CRC_NONE);
}

// Version 2: after CMD8's R7 echo, ACMD41 with HCS until ready, then the OCR's
// capacity bit. The type is set only once ACMD41 answered 0: a card that stayed
// idle, or answered garbage, is no card.
uint8_t identify_v2() {
    uint8_t r7[4];
    for (uint8_t &b : r7) b = SD_SPI_ReadWriteByte(FILLER);
    if (r7[2] != 0x01 || r7[3] != 0xAA) return R1_IDLE;
    uint8_t r1 = repeat_until_ready([] { return app_command(ACMD41_HCS); });
    if (r1 != R1_READY) return r1;
    r1 = SD_SendCmd(CMD58, 0, CRC_NONE);
    if (r1 == R1_READY) {
        uint8_t ocr[4];
        for (uint8_t &b : ocr) b = SD_SPI_ReadWriteByte(FILLER);
        SD_Type = (ocr[0] & OCR_CCS) ? SD_TYPE_V2HC : SD_TYPE_V2;
    }
    return r1;
}

// Version 1 answers ACMD41 (0 or idle); an MMC refuses it and takes CMD1.
uint8_t identify_v1_or_mmc() {
    uint8_t r1 = app_command(0);
    if (r1 <= R1_IDLE) {
        SD_Type = SD_TYPE_V1;
        r1 = repeat_until_ready([] { return app_command(0); });
    } else {
        SD_Type = SD_TYPE_MMC;
        r1 = repeat_until_ready([] { return SD_SendCmd(CMD1, 0, CRC_NONE); });
    }
    if (r1 == R1_READY) r1 = SD_SendCmd(CMD16, SECTOR_BYTES, CRC_NONE);
    if (r1 != R1_READY) SD_Type = SD_TYPE_ERR;
    return r1;
}

// The card's address of a sector: its number on a block-addressed card, its byte
// offset on the others. False when the byte offset does not fit 32 bits (beyond
// 4 GB, where no byte-addressed card reaches): it would wrap to another sector.
bool card_address(uint32_t sector, uint32_t *address) {
    if (SD_Type == SD_TYPE_V2HC) {
        *address = sector;
        return true;
    }
    if (sector > UINT32_MAX / SECTOR_BYTES) return false;
    *address = sector * SECTOR_BYTES;
    return true;
}

}  // namespace

uint8_t SD_SPI_ReadWriteByte(uint8_t data) {
    BusHold hold;
    return SPI2_ReadWriteByte(data);
}

void SD_SPI_SpeedLow() { SPI2_SetSpeed(SPI_LOW_RATE_DIVIDER); }
void SD_SPI_SpeedHigh() { SPI2_SetSpeed(SPI_HIGH_RATE_DIVIDER); }

void SD_SPI_Init() {
    pin_set(SD_CS_PIN);  // high before it drives: the card stays deselected
    pin_mode(SD_CS_PIN, PinMode::OUT_PP_50MHZ);
    pin_set(SD_CS_PIN);
    SPI2_Init();
}

void SD_DisSelect() {
    pin_set(SD_CS_PIN);
    SD_SPI_ReadWriteByte(FILLER);  // the card releases its data line
    if (card_selected) {
        card_selected = false;
        SD_SPI_Busy = static_cast<uint8_t>(SD_SPI_Busy - 1);
    }
}

uint8_t SD_Select() {
    if (!card_selected) {
        card_selected = true;
        SD_SPI_Busy = static_cast<uint8_t>(SD_SPI_Busy + 1);  // before the pin goes low
    }
    pin_reset(SD_CS_PIN);
    if (SD_WaitReady() == 0) return 0;
    SD_DisSelect();
    return 1;
}

uint8_t SD_WaitReady() {
    for (uint32_t i = 0; i < READY_READS; i++)
        if (SD_SPI_ReadWriteByte(FILLER) == FILLER) return 0;
    return 1;
}

uint8_t SD_GetResponse(uint8_t Response) {
    for (uint32_t i = 0; i < TOKEN_READS; i++)
        if (SD_SPI_ReadWriteByte(FILLER) == Response) return 0;
    return 0xFF;
}

uint8_t SD_RecvData(uint8_t *buf, uint16_t len) {
    if (SD_GetResponse(TOKEN_START)) return 1;
    for (uint16_t i = 0; i < len; i++) buf[i] = SD_SPI_ReadWriteByte(FILLER);
    SD_SPI_ReadWriteByte(FILLER);  // CRC, not checked
    SD_SPI_ReadWriteByte(FILLER);
    return 0;
}

uint8_t SD_SendBlock(const uint8_t *buf, uint8_t cmd) {
    if (SD_WaitReady()) return 1;
    SD_SPI_ReadWriteByte(cmd);
    if (cmd == TOKEN_STOP) return 0;
    for (uint32_t i = 0; i < SECTOR_BYTES; i++) SD_SPI_ReadWriteByte(buf[i]);
    SD_SPI_ReadWriteByte(FILLER);  // CRC: not checked by the card
    SD_SPI_ReadWriteByte(FILLER);
    const uint8_t response = SD_SPI_ReadWriteByte(FILLER);
    return (response & DATA_RESPONSE_MASK) == DATA_ACCEPTED ? 0 : 2;
}

uint8_t SD_SendCmd(uint8_t cmd, uint32_t arg, uint8_t crc) {
    BusHold hold;
    SD_DisSelect();
    if (SD_Select()) return 0xFF;
    SD_SPI_ReadWriteByte(static_cast<uint8_t>(0x40 | cmd));
    for (int shift = 24; shift >= 0; shift -= 8)
        SD_SPI_ReadWriteByte(static_cast<uint8_t>(arg >> shift));
    SD_SPI_ReadWriteByte(crc);
    if (cmd == CMD12) SD_SPI_ReadWriteByte(FILLER);  // the stuff byte after a stop
    uint8_t r1 = FILLER;
    for (int i = 0; i < RESPONSE_READS && ((r1 = SD_SPI_ReadWriteByte(FILLER)) & 0x80); i++) {
    }
    return r1;
}

uint8_t SD_Initialize() {
    BusHold hold;
    SD_SPI_Init();
    SD_SPI_SpeedLow();
    for (int i = 0; i < WAKE_BYTES; i++) SD_SPI_ReadWriteByte(FILLER);
    uint8_t r1 = FILLER;
    for (int i = 0; i < CMD0_TRIES && (r1 = SD_SendCmd(CMD0, 0, CRC_CMD0)) != R1_IDLE; i++) {
    }
    SD_Type = SD_TYPE_ERR;
    if (r1 == R1_IDLE) {
        r1 = SD_SendCmd(CMD8, CMD8_PATTERN, CRC_CMD8);
        r1 = r1 == R1_IDLE ? identify_v2() : identify_v1_or_mmc();
    }
    SD_DisSelect();
    if (SD_Type != SD_TYPE_ERR) return 0;
    return r1 ? r1 : NO_CARD_RESULT;
}

uint8_t SD_ReadDisk(uint8_t *buf, uint32_t sector, uint8_t cnt) {
    BusHold hold;
    uint32_t address;
    if (!card_address(sector, &address)) return R1_PARAMETER_ERROR;
    uint8_t r;
    if (cnt == 1) {
        r = SD_SendCmd(CMD17, address, CRC_NONE);
        if (r == R1_READY) r = SD_RecvData(buf, SECTOR_BYTES);
    } else {
        SD_SendCmd(CMD18, address, CRC_NONE);
        do {
            r = SD_RecvData(buf, SECTOR_BYTES);
            buf += SECTOR_BYTES;
        } while (--cnt && r == 0);
        SD_SendCmd(CMD12, 0, CRC_NONE);
    }
    SD_DisSelect();
    return r;
}

// Several sectors: a refused block stays the result; the stop token's own result
// counts only when every block went through.
uint8_t SD_WriteDisk(const uint8_t *buf, uint32_t sector, uint8_t cnt) {
    BusHold hold;
    uint32_t address;
    if (!card_address(sector, &address)) return R1_PARAMETER_ERROR;
    uint8_t r;
    if (cnt == 1) {
        r = SD_SendCmd(CMD24, address, CRC_NONE);
        if (r == R1_READY) r = SD_SendBlock(buf, TOKEN_START);
    } else {
        if (SD_Type != SD_TYPE_MMC) {
            SD_SendCmd(CMD55, 0, CRC_NONE);
            SD_SendCmd(CMD23, cnt, CRC_NONE);  // pre-erase
        }
        r = SD_SendCmd(CMD25, address, CRC_NONE);
        if (r == R1_READY) {
            do {
                r = SD_SendBlock(buf, TOKEN_MULTI_WRITE);
                buf += SECTOR_BYTES;
            } while (--cnt && r == 0);
            const uint8_t stop = SD_SendBlock(nullptr, TOKEN_STOP);
            if (r == 0) r = stop;
        }
    }
    SD_DisSelect();
    return r;
}
