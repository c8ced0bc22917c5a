// The board.h operations that are set-up sequences rather than single accesses.
#include "board.h"

namespace {
using namespace stm32;

// AFIO_MAPR's debug-port field (SWJ_CFG) is write-only and reads back undefined,
// so every MAPR write re-applies the last chosen value instead of what it reads.
uint32_t mapr_swj_bits;

void afio_clock_on() { RCC().APB2ENR |= rcc::APB2_AFIOEN; }
void mapr_update(uint32_t clear, uint32_t set) {
    uint32_t keep = AFIO().MAPR & ~(clear | afio::MAPR_SWJ_MASK);
    AFIO().MAPR = keep | set | mapr_swj_bits;
}

struct TimerClock {
    reg32 *enable, *reset;
    uint32_t bit;
};
TimerClock timer_clock(Timer t) {
    switch (t) {
    case Timer::TIM3: return {&RCC().APB1ENR, &RCC().APB1RSTR, rcc::APB1_TIM3EN};
    case Timer::TIM4: return {&RCC().APB1ENR, &RCC().APB1RSTR, rcc::APB1_TIM4EN};
    case Timer::TIM5: return {&RCC().APB1ENR, &RCC().APB1RSTR, rcc::APB1_TIM5EN};
    case Timer::TIM6: return {&RCC().APB1ENR, &RCC().APB1RSTR, rcc::APB1_TIM6EN};
    case Timer::TIM8: break;
    }
    return {&RCC().APB2ENR, &RCC().APB2RSTR, rcc::APB2_TIM8EN};
}
void timer_clock_on(Timer t) {
    TimerClock c = timer_clock(t);
    *c.enable |= c.bit;
}

// Flash busy-wait; board_wait keeps the watchdog fed through a slow erase.
uint32_t flash_wait_done() {
    while (FLASHR().SR & flash::SR_BSY) board_wait();
    uint32_t sr = FLASHR().SR;
    FLASHR().SR = flash::SR_EOP | flash::SR_PGERR | flash::SR_WRPRTERR;  // write 1 clears
    return sr;
}

}  // namespace

// Image bounds from the linker script: runtime erase/program is refused for the
// boot loader and the running image, so a wrong address can never brick the board.
extern "C" const uint8_t __image_end[];
static bool flash_writable(uint32_t address) {
    uint32_t first =
        (reinterpret_cast<uintptr_t>(__image_end) + FLASH_PAGE_BYTES - 1) & ~(FLASH_PAGE_BYTES - 1);
    return address >= first && address < FLASH_BASE_ADDR + FLASH_SIZE_BYTES;
}

// ---------------------------------------------------------------- pins
void pin_mode(Pin pin, PinMode mode) {
    unsigned port = pin_port(pin), n = pin_number(pin);
    RCC().APB2ENR |= rcc::APB2_IOPAEN << port;
    GpioRegs &g = GPIO(port);
    if (regval::gpio_mode_sets_odr(mode)) g.BSRR = pin_mask(pin);
    if (regval::gpio_mode_clears_odr(mode)) g.BRR = pin_mask(pin);
    reg32 &cr = regval::gpio_cr_high(n) ? g.CRH : g.CRL;
    unsigned shift = regval::gpio_cr_shift(n);
    // CRL/CRH hold eight pins each: the read-modify-write must not race another
    // context configuring a neighbour.
    uint32_t saved = irq_mask_from(0);
    cr = (cr & ~(0xFu << shift)) | (regval::gpio_mode_nibble(mode) << shift);
    irq_unmask(saved);
}

void afio_remap_tim3_partial() {
    afio_clock_on();
    mapr_update(afio::MAPR_TIM3_REMAP_MASK, afio::MAPR_TIM3_REMAP_PARTIAL);
}

void afio_jtag_off_swd_on() {
    afio_clock_on();
    mapr_swj_bits = afio::MAPR_SWJ_JTAG_OFF_SWD_ON;
    mapr_update(0, 0);
}

void exti_config(Pin pin, Edge edge, bool enabled) {
    afio_clock_on();
    unsigned line = pin_number(pin);
    uint32_t bit = 1u << line;
    reg32 &cr = AFIO().EXTICR[regval::exticr_index(line)];
    unsigned shift = regval::exticr_shift(line);
    cr = (cr & ~(0xFu << shift)) | regval::exticr_route(line, pin_port(pin));
    ExtiRegs &e = EXTI();
    e.EMR &= ~bit;
    if (edge == Edge::RISING) {
        e.FTSR &= ~bit;
        e.RTSR |= bit;
    } else {
        e.RTSR &= ~bit;
        e.FTSR |= bit;
    }
    if (enabled)
        e.IMR |= bit;
    else
        e.IMR &= ~bit;
}

