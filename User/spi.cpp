// SPI bus 2.
#include "spi.h"

#include "board.h"

namespace {

uint16_t divider = SPI_LOW_RATE_DIVIDER;  // the rate the bus runs at

constexpr Pin SPI2_SCK = PB13, SPI2_MISO = PB14, SPI2_MOSI = PB15;
constexpr Pin SPI2_SPARE = PD11;  // configured with the bus, never read

// A byte at the low rate lasts 8 x 256 peripheral clocks, 4096 core cycles, while a
// flag poll with its board_wait() takes about ten: 201 polls cover a byte at the
// high rate only, so the bound grows with the divider.
static_assert(spi_byte_polls(SPI_LOW_RATE_DIVIDER) * 4 >= 8u * SPI_LOW_RATE_DIVIDER * 2,
              "the byte bound covers a byte at the low rate even at four cycles a poll");

template <bool (*Flag)()>
bool wait_flag() {
    const uint32_t polls = spi_byte_polls(divider);
    for (uint32_t n = 1; !Flag(); n++) {
        if (n >= polls) return false;
        board_wait();
    }
    return true;
}

}  // namespace

void SPI2_Init() {
    pin_mode(SPI2_SCK, PinMode::AF_PP_50MHZ);
    pin_mode(SPI2_MOSI, PinMode::AF_PP_50MHZ);
    pin_mode(SPI2_MISO, PinMode::IN_PULLUP);
    pin_mode(SPI2_SPARE, PinMode::IN_PULLUP);
    divider = SPI_LOW_RATE_DIVIDER;
    spi2_init(divider);
    SPI2_ReadWriteByte(0xFF);
}

void SPI2_SetSpeed(uint16_t SPI_BaudRatePrescaler) {
    divider = SPI_BaudRatePrescaler;
    spi2_set_prescaler(divider);
}

uint8_t SPI2_ReadWriteByte(uint8_t TxData) {
    if (!wait_flag<spi2_tx_empty>()) return 0;
    spi2_write(TxData);
    if (!wait_flag<spi2_rx_ready>()) return 0;
    return spi2_read();
}
