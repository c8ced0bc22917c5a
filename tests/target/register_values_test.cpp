// Register values the chip's board layer computes, checked against values worked
// out by hand from the reference manual's field layouts.
#include <gtest/gtest.h>

#include <cmath>

#include "board.h"
#include "step_motor.h"
#include "stm32f103/reg_values.h"

using namespace regval;

// ---------------------------------------------------------------- clocks
TEST(TargetClocks, TreeGivesTheBusAndPeripheralClocks) {
    EXPECT_EQ(SYSCLK_HZ, 72000000u);
    EXPECT_EQ(HCLK_HZ, 72000000u);
    EXPECT_EQ(PCLK2_HZ, 72000000u);
    EXPECT_EQ(PCLK1_HZ, 36000000u);
    EXPECT_EQ(TIMCLK_APB1_HZ, 72000000u);  // APB1 divided: its timers run at 2 x PCLK1
    EXPECT_EQ(TIMCLK_APB2_HZ, 72000000u);
    EXPECT_EQ(ADC_HZ, 9000000u);  // at most 14 MHz allowed
    EXPECT_EQ(SYSTICK_HZ, 9000000u);
}

TEST(TargetClocks, CfgrFields) {
    // PLLMUL x9 = 0111 at bits 21:18, PLLSRC = HSE (bit 16), ADCPRE /8 = 11 at 15:14,
    // PPRE2 /1 = 000 at 13:11, PPRE1 /2 = 100 at 10:8, HPRE /1 = 0000 at 7:4, SW = HSI.
    EXPECT_EQ(rcc_cfgr(), 0x001DC400u);
    struct Case {
        uint32_t div, field;
    };
    for (Case c : {Case{1, 0}, Case{2, 4}, Case{4, 5}, Case{8, 6}, Case{16, 7}})
        EXPECT_EQ(cfgr_ppre(c.div), c.field) << "APB /" << c.div;
    for (Case c : {Case{2, 0}, Case{4, 1}, Case{6, 2}, Case{8, 3}})
        EXPECT_EQ(cfgr_adcpre(c.div), c.field) << "ADC /" << c.div;
    EXPECT_EQ(cfgr_pllmul(16), 14u << 18);
    EXPECT_EQ(cfgr_hpre(512), 15u);
}

TEST(TargetClocks, FlashWaitStatesFollowTheCoreClock) {
    struct Case {
        uint32_t hz, latency;
    };
    for (Case c : {Case{8000000, 0}, Case{24000000, 0}, Case{24000001, 1}, Case{48000000, 1},
                   Case{48000001, 2}, Case{72000000, 2}})
        EXPECT_EQ(flash_latency(c.hz), c.latency) << c.hz << " Hz";
    EXPECT_EQ(flash_acr(HCLK_HZ), 0x12u);  // 2 wait states, prefetch buffer on
}

// ---------------------------------------------------------------- GPIO
struct PinCase {
    Pin pin;
    PinMode mode;
    bool high_register;  // CRH (pins 8-15) rather than CRL
    unsigned shift;
    uint32_t nibble;
};