// ---------------------------------------------------------------- interrupt controller
void nvic_priority_grouping_2() {
    SCB().AIRCR = regval::aircr_priority_grouping(regval::PRIGROUP_2_2);
}

// The byte is laid out for grouping 2 whatever the current grouping: with both
// numbers 0 (the step tick) it is the most urgent under any grouping.
void nvic_set_priority(Irq irq, uint8_t preempt, uint8_t sub) {
    NVIC().IPR[static_cast<unsigned>(irq)] = regval::nvic_priority_byte(preempt, sub);
}

void vector_table_relocate(uint32_t address) {
    SCB().VTOR = address;
    __asm volatile("dsb\n\tisb" ::: "memory");
}

void system_reset() {
    __asm volatile("dsb" ::: "memory");
    SCB().AIRCR =
        scb::AIRCR_VECTKEY | (SCB().AIRCR & scb::AIRCR_PRIGROUP_MASK) | scb::AIRCR_SYSRESETREQ;
    __asm volatile("dsb" ::: "memory");
    for (;;) {
    }
}

// ---------------------------------------------------------------- timers
void timer_reset(Timer t) {
    TimerClock c = timer_clock(t);
    *c.enable |= c.bit;
    *c.reset |= c.bit;
    *c.reset &= ~c.bit;
}

// Up-counting, clock division 1, update events from overflow only (URS), so the
// UG that loads the prescaler raises no interrupt. Auto-reload preload stays as it
// is: off for the step timer, whose period written in the tick applies at once;
// the PWM set-up turns it on for TIM3/TIM4. The enable bit is kept, so a running
// timer restarts its count from 0.
void timer_time_base(Timer t, uint16_t prescaler, uint16_t reload) {
    timer_clock_on(t);
    TimRegs &r = TIM(t);
    r.CR1 = (r.CR1 & (tim::CR1_CEN | tim::CR1_ARPE)) | tim::CR1_URS;
    r.ARR = reload;
    r.PSC = prescaler;
    r.RCR = 0;  // advanced timer only: an update on every overflow
    r.EGR = tim::EGR_UG;
    r.SR = ~tim::SR_UIF;
}

void timer_pwm_channel(Timer t, uint8_t channel) {
    if (channel < 1 || channel > 4) return;
    timer_clock_on(t);
    TimRegs &r = TIM(t);
    reg32 &ccmr = regval::ccmr_index(channel) == 0 ? r.CCMR1 : r.CCMR2;
    unsigned shift = regval::ccmr_shift(channel);
    ccmr = (ccmr & ~(0xFFu << shift)) | (regval::CCMR_PWM1_PRELOAD << shift);
    r.CCER = (r.CCER & ~(0xFu << regval::ccer_enable_bit(channel))) |
             (1u << regval::ccer_enable_bit(channel));
    r.CR1 |= tim::CR1_ARPE;
    if (t == Timer::TIM8) r.BDTR |= tim::BDTR_MOE;  // advanced timer: main output enable
}

// ---------------------------------------------------------------- step falls (TIM8 + DMA2)
static uint32_t fall_requests;  // TIM8_DIER's CCxDE bits of the compares in use

