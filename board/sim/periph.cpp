// ADC1 with its DMA channel, SPI2 and the fault-safe outputs (the SDIO
// controller is sdio_model.cpp).
//
// ADC: once started, a full scan of the sequence completes every 140 us and writes
// the world's value of each channel into the destination, element by element.
// SPI2: a written byte goes to the device on the bus at once; its answer is ready
// to read once the byte's eight clocks have passed at the bus's rate (36 MHz over
// the divider, rounded up to a power of two as the chip does). The transmit
// register always reads empty (one byte at a time). Without a device every byte
// reads 0xFF.
#include "cards_internal.h"
#include "sim.h"
#include "sim_internal.h"

namespace sim {
namespace {

constexpr Tick ADC_SCAN_TICKS = 140 * US;
constexpr unsigned ADC_MAX_CHANNELS = 16;  // length of the regular sequence

volatile uint16_t *adc_dest;
uint8_t adc_channels[ADC_MAX_CHANNELS];
uint8_t adc_count;
AnalogSource adc_source;
void *adc_source_ctx;

SpiDevice spi_device;
void *spi_device_ctx;
bool spi_rx_full;
uint8_t spi_rx_byte;
uint16_t spi_prescaler;
Tick spi_byte_done;  // the byte on the wire has been clocked by then
constexpr uint32_t SPI2_BUS_HZ = 36000000;

// The divider the chip applies: the next power of two, 2..256.
unsigned spi_divider() {
    unsigned d = 2;
    while (d < 256 && d < spi_prescaler) d *= 2;
    return d;
}

void on_spi_byte(void *) {}

unsigned fault_safe_calls;

void on_adc_scan(void *) {
    for (unsigned i = 0; i < adc_count; i++) {
        const uint16_t v = adc_source ? adc_source(adc_channels[i], adc_source_ctx) : 0;
        adc_dest[i] = static_cast<uint16_t>(v & 0x0FFFu);
    }
    event_at(detail::SLOT_ADC, now() + ADC_SCAN_TICKS);
}

}  // namespace

void detail::periph_reset() {
    adc_dest = nullptr;
    adc_count = 0;
    adc_source = nullptr;
    adc_source_ctx = nullptr;
    event_bind(SLOT_ADC, on_adc_scan, nullptr);
    spi_device = nullptr;
    spi_device_ctx = nullptr;
    spi_rx_full = false;
    spi_rx_byte = 0;
    spi_prescaler = 0;
    spi_byte_done = 0;
    event_bind(SLOT_SPI, on_spi_byte, nullptr);
    fault_safe_calls = 0;
}

void adc_set_source(AnalogSource source, void *ctx) {
    adc_source = source;
    adc_source_ctx = ctx;
}

void spi2_set_device(SpiDevice device, void *ctx) {
    spi_device = device;
    spi_device_ctx = ctx;
}

unsigned fault_outputs_safe_count() { return fault_safe_calls; }

uint32_t detail::spi2_clock_hz() { return SPI2_BUS_HZ / spi_divider(); }

}  // namespace sim

using namespace sim;

// ------------------------------------------------------------ ADC
void adc_scan_start(volatile uint16_t *dest, const uint8_t *channels, uint8_t count) {
    if (count > ADC_MAX_CHANNELS) count = ADC_MAX_CHANNELS;
    adc_dest = dest;
    adc_count = dest ? count : 0;
    for (unsigned i = 0; i < adc_count; i++) adc_channels[i] = channels[i];
    event_at(detail::SLOT_ADC, now() + ADC_SCAN_TICKS);
}

// ------------------------------------------------------------ SPI2
void spi2_init(uint16_t prescaler) {
    spi_prescaler = prescaler;
    spi_rx_full = false;
}
void spi2_set_prescaler(uint16_t prescaler) { spi_prescaler = prescaler; }
bool spi2_tx_empty() { return true; }

void spi2_write(uint8_t byte) {
    const Tick start = spi_byte_done > now() ? spi_byte_done : now();
    spi_rx_byte = spi_device ? spi_device(byte, spi_device_ctx) : 0xFF;
    spi_rx_full = true;
    spi_byte_done = start + Tick{8} * spi_divider() * (CORE_HZ / SPI2_BUS_HZ);
    event_at(detail::SLOT_SPI, spi_byte_done);
}

bool spi2_rx_ready() { return spi_rx_full && now() >= spi_byte_done; }

uint8_t spi2_read() {
    spi_rx_full = false;
    return spi_rx_byte;
}

// ------------------------------------------------------------ fault path
// Heaters are the four PWM channels of TIM3, fans channels 2..4 of TIM4; the
// world models read power from the compares, so zeroing the heater compares
// and setting the fan compares to full is the whole safe state here.
void board_fault_outputs_safe() {
    constexpr uint16_t PWM_FULL = 4095;
    fault_safe_calls++;
    for (uint8_t c = 1; c <= 4; c++) timer_set_compare(Timer::TIM3, c, 0);
    for (uint8_t c = 2; c <= 4; c++) timer_set_compare(Timer::TIM4, c, PWM_FULL);
}
