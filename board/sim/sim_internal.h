// Hooks between the parts of the host stand-in of the chip (not for the firmware).
#pragma once

#include "sim.h"

// Flash model back to its power-up state: locked, operation counter at zero,
// power-cut injection off. The contents (and the backing file) are kept.
void flash_model_reset();

namespace sim {
namespace detail {

// Event slots owned by the board's own peripherals, in their fixed tie order
// (events due at the same tick run in slot order).
enum BoardSlot : int {
    SLOT_TIM8,
    SLOT_TIM5,
    SLOT_TIM6,
    SLOT_TIM3,
    SLOT_TIM4,
    SLOT_SYSTICK,
    SLOT_UART_RX,
    SLOT_UART_TX,
    SLOT_ADC,
    SLOT_ALARM,  // run_until(): lands time exactly on the requested tick
    SLOT_SPI,    // the SPI2 byte on the wire
    SLOT_SDIO_CMD,
    SLOT_SDIO_DATA,
    SLOT_SDIO_TIMEOUT,
    SLOT_TIM8_FALLS,  // the compare of TIM8 that lowers the step pins (step_falls_*)
    BOARD_SLOTS
};
// Binds a board-owned slot to its handler (done once by each model at reset).
void event_bind(int slot, EventFn fn, void *ctx);

// Level-sensitive sources: after a channel's handler returns, the controller asks
// this function whether the peripheral still asserts the line, and pends the
// channel again if so (USART1: RXNE or TXE with their interrupt enabled).
using IrqLevel = bool (*)();
void irq_set_level(Irq irq, IrqLevel level);

// Power-up state of each peripheral model, called by sim::reset().
void timers_reset();
void pins_reset();
void usart_reset();
void periph_reset();
void sdio_model_reset();
void cards_reset();  // after pins_reset: drives the card-detect pin

}  // namespace detail
}  // namespace sim
