// Register values the board layer computes: pure constexpr functions, no hardware
// access, so the host unit tests check exactly what the chip is given.
//
// Clock tree: 8 MHz crystal, PLL x9 -> SYSCLK = HCLK = 72 MHz; APB2 = 72 MHz,
// APB1 = 36 MHz (its timers count at twice that, 72 MHz); ADC clock APB2 / 8 = 9 MHz.
// On the target include board.h before this header (board.h pulls in the inline
// board layer, which uses these functions).
#pragma once

#include <stdint.h>

#include "board.h"

namespace regval {

// ------------------------------------------------------------ clocks
constexpr uint32_t HSE_HZ = 8000000u;
constexpr uint32_t PLL_MUL = 9;
constexpr uint32_t SYSCLK_HZ = HSE_HZ * PLL_MUL;
constexpr uint32_t AHB_DIV = 1, APB1_DIV = 2, APB2_DIV = 1, ADC_DIV = 8;
constexpr uint32_t HCLK_HZ = SYSCLK_HZ / AHB_DIV;
constexpr uint32_t PCLK1_HZ = HCLK_HZ / APB1_DIV;
constexpr uint32_t PCLK2_HZ = HCLK_HZ / APB2_DIV;
constexpr uint32_t ADC_HZ = PCLK2_HZ / ADC_DIV;
constexpr uint32_t SYSTICK_HZ = HCLK_HZ / 8;  // SysTick on the HCLK/8 source
constexpr uint32_t LSI_HZ = 40000u;           // nominal; the chip guarantees 30..60 kHz

// A timer on an APB bus counts at the bus clock, or at twice it when the bus is divided.
constexpr uint32_t apb_timer_clock(uint32_t hclk, uint32_t apb_div) {
    return apb_div == 1 ? hclk : 2 * hclk / apb_div;
}
constexpr uint32_t TIMCLK_APB1_HZ = apb_timer_clock(HCLK_HZ, APB1_DIV);  // TIM3/4/5/6
constexpr uint32_t TIMCLK_APB2_HZ = apb_timer_clock(HCLK_HZ, APB2_DIV);  // TIM8

// RCC_CFGR encodings.
constexpr uint32_t cfgr_pllmul(uint32_t mul) { return (mul - 2) << 18; }  // x2..x16
constexpr uint32_t cfgr_ppre(uint32_t div) {  // APB divider field value, 1..16
    return div == 1 ? 0 : div == 2 ? 4 : div == 4 ? 5 : div == 8 ? 6 : 7;
}
constexpr uint32_t cfgr_hpre(uint32_t div) {  // AHB divider field value, 1..512
    return div == 1     ? 0
           : div == 2   ? 8
           : div == 4   ? 9
           : div == 8   ? 10
           : div == 16  ? 11
           : div == 64  ? 12
           : div == 128 ? 13
           : div == 256 ? 14
                        : 15;
}
constexpr uint32_t cfgr_adcpre(uint32_t div) { return div / 2 - 1; }  // /2, /4, /6, /8
constexpr uint32_t CFGR_PLLSRC_HSE = 1u << 16;
// CFGR before the switch to the PLL (SW still selects HSI).
constexpr uint32_t rcc_cfgr() {
    return cfgr_pllmul(PLL_MUL) | CFGR_PLLSRC_HSE | (cfgr_adcpre(ADC_DIV) << 14) |
           (cfgr_ppre(APB2_DIV) << 11) | (cfgr_ppre(APB1_DIV) << 8) | (cfgr_hpre(AHB_DIV) << 4);
}

// Flash wait states for an HCLK: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz.
constexpr uint32_t flash_latency(uint32_t hclk) {
    return hclk <= 24000000u ? 0 : hclk <= 48000000u ? 1 : 2;
}
constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;
constexpr uint32_t flash_acr(uint32_t hclk) { return flash_latency(hclk) | FLASH_ACR_PRFTBE; }

// ------------------------------------------------------------ GPIO
// The four-bit CNF:MODE field of a pin in CRL (pins 0-7) or CRH (pins 8-15).
constexpr uint32_t gpio_mode_nibble(PinMode mode) {
    switch (mode) {
    case PinMode::OUT_PP_10MHZ: return 0x1;  // CNF 00 push-pull, MODE 01
    case PinMode::OUT_PP_2MHZ: return 0x2;   // MODE 10
    case PinMode::OUT_PP_50MHZ: return 0x3;  // MODE 11
    case PinMode::AF_PP_50MHZ: return 0xB;   // CNF 10 alternate push-pull, MODE 11
    case PinMode::IN_FLOATING: return 0x4;   // CNF 01, MODE 00
    case PinMode::IN_PULLUP:                 // CNF 10; ODR chooses up or down
    case PinMode::IN_PULLDOWN: return 0x8;
    case PinMode::ANALOG: return 0x0;
    }
    return 0x4;  // not reached; a floating input harms nothing
}
constexpr bool gpio_mode_sets_odr(PinMode mode) { return mode == PinMode::IN_PULLUP; }
constexpr bool gpio_mode_clears_odr(PinMode mode) { return mode == PinMode::IN_PULLDOWN; }
// Bit position of a pin's field within its CRL/CRH register.
constexpr unsigned gpio_cr_shift(unsigned number) { return (number & 7u) * 4u; }
constexpr bool gpio_cr_high(unsigned number) { return number >= 8; }

// AFIO_EXTICR: line n is routed by the four-bit field (n % 4) of register n / 4.
constexpr unsigned exticr_index(unsigned line) { return line / 4; }
constexpr unsigned exticr_shift(unsigned line) { return (line % 4) * 4; }
// The field's value that routes the line to a port (A = 0 ... E = 4).
constexpr uint32_t exticr_route(unsigned line, unsigned port) { return port << exticr_shift(line); }

// ------------------------------------------------------------ NVIC
// Set-enable and clear-enable registers: 32 channels each.
constexpr unsigned nvic_register_index(unsigned channel) { return channel >> 5; }
constexpr uint32_t nvic_register_bit(unsigned channel) { return 1u << (channel & 31u); }
// Grouping "2 bits pre-emption, 2 bits sub-priority": PRIGROUP = 5. The chip
// implements the upper four bits of each priority byte.
constexpr uint32_t PRIGROUP_2_2 = 5;
constexpr uint32_t aircr_priority_grouping(uint32_t prigroup) {
    return (0x05FAu << 16) | (prigroup << 8);
}
constexpr uint8_t nvic_priority_byte(uint8_t preempt, uint8_t sub) {
    return static_cast<uint8_t>(((preempt & 3u) << 6) | ((sub & 3u) << 4));
}
// BASEPRI value that masks every interrupt of pre-emption number >= preempt (1..3);
// 0 cannot be expressed in BASEPRI (0 means "no masking") and uses PRIMASK.
constexpr uint32_t basepri_for(uint8_t preempt) { return (preempt & 3u) << 6; }
constexpr uint8_t preempt_of_priority_byte(uint8_t byte) { return byte >> 6; }

// ------------------------------------------------------------ MPU stack guard
// One region of 2^n bytes (n >= 5), no access for anyone, never executable.
// SIZE field = n - 1; AP = 000; XN = bit 28; region enable = bit 0.
constexpr uint32_t mpu_rasr_no_access(uint32_t bytes) {
    uint32_t n = 0;
    while ((1u << n) < bytes) ++n;
    return (1u << 28) | ((n - 1u) << 1) | 1u;
}

// ------------------------------------------------------------ timers
constexpr uint32_t timer_update_hz_x1000(uint32_t clock, uint32_t prescaler, uint32_t reload) {
    return static_cast<uint32_t>(uint64_t(clock) * 1000u /
                                 (uint64_t(prescaler + 1) * (reload + 1)));
}
// Prescaler register value that turns `clock` into `count_hz` (exact dividers only).
constexpr uint32_t timer_prescaler(uint32_t clock, uint32_t count_hz) {
    return clock / count_hz - 1;
}
// CCMR field of one channel: PWM mode 1 (OCxM = 110) with compare preload (OCxPE).
constexpr uint32_t CCMR_PWM1_PRELOAD = (6u << 4) | (1u << 3);
constexpr unsigned ccmr_index(uint8_t channel) { return (channel - 1u) / 2u; }
constexpr unsigned ccmr_shift(uint8_t channel) { return ((channel - 1u) % 2u) * 8u; }
constexpr unsigned ccer_enable_bit(uint8_t channel) { return (channel - 1u) * 4u; }  // CCxE, CCxP=0

// ------------------------------------------------------------ step falls: TIM8 compares + DMA2
// The DMA2 channel (1..5) each of TIM8's compare request lines is wired to on the
// high-density devices: CH1 to channel 3, CH2 to 5, CH3 to 1 (with TIM8_UP), CH4
// to 2 (with TRIG and COM). Channel 4 is SDIO's. The lines sharing a channel are
// ORed: only the compare requests are enabled (UDE, TDE, COMDE stay 0), and the
// other requests of those channels (TIM5, TIM6, SPI3, UART4, ADC3) are not used.
constexpr uint8_t TIM8_CC_DMA2_CHANNEL[4] = {3, 5, 1, 2};
constexpr uint32_t tim_dier_ccde(uint8_t channel) {
    return 1u << (8u + channel);
}  // CCxDE: bits 9..12
constexpr uint32_t tim_sr_ccif(uint8_t channel) { return 1u << channel; }  // CCxIF: bits 1..4
// CCMR field of a compare that only raises its flag and request: output compare
// (CCxS = 00), frozen (OCxM = 000, the output is not touched), no preload.
constexpr uint32_t CCMR_FROZEN = 0;
// DMA channel storing one 32-bit word from memory into a peripheral register at
// every request: memory to peripheral (DIR), circular (one word, reloaded), 32 bit
// on both sides, neither address incremented, very high priority. EN separately.
constexpr uint32_t dma_ccr_step_fall() {
    return (1u << 4) | (1u << 5) | (2u << 8) | (2u << 10) | (3u << 12);
}

// ------------------------------------------------------------ ADC1 + DMA1 channel 1
constexpr uint32_t ADC_SMP_239_5 = 7;  // the longest sample time, 239.5 cycles
// Sample-time fields of a channel list: SMPR2 holds channels 0-9, SMPR1 10-17.
constexpr uint32_t adc_smpr1(const uint8_t *ch, uint8_t n, uint32_t smp) {
    uint32_t v = 0;
    for (uint8_t i = 0; i < n; ++i)
        if (ch[i] >= 10) v |= smp << ((ch[i] - 10u) * 3u);
    return v;
}
constexpr uint32_t adc_smpr2(const uint8_t *ch, uint8_t n, uint32_t smp) {
    uint32_t v = 0;
    for (uint8_t i = 0; i < n; ++i)
        if (ch[i] < 10) v |= smp << (ch[i] * 3u);
    return v;
}
// Regular sequence: rank r (1..16) in SQR3 (1-6), SQR2 (7-12), SQR1 (13-16) with the
// length minus one in SQR1 bits 20..23. `reg` 1, 2 or 3 names the register.
constexpr uint32_t adc_sqr(unsigned reg, const uint8_t *ch, uint8_t n) {
    uint32_t v = reg == 1 ? (uint32_t(n - 1u) & 15u) << 20 : 0;
    for (uint8_t i = 0; i < n && i < 16; ++i) {
        unsigned r = reg == 3 ? i : reg == 2 ? i - 6u : i - 12u;
        bool mine = reg == 3 ? i < 6 : reg == 2 ? (i >= 6 && i < 12) : i >= 12;
        if (mine) v |= uint32_t(ch[i] & 31u) << (r * 5u);
    }
    return v;
}
// DMA channel: peripheral to memory, memory increment, circular, 16 bit both sides,
// high priority. EN is set separately.
constexpr uint32_t DMA_CCR_EN = 1u << 0;
constexpr uint32_t dma_ccr_adc_circular() {
    return (1u << 5) | (1u << 7) | (1u << 8) | (1u << 10) | (2u << 12);
}

// ------------------------------------------------------------ USART1
// BRR holds PCLK / baud in 1/16 units (mantissa:fraction), rounded to nearest.
constexpr uint32_t usart_brr(uint32_t pclk, uint32_t baud) { return (pclk + baud / 2) / baud; }

// ------------------------------------------------------------ SPI2
// Baud-rate field for a divider 2..256; a divider that is no power of two takes the
// next slower one (a card is never clocked faster than asked).
constexpr uint32_t spi_br(uint16_t prescaler) {
    uint32_t br = 0;
    while (br < 7 && (2u << br) < prescaler) ++br;
    return br;
}
// Master, mode 0, 8 bit, MSB first, software slave select held high.
constexpr uint32_t spi_cr1_master(uint16_t prescaler) {
    return (1u << 2) | (spi_br(prescaler) << 3) | (1u << 8) | (1u << 9);
}
constexpr uint32_t SPI_CR1_SPE = 1u << 6;

// ------------------------------------------------------------ SDIO + DMA2 channel 4
// The SDIO block's registers by offset from its base, and their fields. The
// driver (sdio.cpp) reaches them through sdio_bus.h, so the same values go to the
// chip and to the simulator's register model.
namespace sdio {
enum Reg : uint32_t {
    POWER = 0x00,
    CLKCR = 0x04,
    ARG = 0x08,
    CMD = 0x0C,
    RESPCMD = 0x10,
    RESP1 = 0x14,
    RESP2 = 0x18,
    RESP3 = 0x1C,
    RESP4 = 0x20,
    DTIMER = 0x24,
    DLEN = 0x28,
    DCTRL = 0x2C,
    DCOUNT = 0x30,
    STA = 0x34,
    ICR = 0x38,
    MASK = 0x3C,
    FIFOCNT = 0x48,
    FIFO = 0x80,
};
constexpr uint32_t POWER_OFF = 0, POWER_ON = 3;
constexpr uint32_t CLKCR_CLKDIV_MASK = 0xFFu, CLKCR_CLKEN = 1u << 8, CLKCR_PWRSAV = 1u << 9,
                   CLKCR_BYPASS = 1u << 10, CLKCR_WIDBUS_4 = 1u << 11, CLKCR_WIDBUS_MASK = 3u << 11,
                   CLKCR_NEGEDGE = 1u << 13, CLKCR_HWFC_EN = 1u << 14;
constexpr uint32_t CMD_INDEX_MASK = 0x3Fu, CMD_WAITRESP_SHORT = 1u << 6,
                   CMD_WAITRESP_LONG = 3u << 6, CMD_WAITRESP_MASK = 3u << 6, CMD_WAITINT = 1u << 8,
                   CMD_WAITPEND = 1u << 9, CMD_CPSMEN = 1u << 10;
constexpr uint32_t DCTRL_DTEN = 1u << 0, DCTRL_DTDIR = 1u << 1, DCTRL_DTMODE = 1u << 2,
                   DCTRL_DMAEN = 1u << 3, DCTRL_DBLOCKSIZE_SHIFT = 4,
                   DCTRL_DBLOCKSIZE_MASK = 0xFu << 4;
constexpr uint32_t STA_CCRCFAIL = 1u << 0, STA_DCRCFAIL = 1u << 1, STA_CTIMEOUT = 1u << 2,
                   STA_DTIMEOUT = 1u << 3, STA_TXUNDERR = 1u << 4, STA_RXOVERR = 1u << 5,
                   STA_CMDREND = 1u << 6, STA_CMDSENT = 1u << 7, STA_DATAEND = 1u << 8,
                   STA_STBITERR = 1u << 9, STA_DBCKEND = 1u << 10, STA_CMDACT = 1u << 11,
                   STA_TXACT = 1u << 12, STA_RXACT = 1u << 13;
// Every flag ICR can clear: bits 0-10, SDIOIT (22) and CEATAEND (23).
constexpr uint32_t ICR_STATIC_FLAGS = 0x00C007FFu;
constexpr uint32_t STA_COMMAND_FLAGS = STA_CCRCFAIL | STA_CTIMEOUT | STA_CMDREND | STA_CMDSENT;
constexpr uint32_t STA_DATA_ERRORS =
    STA_DCRCFAIL | STA_DTIMEOUT | STA_TXUNDERR | STA_RXOVERR | STA_STBITERR;
constexpr uint32_t RESPCMD_NONE = 0x3F;  // what R2 and R3 responses carry in the index field
}  // namespace sdio

// SDIO_CK = SDIOCLK / (CLKDIV + 2): the smallest divider that keeps the card clock
// at or below `max_hz`.
constexpr uint32_t sdio_clkdiv(uint32_t sdioclk, uint32_t max_hz) {
    const uint32_t total = (sdioclk + max_hz - 1) / max_hz;  // SDIOCLK / SDIO_CK, rounded up
    return total <= 2 ? 0 : total - 2;
}
constexpr uint32_t sdio_ck_hz(uint32_t sdioclk, uint32_t clkdiv) { return sdioclk / (clkdiv + 2); }
constexpr uint32_t SDIO_IDENT_HZ = 400000u;       // identification: at most 400 kHz
constexpr uint32_t SDIO_TRANSFER_HZ = 25000000u;  // default-speed cards: at most 25 MHz
constexpr uint32_t SDIO_IDENT_CLKDIV = sdio_clkdiv(HCLK_HZ, SDIO_IDENT_HZ);
constexpr uint32_t SDIO_TRANSFER_CLKDIV = sdio_clkdiv(HCLK_HZ, SDIO_TRANSFER_HZ);
// Clock on, no power saving, no bypass, rising edge, no hardware flow control
// (it can glitch the clock on this chip), one or four data lines.
constexpr uint32_t sdio_clkcr(uint32_t clkdiv, bool four_lines) {
    return (clkdiv & sdio::CLKCR_CLKDIV_MASK) | sdio::CLKCR_CLKEN |
           (four_lines ? sdio::CLKCR_WIDBUS_4 : 0u);
}
enum class SdioResponse : uint8_t { NONE, SHORT, LONG };
constexpr uint32_t sdio_cmd(uint8_t index, SdioResponse response) {
    return (index & sdio::CMD_INDEX_MASK) |
           (response == SdioResponse::SHORT  ? sdio::CMD_WAITRESP_SHORT
            : response == SdioResponse::LONG ? sdio::CMD_WAITRESP_LONG
                                             : 0u) |
           sdio::CMD_CPSMEN;
}
// Block transfer of 2^9 = 512-byte blocks through DMA; `to_host` for reads.
constexpr uint32_t SDIO_BLOCK_SIZE_LOG2 = 9;
constexpr uint32_t sdio_dctrl(bool to_host) {
    return sdio::DCTRL_DTEN | (to_host ? sdio::DCTRL_DTDIR : 0u) | sdio::DCTRL_DMAEN |
           (SDIO_BLOCK_SIZE_LOG2 << sdio::DCTRL_DBLOCKSIZE_SHIFT);
}
// Data time-out in card clock periods.
constexpr uint32_t sdio_dtimer(uint32_t ck_hz, uint32_t ms) { return ck_hz / 1000u * ms; }

// DMA2 channel 4, the SDIO request line: 32-bit words on both sides, memory
// address incremented, very high priority; DIR set when memory feeds the card.
constexpr uint32_t dma_ccr_sdio(bool to_card) {
    return (to_card ? 1u << 4 : 0u) | (1u << 7) | (2u << 8) | (2u << 10) | (3u << 12);
}
constexpr uint32_t DMA_ISR_GIF4 = 1u << 12, DMA_ISR_TCIF4 = 1u << 13, DMA_ISR_HTIF4 = 1u << 14,
                   DMA_ISR_TEIF4 = 1u << 15;
constexpr uint32_t DMA_IFCR_CH4_ALL = DMA_ISR_GIF4 | DMA_ISR_TCIF4 | DMA_ISR_HTIF4 | DMA_ISR_TEIF4;

// ------------------------------------------------------------ IWDG
// LSI / 64 = 625 Hz nominal; reload 1249 -> 2.0 s (1.33..2.67 s over the LSI range).
constexpr uint32_t IWDG_PR_DIV64 = 4;
constexpr uint32_t iwdg_reload(uint32_t lsi_hz, uint32_t div, uint32_t ms) {
    return lsi_hz / div * ms / 1000u - 1u;
}
constexpr uint32_t IWDG_TIMEOUT_MS = 2000;
constexpr uint32_t IWDG_RELOAD = iwdg_reload(LSI_HZ, 64, IWDG_TIMEOUT_MS);
static_assert(IWDG_RELOAD <= 0xFFF, "IWDG reload is 12 bits");

// ------------------------------------------------------------ SysTick
constexpr uint32_t SYSTICK_LOAD_MAX = 0xFFFFFFu;

}  // namespace regval