// The words are the caller's, in RAM: the transfers do not compete with the core's
// instruction fetches from flash.
void step_falls_init(const uint16_t masks[BOARD_PORTS], const volatile uint32_t *words,
                     uint16_t delay) {
    RCC().AHBENR |= rcc::AHBENR_DMA2EN;
    timer_clock_on(Timer::TIM8);
    TimRegs &t = TIM(Timer::TIM8);
    t.DIER &= ~(regval::tim_dier_ccde(1) | regval::tim_dier_ccde(2) | regval::tim_dier_ccde(3) |
                regval::tim_dier_ccde(4));
    t.CR2 &= ~tim::CR2_CCDS;                                   // requests on the compares
    t.CCER &= ~0x1111u;                                        // CC1E..CC4E: no output
    t.CCMR1 = regval::CCMR_FROZEN | regval::CCMR_FROZEN << 8;  // channels 1, 2
    t.CCMR2 = regval::CCMR_FROZEN | regval::CCMR_FROZEN << 8;  // channels 3, 4
    fall_requests = 0;
    uint8_t channel = 1;
    for (unsigned port = 0; port < BOARD_PORTS && channel <= 4; port++) {
        if (masks[port] == 0) continue;
        t.CCR[channel - 1] = delay;
        DmaChannelRegs &d = DMA2().CH[regval::TIM8_CC_DMA2_CHANNEL[channel - 1] - 1];
        d.CCR = 0;  // a channel is set up while disabled
        d.CPAR = reinterpret_cast<uintptr_t>(&GPIO(port).BSRR);
        d.CMAR = reinterpret_cast<uintptr_t>(&words[port]);
        d.CNDTR = 1;
        d.CCR = regval::dma_ccr_step_fall() | regval::DMA_CCR_EN;
        fall_requests |= regval::tim_dier_ccde(channel);
        channel++;
    }
}

// The compare flags are cleared before the requests are enabled, so that no compare
// of the time they were off can start a store now.
void step_falls_enable(bool enabled) {
    TimRegs &t = TIM(Timer::TIM8);
    if (enabled) {
        t.SR = ~(regval::tim_sr_ccif(1) | regval::tim_sr_ccif(2) | regval::tim_sr_ccif(3) |
                 regval::tim_sr_ccif(4));
        t.DIER |= fall_requests;
    } else {
        t.DIER &= ~fall_requests;
    }
}

// ---------------------------------------------------------------- ADC1 + DMA1 channel 1
static void systick_wait_us(uint32_t us) {
    systick_start(us * (regval::SYSTICK_HZ / 1000000u));
    while (!systick_count_flag()) board_wait();
    systick_stop();
}

void adc_scan_start(volatile uint16_t *dest, const uint8_t *channels, uint8_t count) {
    if (count == 0 || count > 16) return;
    RCC().AHBENR |= rcc::AHBENR_DMA1EN;
    RCC().APB2ENR |= rcc::APB2_ADC1EN;

    DmaChannelRegs &ch = DMA1().CH[0];
    ch.CCR = 0;
    ch.CPAR = reinterpret_cast<uintptr_t>(&ADC1().DR);
    ch.CMAR = reinterpret_cast<uintptr_t>(dest);
    ch.CNDTR = count;
    ch.CCR = regval::dma_ccr_adc_circular() | regval::DMA_CCR_EN;

    AdcRegs &a = ADC1();
    a.CR1 = adc::CR1_SCAN;                            // independent mode
    a.CR2 = adc::CR2_CONT | adc::CR2_EXTSEL_SWSTART;  // right aligned
    a.SMPR1 = regval::adc_smpr1(channels, count, regval::ADC_SMP_239_5);
    a.SMPR2 = regval::adc_smpr2(channels, count, regval::ADC_SMP_239_5);
    a.SQR1 = regval::adc_sqr(1, channels, count);
    a.SQR2 = regval::adc_sqr(2, channels, count);
    a.SQR3 = regval::adc_sqr(3, channels, count);
    a.CR2 |= adc::CR2_DMA;
    a.CR2 |= adc::CR2_ADON;  // power up

    // Power-up time (1 us at most, and two converter clocks before a calibration);
    // the caller's own settling wait for the analog supply comes before this call.
    constexpr uint32_t ADC_POWER_UP_US = 10;
    systick_wait_us(ADC_POWER_UP_US);
    a.CR2 |= adc::CR2_RSTCAL;
    while (a.CR2 & adc::CR2_RSTCAL) board_wait();
    a.CR2 |= adc::CR2_CAL;
    while (a.CR2 & adc::CR2_CAL) board_wait();

    a.CR2 |= adc::CR2_EXTTRIG | adc::CR2_SWSTART;  // continuous scan from here on
}

// ---------------------------------------------------------------- USART1
void usart1_init(uint32_t baud) {
    RCC().APB2ENR |= rcc::APB2_USART1EN;
    UsartRegs &u = USART1();
    u.CR1 = 0;
    u.CR2 = 0;  // one stop bit
    u.CR3 = 0;  // no flow control
    u.BRR = regval::usart_brr(regval::PCLK2_HZ, baud);
    u.CR1 = usart::CR1_UE | usart::CR1_TE | usart::CR1_RE;  // 8 data bits, no parity
}

