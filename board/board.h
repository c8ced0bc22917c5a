// The firmware's only door to the hardware.
//
// Everything in User/ and fs/ reaches the chip through these operations, in the
// firmware's own vocabulary. Two implementations exist:
//   board/stm32f103/  register writes on the real chip (BOARD_STM32F103 defined)
//   board/sim/        the host stand-in: virtual 72 MHz clock, event queue,
//                     interrupt controller with pre-emption, peripheral models
//
// Contract shared by both:
//   - pin_set/pin_reset take effect at once and never disturb other pins;
//   - interrupt handlers keep the chip's vector names (TIM8_UP_IRQHandler, ...);
//   - every busy-wait loop of the firmware calls board_wait() in its body. On the
//     chip it feeds the watchdog only; in the sim it advances virtual time to the
//     next event and runs the interrupts that are due and more urgent than the
//     context that waits.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- pins
// A pin is port * 16 + number (PA0 = 0 ... PE15 = 79).
enum Pin : uint8_t {
#define BOARD_PORT_PINS(P, base)                                                              \
    P##0 = (base), P##1, P##2, P##3, P##4, P##5, P##6, P##7, P##8, P##9, P##10, P##11, P##12, \
    P##13, P##14, P##15
    BOARD_PORT_PINS(PA, 0),
    BOARD_PORT_PINS(PB, 16),
    BOARD_PORT_PINS(PC, 32),
    BOARD_PORT_PINS(PD, 48),
    BOARD_PORT_PINS(PE, 64),
#undef BOARD_PORT_PINS
};
constexpr unsigned BOARD_PORTS = 5;
constexpr unsigned BOARD_PINS = BOARD_PORTS * 16;
constexpr unsigned pin_port(Pin p) { return p >> 4; }
constexpr unsigned pin_number(Pin p) { return p & 15u; }

enum class PinMode : uint8_t {
    OUT_PP_2MHZ,   // push-pull output, 2 MHz
    OUT_PP_10MHZ,  // push-pull output, 10 MHz
    OUT_PP_50MHZ,  // push-pull output, 50 MHz
    AF_PP_50MHZ,   // alternate-function push-pull output, 50 MHz
    IN_FLOATING,   // floating input
    IN_PULLUP,     // input with pull-up
    IN_PULLDOWN,   // input with pull-down
    ANALOG,        // analog input
};

void pin_mode(Pin pin, PinMode mode);
void pin_set(Pin pin);
void pin_reset(Pin pin);
void pin_write(Pin pin, bool high);
bool pin_read(Pin pin);  // input level (or the driven level of an output)

// Several pins of one port at once: those whose bits are set in `mask` (one store
// on the chip; a mask of 0 changes nothing).
void port_set(unsigned port, uint16_t mask);
void port_reset(unsigned port, uint16_t mask);
// Pins of one port driven high and low in one store: bits 0..15 of `levels` name
// the pins that go high, bits 16..31 those that go low (a pin named in both goes
// high).
void port_write(unsigned port, uint32_t levels);
// The levels of a port's 16 pins in one read, bit n for pin n (as pin_read reads them).
uint16_t port_read(unsigned port);

void afio_remap_tim3_partial();  // TIM3 CH1..CH4 to PB4, PB5, PB0, PB1
void afio_jtag_off_swd_on();     // frees PA15, PB3, PB4 as general pins

// ---------------------------------------------------------------- pin-change lines
enum class Edge : uint8_t { RISING, FALLING };
// Route line `pin_number(pin)` to the pin's port, trigger on `edge`, enable or mask it.
void exti_config(Pin pin, Edge edge, bool enabled);
bool exti_pending(uint8_t line);
void exti_clear(uint8_t line);

// ---------------------------------------------------------------- interrupt controller
// Channel numbers of the STM32F103 high-density vector table.
enum class Irq : uint8_t {
    EXTI9_5 = 23,
    USART1 = 37,
    EXTI15_10 = 40,
    TIM8_UP = 44,
    TIM5 = 50,
    TIM6 = 54,
};
constexpr unsigned BOARD_IRQ_CHANNELS = 60;

void nvic_priority_grouping_2();  // 2 bits pre-emption, 2 bits sub-priority
void nvic_set_priority(Irq irq, uint8_t preempt, uint8_t sub);
void nvic_enable(Irq irq);
void nvic_disable(Irq irq);
void irq_global_enable();  // cpsie i
void vector_table_relocate(uint32_t address);
[[noreturn]] void system_reset();