// Every pin and mode the firmware configures: motor step/direction/enable (10 MHz
// on A-C, 2 MHz on D), serial, endstops and encoder (pull-ups), thermistors
// (analog), heater and fan PWM (alternate function), beeper and PD12, SPI2 and
// the SPI card's select, the SDIO slot's lines and its card-detect switch.
const PinCase FIRMWARE_PINS[] = {
    {PC6, PinMode::OUT_PP_10MHZ, false, 24, 0x1},
    {PD13, PinMode::OUT_PP_2MHZ, true, 20, 0x2},
    {PA8, PinMode::OUT_PP_10MHZ, true, 0, 0x1},
    {PA12, PinMode::OUT_PP_10MHZ, true, 16, 0x1},
    {PA11, PinMode::OUT_PP_10MHZ, true, 12, 0x1},
    {PA15, PinMode::OUT_PP_10MHZ, true, 28, 0x1},
    {PD6, PinMode::OUT_PP_2MHZ, false, 24, 0x2},
    {PD3, PinMode::OUT_PP_2MHZ, false, 12, 0x2},
    {PB3, PinMode::OUT_PP_10MHZ, false, 12, 0x1},
    {PB2, PinMode::OUT_PP_10MHZ, false, 8, 0x1},
    {PB11, PinMode::OUT_PP_10MHZ, true, 12, 0x1},
    {PC4, PinMode::OUT_PP_10MHZ, false, 16, 0x1},
    {PA0, PinMode::OUT_PP_10MHZ, false, 0, 0x1},
    {PB6, PinMode::OUT_PP_10MHZ, false, 24, 0x1},
    {PA1, PinMode::OUT_PP_10MHZ, false, 4, 0x1},
    {PC14, PinMode::OUT_PP_10MHZ, true, 24, 0x1},
    {PC13, PinMode::OUT_PP_10MHZ, true, 20, 0x1},
    {PC15, PinMode::OUT_PP_10MHZ, true, 28, 0x1},
    {PA9, PinMode::AF_PP_50MHZ, true, 4, 0xB},
    {PA10, PinMode::IN_FLOATING, true, 8, 0x4},
    {PE5, PinMode::IN_PULLUP, false, 20, 0x8},
    {PE0, PinMode::IN_PULLDOWN, false, 0, 0x8},
    {PE9, PinMode::IN_PULLUP, true, 4, 0x8},
    {PE8, PinMode::IN_PULLUP, true, 0, 0x8},
    {PE13, PinMode::IN_PULLUP, true, 20, 0x8},
    {PC2, PinMode::ANALOG, false, 8, 0x0},
    {PC5, PinMode::ANALOG, false, 20, 0x0},
    {PB0, PinMode::AF_PP_50MHZ, false, 0, 0xB},
    {PB5, PinMode::AF_PP_50MHZ, false, 20, 0xB},
    {PB9, PinMode::AF_PP_50MHZ, true, 4, 0xB},
    {PB10, PinMode::OUT_PP_50MHZ, true, 8, 0x3},
    {PD12, PinMode::OUT_PP_50MHZ, true, 16, 0x3},
    {PB13, PinMode::AF_PP_50MHZ, true, 20, 0xB},
    {PB14, PinMode::IN_PULLUP, true, 24, 0x8},
    {PD8, PinMode::OUT_PP_50MHZ, true, 0, 0x3},
    {PB15, PinMode::AF_PP_50MHZ, true, 28, 0xB},
    {PD11, PinMode::IN_PULLUP, true, 12, 0x8},
    {PC7, PinMode::IN_PULLUP, false, 28, 0x8},
    {PC8, PinMode::AF_PP_50MHZ, true, 0, 0xB},
    {PC9, PinMode::AF_PP_50MHZ, true, 4, 0xB},
    {PC10, PinMode::AF_PP_50MHZ, true, 8, 0xB},
    {PC11, PinMode::AF_PP_50MHZ, true, 12, 0xB},
    {PC12, PinMode::AF_PP_50MHZ, true, 16, 0xB},
    {PD2, PinMode::AF_PP_50MHZ, false, 8, 0xB},
    // The LCD: RS, E, D7 on port E, D6, D5 (and D4, PD8, above) on port D.
    {PE6, PinMode::OUT_PP_50MHZ, false, 24, 0x3},
    {PE14, PinMode::OUT_PP_50MHZ, true, 24, 0x3},
    {PE15, PinMode::OUT_PP_50MHZ, true, 28, 0x3},
    {PD10, PinMode::OUT_PP_50MHZ, true, 8, 0x3},
    {PD9, PinMode::OUT_PP_50MHZ, true, 4, 0x3},
};

TEST(TargetGpio, ModeNibbleAndFieldOfEveryFirmwarePin) {
    for (const PinCase &c : FIRMWARE_PINS) {
        SCOPED_TRACE(testing::Message() << "pin " << int(c.pin));
        EXPECT_EQ(gpio_cr_high(pin_number(c.pin)), c.high_register);
        EXPECT_EQ(gpio_cr_shift(pin_number(c.pin)), c.shift);
        EXPECT_EQ(gpio_mode_nibble(c.mode), c.nibble);
    }
}