// ---------------------------------------------------------------- SPI2
void spi2_init(uint16_t prescaler) {
    RCC().APB1ENR |= rcc::APB1_SPI2EN;
    SpiRegs &s = SPI2();
    s.CR1 = 0;
    s.CR2 = 0;
    s.CR1 = regval::spi_cr1_master(prescaler);
    s.CR1 |= regval::SPI_CR1_SPE;
}

void spi2_set_prescaler(uint16_t prescaler) {
    SpiRegs &s = SPI2();
    while (s.SR & spi::SR_BSY) board_wait();  // never change the clock mid-byte
    s.CR1 = (s.CR1 & ~spi::CR1_BR_MASK) | (regval::spi_br(prescaler) << spi::CR1_BR_SHIFT);
}

// ---------------------------------------------------------------- internal flash
void flash_unlock() {
    if (FLASHR().CR & flash::CR_LOCK) {
        FLASHR().KEYR = flash::KEY1;
        FLASHR().KEYR = flash::KEY2;
    }
}

void flash_lock() { FLASHR().CR |= flash::CR_LOCK; }

bool flash_erase_page(uint32_t address) {
    if (!flash_writable(address) || (FLASHR().CR & flash::CR_LOCK)) return false;
    flash_wait_done();
    FLASHR().CR |= flash::CR_PER;
    FLASHR().AR = address;
    FLASHR().CR |= flash::CR_STRT;
    uint32_t sr = flash_wait_done();
    FLASHR().CR &= ~flash::CR_PER;
    if (sr & (flash::SR_PGERR | flash::SR_WRPRTERR)) return false;
    uint32_t page = address & ~(FLASH_PAGE_BYTES - 1);
    for (uint32_t a = page; a < page + FLASH_PAGE_BYTES; a += 2)
        if (flash_read_halfword(a) != 0xFFFFu) return false;
    return true;
}

bool flash_program_halfword(uint32_t address, uint16_t value) {
    if (!flash_writable(address) || (address & 1u) || (FLASHR().CR & flash::CR_LOCK)) return false;
    flash_wait_done();
    FLASHR().CR |= flash::CR_PG;
    *reinterpret_cast<volatile uint16_t *>(address) = value;
    uint32_t sr = flash_wait_done();
    FLASHR().CR &= ~flash::CR_PG;
    return (sr & (flash::SR_PGERR | flash::SR_WRPRTERR)) == 0 &&
           flash_read_halfword(address) == value;
}

// ---------------------------------------------------------------- SysTick
// Clock source bit left 0: HCLK / 8 = 9 MHz. Writing VAL clears COUNTFLAG too.
void systick_start(uint32_t reload) {
    SysTickRegs &s = SYSTICK();
    s.CTRL = 0;
    s.LOAD = reload & regval::SYSTICK_LOAD_MAX;
    s.VAL = 0;
    s.CTRL = systick::CTRL_ENABLE;
}

void systick_stop() {
    SYSTICK().CTRL = 0;
    SYSTICK().VAL = 0;
}

// ---------------------------------------------------------------- independent watchdog
// LSI / 64, reload for about two seconds. The counter stops while a debugger
// halts the core, so stepping through code never resets the board.
void watchdog_start() {
    DBGMCU_CR() |= DBGMCU_IWDG_STOP;
    IwdgRegs &w = IWDG();
    w.KR = iwdg::KEY_START;  // also starts the LSI oscillator
    w.KR = iwdg::KEY_UNLOCK;
    w.PR = regval::IWDG_PR_DIV64;
    w.RLR = regval::IWDG_RELOAD;
    while (w.SR & (iwdg::SR_PVU | iwdg::SR_RVU)) board_wait();  // a few LSI cycles
    w.KR = iwdg::KEY_FEED;
}

// ---------------------------------------------------------------- pulse clock
// A pass of the loop takes well over four cycles (counter load, subtract, compare,
// branch, count, branch, the watchdog store), so cycles / 4 passes outlast the wait
// even with a counter that does not count.
uint32_t pulse_wait_spin(uint32_t since, uint32_t cycles) {
    uint32_t now = pulse_clock();
    for (uint32_t passes = cycles / 4; now - since < cycles && passes != 0; passes--) {
        board_wait();
        now = pulse_clock();
    }
    return now;
}
