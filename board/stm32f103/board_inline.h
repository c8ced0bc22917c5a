// The board.h operations that are a few register accesses, inline on the chip.
// Included by board.h when BOARD_STM32F103 is defined; the longer set-up sequences
// live in board.cpp, clock and start-up code in startup.cpp.
#pragma once

#include "regs.h"

namespace stm32 {
// The APB2 block's address from a register the compiler cannot see through: in a
// function that writes several of its registers (the step tick: the ports that
// carry step pins, TIM8) the compiler loads it once and reaches each register by
// an offset instead of loading a literal for each. Identical asm statements without
// side effects are merged.
__attribute__((always_inline)) inline uintptr_t apb2_from_base() {
    uintptr_t base = APB2_BASE;
    __asm("" : "+r"(base));
    return base;
}
constexpr uintptr_t TIMER_BASES[BOARD_TIMERS] = {TIM3_BASE, TIM4_BASE, TIM5_BASE, TIM6_BASE,
                                                 TIM8_BASE};
__attribute__((always_inline)) inline TimRegs &TIM(Timer t) {
    if (t == Timer::TIM8)
        return *reinterpret_cast<TimRegs *>(apb2_from_base() + (TIM8_BASE - APB2_BASE));
    return *reinterpret_cast<TimRegs *>(TIMER_BASES[static_cast<unsigned>(t)]);
}
inline uint32_t pin_mask(Pin pin) { return 1u << pin_number(pin); }

inline uint32_t read_basepri() {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
inline uint32_t read_primask() {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}
inline uint32_t read_ipsr() {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
}  // namespace stm32

// ---------------------------------------------------------------- pins
// Set and reset go through BSRR/BRR: one store, no read-modify-write of the port.
inline void pin_set(Pin pin) { stm32::GPIO(pin_port(pin)).BSRR = stm32::pin_mask(pin); }
inline void pin_reset(Pin pin) { stm32::GPIO(pin_port(pin)).BRR = stm32::pin_mask(pin); }
inline void pin_write(Pin pin, bool high) {
    // BSRR: the upper half resets, the lower half sets; one store either way.
    stm32::GPIO(pin_port(pin)).BSRR = high ? stm32::pin_mask(pin) : stm32::pin_mask(pin) << 16;
}
// Whole-port writes (the step pulses, several ports per tick) address every port
// from the one APB2 base register (apb2_from_base).
namespace stm32 {
__attribute__((always_inline)) inline GpioRegs &gpio_from_base(unsigned port) {
    return *reinterpret_cast<GpioRegs *>(apb2_from_base() + (GPIOA_BASE - APB2_BASE) +
                                         port * GPIO_STRIDE);
}
}  // namespace stm32
__attribute__((always_inline)) inline void port_set(unsigned port, uint16_t mask) {
    stm32::gpio_from_base(port).BSRR = mask;
}
__attribute__((always_inline)) inline void port_reset(unsigned port, uint16_t mask) {
    stm32::gpio_from_base(port).BRR = mask;
}
__attribute__((always_inline)) inline void port_write(unsigned port, uint32_t levels) {
    stm32::gpio_from_base(port).BSRR = levels;
}
inline uint16_t port_read(unsigned port) { return static_cast<uint16_t>(stm32::GPIO(port).IDR); }
inline bool pin_read(Pin pin) {
    return (stm32::GPIO(pin_port(pin)).IDR & stm32::pin_mask(pin)) != 0;
}

// ---------------------------------------------------------------- pin-change lines
inline bool exti_pending(uint8_t line) { return (stm32::EXTI().PR & (1u << line)) != 0; }
inline void exti_clear(uint8_t line) { stm32::EXTI().PR = 1u << line; }  // write 1 clears

// ---------------------------------------------------------------- interrupt controller
inline void nvic_enable(Irq irq) {
    unsigned n = static_cast<unsigned>(irq);
    stm32::NVIC().ISER[regval::nvic_register_index(n)] = regval::nvic_register_bit(n);
}
inline void nvic_disable(Irq irq) {
    unsigned n = static_cast<unsigned>(irq);
    stm32::NVIC().ICER[regval::nvic_register_index(n)] = regval::nvic_register_bit(n);
    __asm volatile("dsb\n\tisb" ::: "memory");
}
inline void irq_global_enable() { __asm volatile("cpsie i" ::: "memory"); }

// The previous mask is PRIMASK in bit 8 and BASEPRI in bits 0..7. Level 0 cannot be
// expressed in BASEPRI, so it uses PRIMASK. BASEPRI_MAX only ever raises the mask,
// so a nested section never lowers an outer one.
inline uint32_t irq_mask_from(uint8_t preempt) {
    uint32_t previous = (stm32::read_primask() << 8) | stm32::read_basepri();
    if (preempt == 0) {
        __asm volatile("cpsid i" ::: "memory");
    } else if (preempt < IRQ_LEVEL_THREAD) {
        uint32_t v = regval::basepri_for(preempt);
        __asm volatile("msr basepri_max, %0" ::"r"(v) : "memory");
    }
    return previous;
}
inline void irq_unmask(uint32_t previous) {
    uint32_t basepri = previous & 0xFFu;
    __asm volatile("msr basepri, %0" ::"r"(basepri) : "memory");
    if ((previous & 0x100u) == 0) __asm volatile("cpsie i" ::: "memory");
}

// Exception numbers 16 and up are device interrupts; their pre-emption number is
// the top two bits of the channel's priority byte. Faults and the core exceptions
// count as most urgent; thread mode is IRQ_LEVEL_THREAD.
inline uint8_t irq_current_level() {
    uint32_t exception = stm32::read_ipsr() & 0x1FFu;
    if (exception == 0) return IRQ_LEVEL_THREAD;
    if (exception < 16) return 0;
    return regval::preempt_of_priority_byte(stm32::NVIC().IPR[exception - 16]);
}

// ---------------------------------------------------------------- timers
__attribute__((always_inline)) inline void timer_set_period(Timer t, uint16_t reload) {
    stm32::TIM(t).ARR = reload;
}
inline uint16_t timer_period(Timer t) { return static_cast<uint16_t>(stm32::TIM(t).ARR); }
inline void timer_start(Timer t) { stm32::TIM(t).CR1 |= stm32::tim::CR1_CEN; }
inline void timer_stop(Timer t) { stm32::TIM(t).CR1 &= ~stm32::tim::CR1_CEN; }
inline void timer_update_irq(Timer t, bool enabled) {
    if (enabled)
        stm32::TIM(t).DIER |= stm32::tim::DIER_UIE;
    else
        stm32::TIM(t).DIER &= ~stm32::tim::DIER_UIE;
}
inline bool timer_update_pending(Timer t) { return (stm32::TIM(t).SR & stm32::tim::SR_UIF) != 0; }
// SR bits are cleared by writing 0 and ignore writes of 1: this clears UIF alone.
__attribute__((always_inline)) inline void timer_clear_update(Timer t) {
    stm32::TIM(t).SR = ~stm32::tim::SR_UIF;
}
// The counter's upper bits read as zero: no zero extension needed.
__attribute__((always_inline)) inline uint16_t timer_count(Timer t) {
    const uint32_t count = stm32::TIM(t).CNT;
    if (count > 0xFFFFu) __builtin_unreachable();
    return static_cast<uint16_t>(count);
}
inline void timer_set_compare(Timer t, uint8_t channel, uint16_t value) {
    if (channel >= 1 && channel <= 4) stm32::TIM(t).CCR[channel - 1] = value;
}
inline uint16_t timer_compare(Timer t, uint8_t channel) {
    return channel >= 1 && channel <= 4 ? static_cast<uint16_t>(stm32::TIM(t).CCR[channel - 1]) : 0;
}

// ---------------------------------------------------------------- USART1
inline bool usart1_rx_ready() { return (stm32::USART1().SR & stm32::usart::SR_RXNE) != 0; }
// Reading DR after SR also clears an overrun, so a late read never locks the receiver.
inline uint8_t usart1_read() { return static_cast<uint8_t>(stm32::USART1().DR); }
inline bool usart1_tx_empty() { return (stm32::USART1().SR & stm32::usart::SR_TXE) != 0; }
inline void usart1_write(uint8_t byte) { stm32::USART1().DR = byte; }
inline void usart1_rx_irq(bool enabled) {
    if (enabled)
        stm32::USART1().CR1 |= stm32::usart::CR1_RXNEIE;
    else
        stm32::USART1().CR1 &= ~stm32::usart::CR1_RXNEIE;
}
inline void usart1_tx_irq(bool enabled) {
    if (enabled)
        stm32::USART1().CR1 |= stm32::usart::CR1_TXEIE;
    else
        stm32::USART1().CR1 &= ~stm32::usart::CR1_TXEIE;
}

// ---------------------------------------------------------------- SPI2
inline bool spi2_tx_empty() { return (stm32::SPI2().SR & stm32::spi::SR_TXE) != 0; }
inline void spi2_write(uint8_t byte) { stm32::SPI2().DR = byte; }
inline bool spi2_rx_ready() { return (stm32::SPI2().SR & stm32::spi::SR_RXNE) != 0; }
inline uint8_t spi2_read() { return static_cast<uint8_t>(stm32::SPI2().DR); }

// ---------------------------------------------------------------- flash
inline uint16_t flash_read_halfword(uint32_t address) {
    return *reinterpret_cast<const volatile uint16_t *>(address);
}

// ---------------------------------------------------------------- SysTick
inline bool systick_count_flag() {
    return (stm32::SYSTICK().CTRL & stm32::systick::CTRL_COUNTFLAG) != 0;
}

// ---------------------------------------------------------------- watchdog, waiting
inline void watchdog_feed() { stm32::IWDG().KR = stm32::iwdg::KEY_FEED; }
inline void board_wait() { watchdog_feed(); }

// ---------------------------------------------------------------- pulse clock
inline void pulse_clock_start() {
    stm32::DEMCR() |= stm32::dwt::DEMCR_TRCENA;
    stm32::DWT().CTRL |= stm32::dwt::CTRL_CYCCNTENA;
}
#if defined(BOARD_BENCH_CLOCK)
// qemu models no cycle counter (it reads 0, and a wait would run to its bound). The
// Cortex-M3 benchmark image reads this word instead, which its counting plugin keeps
// at the cycle count of its model of the chip: a literal and a load, as on the chip.
extern volatile uint32_t board_bench_clock;
__attribute__((always_inline)) inline uint32_t pulse_clock() { return board_bench_clock; }
#else
__attribute__((always_inline)) inline uint32_t pulse_clock() { return stm32::DWT().CYCCNT; }
#endif
// The spin of pulse_wait, apart so that the inline part is one check (board.cpp).
uint32_t pulse_wait_spin(uint32_t since, uint32_t cycles);
// Inline in the step tick, where the first check usually ends it.
__attribute__((always_inline)) inline uint32_t pulse_wait(uint32_t since, uint32_t cycles) {
    const uint32_t now = pulse_clock();
    return now - since >= cycles ? now : pulse_wait_spin(since, cycles);
}