TEST(TargetGpio, PullDirectionComesFromTheOutputRegister) {
    EXPECT_TRUE(gpio_mode_sets_odr(PinMode::IN_PULLUP));
    EXPECT_FALSE(gpio_mode_clears_odr(PinMode::IN_PULLUP));
    EXPECT_TRUE(gpio_mode_clears_odr(PinMode::IN_PULLDOWN));
    EXPECT_FALSE(gpio_mode_sets_odr(PinMode::IN_PULLDOWN));
    for (PinMode m : {PinMode::OUT_PP_2MHZ, PinMode::OUT_PP_10MHZ, PinMode::OUT_PP_50MHZ,
                      PinMode::AF_PP_50MHZ, PinMode::IN_FLOATING, PinMode::ANALOG})
        EXPECT_FALSE(gpio_mode_sets_odr(m) || gpio_mode_clears_odr(m));
}

TEST(TargetGpio, ExtiRoutingOfTheEncoderLines) {
    // EXTICR3 bits 7:4 route line 9, EXTICR4 bits 7:4 line 13; port E is 4.
    EXPECT_EQ(exticr_index(9), 2u);
    EXPECT_EQ(exticr_shift(9), 4u);
    EXPECT_EQ(exticr_index(13), 3u);
    EXPECT_EQ(exticr_shift(13), 4u);
    EXPECT_EQ(pin_port(PE9), 4u);
    EXPECT_EQ(exticr_route(pin_number(PE9), pin_port(PE9)), 0x40u);
    EXPECT_EQ(exticr_route(pin_number(PE13), pin_port(PE13)), 0x40u);
    EXPECT_EQ(exticr_route(0, 3), 0x3u);     // line 0 to port D: bits 3:0
    EXPECT_EQ(exticr_route(7, 2), 0x2000u);  // line 7 to port C: bits 15:12 of EXTICR2
}

// ---------------------------------------------------------------- NVIC
TEST(TargetNvic, GroupingTwoWritesTheKeyAndPrigroup) {
    EXPECT_EQ(aircr_priority_grouping(PRIGROUP_2_2), 0x05FA0500u);
}

TEST(TargetNvic, PriorityBytesOfTheInterruptMap) {
    struct Case {
        Irq irq;
        uint8_t preempt, sub, byte;
    };
    const Case map[] = {
        {Irq::TIM8_UP, 0, 0, 0x00}, {Irq::USART1, 1, 0, 0x40},  {Irq::TIM5, 2, 2, 0xA0},
        {Irq::TIM6, 3, 3, 0xF0},    {Irq::EXTI9_5, 3, 2, 0xE0}, {Irq::EXTI15_10, 3, 2, 0xE0},
    };
    for (const Case &c : map) {
        EXPECT_EQ(nvic_priority_byte(c.preempt, c.sub), c.byte) << "channel " << int(c.irq);
        EXPECT_EQ(preempt_of_priority_byte(c.byte), c.preempt);
    }
}

// Channels 0..31 in ISER0/ICER0, 32..63 in ISER1/ICER1.
TEST(TargetNvic, EnableRegisterAndBitOfEachChannel) {
    struct Case {
        Irq irq;
        unsigned index;
        uint32_t bit;
    };
    const Case map[] = {
        {Irq::EXTI9_5, 0, 1u << 23}, {Irq::USART1, 1, 1u << 5}, {Irq::EXTI15_10, 1, 1u << 8},
        {Irq::TIM8_UP, 1, 1u << 12}, {Irq::TIM5, 1, 1u << 18},  {Irq::TIM6, 1, 1u << 22},
    };
    for (const Case &c : map) {
        EXPECT_EQ(nvic_register_index(unsigned(c.irq)), c.index) << "channel " << int(c.irq);
        EXPECT_EQ(nvic_register_bit(unsigned(c.irq)), c.bit) << "channel " << int(c.irq);
    }
}

