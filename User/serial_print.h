// Console output to the host over USART1.
//
// Every reply is formatted whole and enqueued whole into one transmit queue that
// the USART1 transmit interrupt drains, so replies written from the main loop,
// the system tick and the receive interrupt never interleave within a reply.
// A writer that finds the queue full waits (board_wait) until there is room.
//
// Floating-point conversions (%f) only from the main loop: on the chip the C
// library keeps one shared conversion state, so two interrupt levels formatting
// floats at the same time could corrupt each other's digits. Interrupt contexts
// format integers and strings only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Returns the length sent (a reply is cut at 511 characters), or -1 when the
// format fails.
int serial_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void serial_write(const char *text, size_t length);
void serial_puts(const char *text);  // the text as it is, no line end added

// Without waiting: the reply is queued whole if it fits now, else nothing is sent
// and the result is false (-1). For the receive interrupt, which must not stall
// while bytes keep arriving.
bool serial_try_write(const char *text, size_t length);
int serial_try_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Transmit side, called by USART1_IRQHandler when the transmit register is empty
// while the transmit interrupt is on (tx_active).
extern volatile uint8_t tx_active;
void serial_tx_interrupt();
// True when every queued byte has left the transmit register.
bool serial_tx_idle();
