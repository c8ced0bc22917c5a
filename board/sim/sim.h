// Controls of the host stand-in of the chip, for the simulated world (sim/) and tests.
//
// Time is virtual: 72 MHz core ticks in 64 bits. Firmware code takes no virtual
// time between waits; board_wait() advances to the next event, runs it, and
// dispatches the interrupts that are pending, enabled and more urgent than the
// context that waits (pre-emption by pre-emption number only; among pending
// channels of one level the lower sub-priority, then the lower channel number,
// runs first). Events due at the same tick fire in slot order, so runs with the
// same inputs give the same outputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board.h"

namespace sim {

using Tick = uint64_t;
constexpr Tick CORE_HZ = 72000000;
constexpr Tick US = 72;  // core ticks per microsecond
constexpr Tick MS = 72000;
constexpr Tick SECOND = CORE_HZ;
// One UART frame (start + 8 data + stop) at 115200 baud, in core ticks.
constexpr Tick UART_BYTE_TICKS = 6250;

Tick now();

// Back to power-up state: time 0, every peripheral model reset, no events, no
// hooks. Flash contents are kept (they survive a reset, as on the chip).
void reset();

// ------------------------------------------------------------ events
// A fixed set of slots; a slot holds at most one pending time. World models
// allocate their slots once; the board's own peripherals own the first slots.
using EventFn = void (*)(void *ctx);
int event_slot(EventFn fn, void *ctx);  // allocate; returns the slot index
void event_at(int slot, Tick when);     // (re)schedule; `when` < now() means now()
void event_cancel(int slot);
bool event_pending(int slot);
// Time of the earliest pending event, or UINT64_MAX.
Tick next_event_time();
// Number of slots (board peripherals included). Allocating again with the same
// function and context returns the slot already held, so a model may allocate in
// its attach function after every reset() (reset() cancels events, keeps slots).
constexpr int EVENT_SLOTS = 48;

// ------------------------------------------------------------ waiting and running
// Called at the start of every board_wait(); may throw sim::Stop to end a run
// (the stack of the firmware is unwound; the process is then only inspected or
// run again from main_startup after reset()).
struct Stop {};
using WaitHook = void (*)(void *ctx);
void set_wait_hook(WaitHook hook, void *ctx);
// board_wait() throws Stop once virtual time reaches `deadline` (UINT64_MAX: never).
void set_deadline(Tick deadline);
// Pacing: 0 = unpaced; otherwise virtual seconds per wall second (1 = real time).
void set_pacing(double speed);
// Waits (board_wait() in the calling context) until now() == `when` exactly;
// returns at once when `when` is not after now().
void wait_until(Tick when);

// Raise a channel's pending bit from a world model (as a peripheral would).
void irq_raise(Irq irq);
bool irq_pending(Irq irq);
bool irq_enabled(Irq irq);
uint8_t irq_preempt(Irq irq);
uint8_t irq_sub(Irq irq);
unsigned irq_priority_grouping();  // 0 until the firmware chose one; 2 after grouping 2
// irq_preempt/irq_sub decode the stored priority with the current grouping: before
// grouping 2 all four bits are pre-emption (as after the chip's reset), after it
// the firmware's (pre-emption, sub-priority) pair reads back as written.
// Install the handler the controller calls for a channel (the firmware's handlers
// are installed by default; tests may replace them to probe the model; nullptr
// puts the firmware's handler back).
using IrqHandler = void (*)();
void irq_set_handler(Irq irq, IrqHandler handler);
// Number of system resets requested by the firmware since reset().
unsigned system_reset_count();
// system_reset() counts, then calls the reset handler, which must not return
// (it throws or longjmps). Without a handler, or when it returns, system_reset()
// throws SystemReset.
struct SystemReset {};
using ResetHandler = void (*)();
void set_reset_handler(ResetHandler handler);
// Channel currently running (innermost handler), or -1 in thread mode.
int irq_running();

// ------------------------------------------------------------ pins
// Called when the firmware drives an output pin to a new level (steps, heaters, ...),
// and once with its level when a pin becomes an output.
using PinHook = void (*)(Pin pin, bool level, void *ctx);
void pin_hook(Pin pin, PinHook hook, void *ctx);
// The world drives an input pin (endstop, encoder, card detect); edges on routed
// pin-change lines set their pending bit and raise the EXTI vector.
void pin_drive(Pin pin, bool level);
// The world stops driving the pin (an open contact): it reads its pull again.
void pin_release(Pin pin);
bool pin_level(Pin pin);
// Virtual time at which the pin's level (as pin_level() reads it) last changed,
// whoever changed it; 0 when it never has since reset().
Tick pin_changed_at(Pin pin);
PinMode pin_mode_of(Pin pin);
bool pin_configured(Pin pin);

// ------------------------------------------------------------ timers
bool timer_running(Timer t);
uint16_t timer_prescaler(Timer t);
// Core ticks of one update period with the current prescaler and reload.
Tick timer_update_ticks(Timer t);
uint64_t timer_update_count(Timer t);  // update events since reset()
// TIM8 compares at which the step falls' stores were made (pins lowered) since reset().
uint64_t step_fall_count();

// ------------------------------------------------------------ USART1 host link
// Bytes the host sends are queued and arrive back to back, one per frame time
// (UART_BYTE_TICKS at 115200 baud); bytes arriving while the receiver is off or the
// previous byte is unread are lost. Transmit: shift register plus one-byte data
// register as on the chip (TXE clear only while a byte waits behind a frame on the
// wire). The USART1 line is level-sensitive (RXNE or TXE with its interrupt on).
void uart_send(const uint8_t *data, size_t n);
size_t uart_rx_backlog();  // bytes queued, not yet received by the chip
// Every byte the chip transmits goes to the sink when its frame has ended.
using UartSink = void (*)(uint8_t byte, void *ctx);
void uart_set_sink(UartSink sink, void *ctx);
uint32_t uart_baud();
// Bytes that arrived while the chip had not read the previous one (lost).
uint64_t uart_overrun_count();
// Bytes the chip wrote into the data register while it was still full (lost).
uint64_t uart_tx_overwrite_count();

// ------------------------------------------------------------ ADC
// The converter samples the world through this source (channel number 0..17,
// result 0..4095); a full scan of the sequence completes every 140 us.
using AnalogSource = uint16_t (*)(uint8_t channel, void *ctx);
void adc_set_source(AnalogSource source, void *ctx);

// ------------------------------------------------------------ SPI2
// The device on the bus answers each byte; without a device every byte reads 0xFF.
// A byte takes its eight clocks at the bus's rate. The SPI-mode card of sd_cards.h
// puts itself on the bus when it is inserted.
using SpiDevice = uint8_t (*)(uint8_t mosi, void *ctx);
void spi2_set_device(SpiDevice device, void *ctx);

// ------------------------------------------------------------ flash (512 KB, starts erased)
// Back the flash with a file holding all 512 KB (offset 0 = 0x08000000). A missing
// file starts blank and is created; every erase and program is written through.
bool flash_attach_file(const char *path);
uint8_t *flash_bytes();  // direct view for tests
void flash_fill_erased();
// Power-cut injection: after `ops` more erase/program operations succeed, every
// later one is silently not applied (as if the power had gone). UINT32_MAX = off.
void flash_cut_after(uint32_t ops);
uint32_t flash_op_count();  // erase and program operations applied since reset()

// ------------------------------------------------------------ watchdog
unsigned watchdog_feed_count();
bool watchdog_started();
// Times the firmware asked for the fault-safe outputs.
unsigned fault_outputs_safe_count();

}  // namespace sim