// Short critical section against every interrupt whose pre-emption number is
// `preempt` or larger (BASEPRI). Returns the previous mask for irq_unmask().
// Keep the window a few instructions long.
uint32_t irq_mask_from(uint8_t preempt);
void irq_unmask(uint32_t previous);

// Pre-emption number of the running context (0..3), or 4 in thread mode (main loop).
uint8_t irq_current_level();
constexpr uint8_t IRQ_LEVEL_THREAD = 4;

// ---------------------------------------------------------------- timers
enum class Timer : uint8_t { TIM3, TIM4, TIM5, TIM6, TIM8 };
constexpr unsigned BOARD_TIMERS = 5;

void timer_reset(Timer t);                                           // back to reset state
void timer_time_base(Timer t, uint16_t prescaler, uint16_t reload);  // up-counting
void timer_set_period(Timer t, uint16_t reload);  // auto-reload write, also while running
uint16_t timer_period(Timer t);
void timer_start(Timer t);
void timer_stop(Timer t);
void timer_update_irq(Timer t, bool enabled);
bool timer_update_pending(Timer t);
void timer_clear_update(Timer t);
uint16_t timer_count(Timer t);  // the counter now (0 after an update, up to the reload)
// PWM mode 1, active high, compare and reload preload on; channel 1..4.
void timer_pwm_channel(Timer t, uint8_t channel);
void timer_set_compare(Timer t, uint8_t channel, uint16_t value);
uint16_t timer_compare(Timer t, uint8_t channel);

// ---------------------------------------------------------------- step falls (TIM8 + DMA2)
// Pins driven by the hardware a fixed time after every TIM8 update, with no code
// running: `delay` counts after each update the timer's compare channels ask DMA2
// to store `words[port]` into the set/reset register of each port whose mask in
// `masks` is not 0 (at most four ports), as port_write takes a word (bits 16..31 go
// low, bits 0..15 high). The DMA reads a word at its compare: the caller may change
// the words between compares, and a word stored before the compare is the one it
// stores. A compare the counter does not reach before the next update (a reload
// below `delay`) stores nothing. The stores are made only while enabled;
// step_falls_init leaves them off. Callers: the step tick, and code it cannot
// interrupt (set-up, the timer stopped).
void step_falls_init(const uint16_t masks[BOARD_PORTS], const volatile uint32_t *words,
                     uint16_t delay);
void step_falls_enable(bool enabled);

// ---------------------------------------------------------------- ADC1 + DMA1 channel 1
// Calibrate, then scan `count` channels continuously (longest sample time) into
// `dest` through circular DMA; each element is written whole.
void adc_scan_start(volatile uint16_t *dest, const uint8_t *channels, uint8_t count);

// ---------------------------------------------------------------- USART1
void usart1_init(uint32_t baud);  // 8N1, receiver and transmitter on
void usart1_rx_irq(bool enabled);
void usart1_tx_irq(bool enabled);  // transmit-register-empty interrupt
bool usart1_rx_ready();
uint8_t usart1_read();
bool usart1_tx_empty();
void usart1_write(uint8_t byte);

// ---------------------------------------------------------------- SPI2
void spi2_init(uint16_t prescaler);  // master, mode 0, 8 bit, MSB first; 2..256
void spi2_set_prescaler(uint16_t prescaler);
bool spi2_tx_empty();
void spi2_write(uint8_t byte);
bool spi2_rx_ready();
uint8_t spi2_read();

// ---------------------------------------------------------------- internal flash
constexpr uint32_t FLASH_BASE_ADDR = 0x08000000u;
constexpr uint32_t FLASH_SIZE_BYTES = 512u * 1024u;
constexpr uint32_t FLASH_PAGE_BYTES = 2048u;
void flash_unlock();
void flash_lock();
bool flash_erase_page(uint32_t address);                        // true on success
bool flash_program_halfword(uint32_t address, uint16_t value);  // true on success
uint16_t flash_read_halfword(uint32_t address);                 // memory-mapped read

// ---------------------------------------------------------------- SysTick (HCLK/8 = 9 MHz)
void systick_start(uint32_t reload);  // current := 0, count on, interrupt off
bool systick_count_flag();            // reading clears it, as on the chip
void systick_stop();                  // counter off, current := 0

// ---------------------------------------------------------------- SDIO card slot
// The card slot's pins: D0..D3 and CK on PC8..PC12, CMD on PD2, and the
// card-detect switch, which reads low while a card is in.
constexpr Pin SD_DETECT_PIN = PC7;