// BASEPRI masks a priority byte when byte >= BASEPRI: the mask from level p must
// hold back exactly the channels whose pre-emption number is p or larger, whatever
// their sub-priority.
TEST(TargetNvic, BasepriMasksExactlyTheLessUrgentLevels) {
    for (uint8_t level = 1; level <= 3; ++level)
        for (uint8_t preempt = 0; preempt <= 3; ++preempt)
            for (uint8_t sub = 0; sub <= 3; ++sub) {
                bool masked = nvic_priority_byte(preempt, sub) >= basepri_for(level);
                EXPECT_EQ(masked, preempt >= level)
                    << "level " << int(level) << " preempt " << int(preempt) << " sub " << int(sub);
            }
}

// ---------------------------------------------------------------- timers
double rate_hz(uint32_t clock, uint32_t prescaler, uint32_t reload) {
    return timer_update_hz_x1000(clock, prescaler, reload) / 1000.0;
}

TEST(TargetTimers, PrescalerAndReloadOfEachTimer) {
    // Step tick: TIM8 on APB2 counting at 8 MHz; idle period 1 ms.
    EXPECT_EQ(timer_prescaler(TIMCLK_APB2_HZ, STEP_TIMER_HZ), STEP_TIMER_PRESCALER);
    EXPECT_EQ(STEP_TIMER_PRESCALER, 8);
    EXPECT_NEAR(rate_hz(TIMCLK_APB2_HZ, STEP_TIMER_PRESCALER, STEP_IDLE_PERIOD), 1000.0, 0.001);
    // System tick: TIM5, prescaler 720, reload 9.
    EXPECT_NEAR(rate_hz(TIMCLK_APB1_HZ, 720, 9), 9986.130, 0.001);
    // Temperature tick: TIM6, prescaler 72, reload 999.
    EXPECT_NEAR(rate_hz(TIMCLK_APB1_HZ, 72, 999), 986.301, 0.001);
    // Heater and fan PWM: TIM3/TIM4 at 2 MHz, 4096 counts.
    EXPECT_EQ(timer_prescaler(TIMCLK_APB1_HZ, 2000000), 35u);
    EXPECT_NEAR(rate_hz(TIMCLK_APB1_HZ, 35, 4095), 488.281, 0.001);
}

TEST(TargetTimers, PwmChannelFields) {
    // OCxM = 110 (PWM mode 1) at bits 6:4 of the channel byte, OCxPE at bit 3.
    EXPECT_EQ(CCMR_PWM1_PRELOAD, 0x68u);
    struct Case {
        uint8_t channel;
        unsigned ccmr, shift, ccer;
    };
    for (Case c : {Case{1, 0, 0, 0}, Case{2, 0, 8, 4}, Case{3, 1, 0, 8}, Case{4, 1, 8, 12}}) {
        EXPECT_EQ(ccmr_index(c.channel), c.ccmr) << "channel " << int(c.channel);
        EXPECT_EQ(ccmr_shift(c.channel), c.shift) << "channel " << int(c.channel);
        EXPECT_EQ(ccer_enable_bit(c.channel), c.ccer) << "channel " << int(c.channel);
    }
}

// ---------------------------------------------------------------- ADC1 + DMA1
TEST(TargetAdc, ThermistorScanSequenceAndSampleTimes) {
    const uint8_t scan[] = {12, 11, 10, 13, 15};  // NOZZLE0, NOZZLE1, NOZZLE2, BED, supply
    // Channels 10..15 live in SMPR1, three bits each from bit 0; 239.5 cycles = 111.
    EXPECT_EQ(adc_smpr1(scan, 5, ADC_SMP_239_5), 0x00038FFFu);
    EXPECT_EQ(adc_smpr2(scan, 5, ADC_SMP_239_5), 0u);
    EXPECT_EQ(adc_sqr(1, scan, 5), 0x00400000u);  // L = 5 conversions - 1
    EXPECT_EQ(adc_sqr(2, scan, 5), 0u);
    // SQR3 ranks 1..5 in five-bit fields: 12, 11, 10, 13, 15.
    EXPECT_EQ(adc_sqr(3, scan, 5), 12u | 11u << 5 | 10u << 10 | 13u << 15 | 15u << 20);
    EXPECT_EQ(adc_sqr(3, scan, 5), 0x00F6A96Cu);
    // One pass: 5 x (239.5 + 12.5) converter cycles at 9 MHz = 140 us.
    EXPECT_DOUBLE_EQ(5 * (239.5 + 12.5) / ADC_HZ * 1e6, 140.0);
}

