// SPI bus 2, the bus of the SPI-mode card: master, mode 0, 8-bit frames, MSB
// first, software slave select, from the 36 MHz peripheral clock divided by 256
// (about 140.6 kHz, the low rate) or by 2 (18 MHz, the high rate).
//
// Callers: the SPI-mode card driver (MMC_SD), in the main loop and at start-up.
#pragma once

#include <stdint.h>

constexpr uint16_t SPI_LOW_RATE_DIVIDER = 256;
constexpr uint16_t SPI_HIGH_RATE_DIVIDER = 2;

// Polls of the transmit and receive flags before a byte is given up: 201 at the
// high rate, and as many more at a slower rate as a byte there takes longer.
constexpr uint32_t SPI_BYTE_POLLS_HIGH_RATE = 201;
constexpr uint32_t spi_byte_polls(uint16_t divider) {
    return SPI_BYTE_POLLS_HIGH_RATE *
           (divider < SPI_HIGH_RATE_DIVIDER ? 1u : divider / SPI_HIGH_RATE_DIVIDER);
}

void SPI2_Init();  // pins, bus at the low rate, bus on, one 0xFF byte clocked
void SPI2_SetSpeed(uint16_t SPI_BaudRatePrescaler);  // divider 2..256
// One full-duplex byte; 0 when the bus does not complete it within the polls above.
uint8_t SPI2_ReadWriteByte(uint8_t TxData);