// The SDIO card driver (board/stm32f103/sdio.cpp, the same code in both builds):
// SD cards of standard and high capacity, identified at 400 kHz on one data line,
// then run on four at 24 MHz. Blocks are 512 bytes; addresses are byte addresses.
// A transfer is started by a Read/Write call and completed by the matching Wait
// call; SD_GetStatus then tells whether the card is still busy. Every wait in the
// driver ends within a bound. Callers: the disk glue, one transfer at a time, from
// the main loop (or start-up).
enum SD_Error : uint8_t {
    SD_OK = 0,
    SD_CMD_CRC_FAIL = 1,     // a response arrived with a bad check value
    SD_DATA_CRC_FAIL = 2,    // a data block failed its check (read, or refused by the card)
    SD_CMD_RSP_TIMEOUT = 3,  // no response: no card, or a card that knows no such command
    SD_DATA_TIMEOUT = 4,     // no data in time (a card pulled in the middle of a transfer)
    SD_TX_UNDERRUN = 5,
    SD_RX_OVERRUN = 6,
    SD_START_BIT_ERR = 7,
    SD_BAD_RESPONSE = 8,        // a response to another command than the one sent
    SD_CARD_STATUS_ERR = 9,     // the card reported an error (address, range, ECC, lock, ...)
    SD_UNSUPPORTED_CARD = 10,   // not an SD memory card (MMC), or not in its voltage range
    SD_INVALID_PARAMETER = 11,  // block size not 512, address not aligned or beyond the card
    SD_NOT_READY = 12,          // no card initialised, or no transfer to wait for
    SD_TIMEOUT = 13,            // the controller never signalled within the driver's bound
    SD_DMA_ERROR = 14,
};
enum SDTransferState : uint8_t { SD_TRANSFER_OK = 0, SD_TRANSFER_BUSY = 1, SD_TRANSFER_ERROR = 2 };
void SD_LowLevel_Init();  // pins, card detect, SDIO and DMA 2 clocks
SD_Error SD_Init();       // identify the card and bring it to 4 lines at 24 MHz
SD_Error SD_ReadBlock(uint8_t *readbuff, uint64_t ReadAddr, uint16_t BlockSize);
SD_Error SD_ReadMultiBlocks(uint8_t *readbuff, uint64_t ReadAddr, uint16_t BlockSize,
                            uint32_t NumberOfBlocks);
SD_Error SD_WriteBlock(const uint8_t *writebuff, uint64_t WriteAddr, uint16_t BlockSize);
SD_Error SD_WriteMultiBlocks(const uint8_t *writebuff, uint64_t WriteAddr, uint16_t BlockSize,
                             uint32_t NumberOfBlocks);
SD_Error SD_WaitReadOperation();
SD_Error SD_WaitWriteOperation();
SDTransferState SD_GetStatus();
// Most blocks one multi-block call moves (the DMA channel counts 65535 words).
constexpr uint32_t SD_MAX_BLOCKS_PER_TRANSFER = 128;

// ---------------------------------------------------------------- independent watchdog
void watchdog_start();  // resets the chip when not fed for about two seconds
void watchdog_feed();

// ---------------------------------------------------------------- fault path
// Heater outputs off (pins driven low, PWM compares 0), fans on; used by the
// fault handlers before they halt.
void board_fault_outputs_safe();

// ---------------------------------------------------------------- pulse clock
// A free-running count of core cycles for timing step pulses to the microsecond:
// on the chip the core's cycle counter, in the sim virtual time. Differences of two
// readings are exact across the wrap of the 32-bit count (every 59.6 s).
constexpr uint32_t PULSE_CLOCK_PER_US = 72;
void pulse_clock_start();  // once at start-up, before the first pulse_clock()
uint32_t pulse_clock();
// Returns once `cycles` cycles have passed since pulse_clock() read `since`, at once
// if they already have, with a reading taken as it ended. On the chip a spin
// (bounded: should the counter stand still, the spin still ends after at least the
// time asked for); in the sim a wait in virtual time that no wait hook or deadline
// can cut short, so that a step tick is never left half done.
uint32_t pulse_wait(uint32_t since, uint32_t cycles);

// ---------------------------------------------------------------- waiting
void board_wait();

#if defined(BOARD_STM32F103)
#include "stm32f103/board_inline.h"
#endif