TEST(TargetAdc, LongSequencesFillSqr2AndSqr1) {
    const uint8_t seq[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(adc_sqr(3, seq, 16), 0u | 1u << 5 | 2u << 10 | 3u << 15 | 4u << 20 | 5u << 25);
    EXPECT_EQ(adc_sqr(2, seq, 16), 6u | 7u << 5 | 8u << 10 | 9u << 15 | 10u << 20 | 11u << 25);
    EXPECT_EQ(adc_sqr(1, seq, 16), 12u | 13u << 5 | 14u << 10 | 15u << 15 | 15u << 20);
    EXPECT_EQ(adc_smpr2(seq, 16, ADC_SMP_239_5), 0x3FFFFFFFu);
    EXPECT_EQ(adc_smpr1(seq, 16, ADC_SMP_239_5), 0x0003FFFFu);
}

TEST(TargetAdc, DmaChannelIsCircularHalfwordsIntoMemory) {
    // CIRC bit 5, MINC bit 7, PSIZE 01 (bits 9:8), MSIZE 01 (11:10), PL 10 (13:12); DIR 0.
    EXPECT_EQ(dma_ccr_adc_circular(), 0x000025A0u);
}

// ---------------------------------------------------------------- USART1, SPI2, IWDG
TEST(TargetUsart, BaudRateRegister) {
    EXPECT_EQ(usart_brr(PCLK2_HZ, 115200), 0x271u);  // USARTDIV 39.0625: mantissa 39, fraction 1
    EXPECT_EQ(usart_brr(PCLK2_HZ, 9600), 0x1D4Cu);
    // Nearest, not truncated: 72 MHz / 250000 = 288.
    EXPECT_EQ(usart_brr(PCLK2_HZ, 250000), 288u);
    EXPECT_EQ(usart_brr(PCLK2_HZ, 230400), 313u);  // 312.5 rounds up
}

TEST(TargetSpi, DividerFieldNeverClocksFasterThanAsked) {
    struct Case {
        uint16_t prescaler;
        uint32_t br;
    };
    for (Case c : {Case{2, 0}, Case{4, 1}, Case{8, 2}, Case{16, 3}, Case{32, 4}, Case{64, 5},
                   Case{128, 6}, Case{256, 7}, Case{3, 1}, Case{5, 2}, Case{1000, 7}})
        EXPECT_EQ(spi_br(c.prescaler), c.br) << "divider " << c.prescaler;
    // Master (bit 2), BR, SSI (bit 8), SSM (bit 9); CPOL = CPHA = 0, MSB first, 8 bit.
    EXPECT_EQ(spi_cr1_master(256), 0x033Cu);
    EXPECT_EQ(spi_cr1_master(2), 0x0304u);
}

TEST(TargetWatchdog, TimeoutOverTheLsiRange) {
    EXPECT_EQ(IWDG_RELOAD, 1249u);
    auto timeout_s = [](double lsi) { return (IWDG_RELOAD + 1) * 64.0 / lsi; };
    EXPECT_DOUBLE_EQ(timeout_s(LSI_HZ), 2.0);
    EXPECT_GT(timeout_s(60000), 1.3);  // fastest LSI the chip allows
    EXPECT_LT(timeout_s(30000), 2.7);  // slowest
}

TEST(TargetMpu, StackGuardRegionIsNoAccessAndNeverExecutable) {
    // XN (bit 28), AP = 000, SIZE = log2(bytes) - 1 at bits 5:1, ENABLE (bit 0).
    EXPECT_EQ(mpu_rasr_no_access(32), 0x10000009u);
    EXPECT_EQ(mpu_rasr_no_access(256), 0x1000000Fu);
    EXPECT_EQ(mpu_rasr_no_access(1024), 0x10000013u);
}

// ---------------------------------------------------------------- SDIO + DMA2 channel 4
TEST(TargetSdio, RegisterOffsetsOfTheBlock) {
    using namespace sdio;
    struct Case {
        Reg reg;
        uint32_t offset;
    };
    for (Case c : {Case{POWER, 0x00}, Case{CLKCR, 0x04}, Case{ARG, 0x08}, Case{CMD, 0x0C},
                   Case{RESPCMD, 0x10}, Case{RESP1, 0x14}, Case{RESP4, 0x20}, Case{DTIMER, 0x24},
                   Case{DLEN, 0x28}, Case{DCTRL, 0x2C}, Case{DCOUNT, 0x30}, Case{STA, 0x34},
                   Case{ICR, 0x38}, Case{MASK, 0x3C}, Case{FIFOCNT, 0x48}, Case{FIFO, 0x80}})
        EXPECT_EQ(uint32_t(c.reg), c.offset);
    EXPECT_EQ(ICR_STATIC_FLAGS, 0x00C007FFu);  // bits 0-10, 22, 23
}

// SDIO_CK = 72 MHz / (CLKDIV + 2): 400 kHz at most while the card is identified,
// 25 MHz at most after.
TEST(TargetSdio, CardClockDividers) {
    EXPECT_EQ(SDIO_IDENT_CLKDIV, 178u);  // 0xB2: exactly 400 kHz
    EXPECT_EQ(sdio_ck_hz(HCLK_HZ, SDIO_IDENT_CLKDIV), 400000u);
    EXPECT_EQ(SDIO_TRANSFER_CLKDIV, 1u);  // 24 MHz
    EXPECT_EQ(sdio_ck_hz(HCLK_HZ, SDIO_TRANSFER_CLKDIV), 24000000u);
    struct Case {
        uint32_t max_hz, clkdiv;
    };
    for (Case c : {Case{36000000, 0}, Case{72000000, 0}, Case{12000000, 4}, Case{399999, 179}})
        EXPECT_EQ(sdio_clkdiv(HCLK_HZ, c.max_hz), c.clkdiv) << c.max_hz << " Hz";
    // CLKDIV in bits 7:0, CLKEN bit 8, WIDBUS 01 at bits 12:11 for four lines; no
    // power saving, bypass, falling edge or hardware flow control.
    EXPECT_EQ(sdio_clkcr(SDIO_IDENT_CLKDIV, false), 0x1B2u);
    EXPECT_EQ(sdio_clkcr(SDIO_IDENT_CLKDIV, true), 0x9B2u);
    EXPECT_EQ(sdio_clkcr(SDIO_TRANSFER_CLKDIV, true), 0x901u);
}

TEST(TargetSdio, CommandRegisterValues) {
    // CMDINDEX bits 5:0, WAITRESP bits 7:6 (01 short, 11 long), CPSMEN bit 10.
    EXPECT_EQ(sdio_cmd(0, SdioResponse::NONE), 0x400u);
    EXPECT_EQ(sdio_cmd(17, SdioResponse::SHORT), 0x451u);
    EXPECT_EQ(sdio_cmd(55, SdioResponse::SHORT), 0x477u);
    EXPECT_EQ(sdio_cmd(2, SdioResponse::LONG), 0x4C2u);
    EXPECT_EQ(sdio_cmd(9, SdioResponse::LONG), 0x4C9u);
}

TEST(TargetSdio, DataPathAndDmaChannel) {
    // DTEN bit 0, DTDIR bit 1 (card to host), DMAEN bit 3, DBLOCKSIZE 9 at bits 7:4.
    EXPECT_EQ(sdio_dctrl(true), 0x9Bu);
    EXPECT_EQ(sdio_dctrl(false), 0x99u);
    EXPECT_EQ(sdio_dtimer(24000000, 100), 2400000u);  // 100 ms of 24 MHz clocks
    // MINC bit 7, PSIZE 10 (32 bit) at 9:8, MSIZE 10 at 11:10, PL 11 at 13:12; DIR bit 4
    // when memory feeds the card.
    EXPECT_EQ(dma_ccr_sdio(false), 0x3A80u);
    EXPECT_EQ(dma_ccr_sdio(true), 0x3A90u);
    EXPECT_EQ(DMA_IFCR_CH4_ALL, 0xF000u);  // GIF4, TCIF4, HTIF4, TEIF4
}
