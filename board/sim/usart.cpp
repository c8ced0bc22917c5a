// USART1 and the host on the other end of the wire.
//
// Receive: the bytes the host sends queue on the wire and arrive back to back,
// one per frame time (10 bits at the configured rate; 6250 core ticks at 115200).
// An arriving byte sets RXNE; a byte that arrives while the previous one is still
// unread is lost (overrun), as on the chip. Bytes arriving before the receiver is
// on are lost too.
//
// Transmit: a shift register behind a one-byte data register, as on the chip. A
// write to an idle transmitter goes straight to the shift register (TXE stays
// set); a write while a frame is on the wire fills the data register (TXE clear)
// until that frame ends. A write while the data register is full replaces the
// waiting byte (the chip does the same; the firmware waits for TXE first). Each
// byte reaches the sink when its frame ends.
//
// The interrupt line is level-sensitive: it is asserted while RXNE with the
// receive interrupt on, or TXE with the transmit interrupt on, and the channel is
// pended again after the handler returns while the line stays asserted.
#include <stdlib.h>
#include <string.h>

#include "sim.h"
#include "sim_internal.h"

namespace sim {
namespace {

// Wire queue from the host (grows as needed; a plain buffer keeps the model free
// of constructors that would run after the power-up reset).
uint8_t *wire;
size_t wire_cap, wire_head, wire_tail;

uint32_t baud;
Tick frame_ticks = UART_BYTE_TICKS;
bool enabled;
bool rx_irq, tx_irq;
bool rxne;
uint8_t rx_data;
bool shifting;  // a frame is on the wire
uint8_t shift_byte;
bool tdr_full;  // a byte waits in the data register
uint8_t tdr_byte;
uint64_t overruns, overwrites;
UartSink sink;
void *sink_ctx;

bool line_asserted() { return (rxne && rx_irq) || (!tdr_full && tx_irq); }

void update_line() {
    if (line_asserted()) irq_raise(Irq::USART1);
}

size_t wire_count() { return wire_tail - wire_head; }

void on_rx(void *) {
    if (wire_count() == 0) return;
    const uint8_t byte = wire[wire_head++];
    if (wire_head == wire_tail) wire_head = wire_tail = 0;
    if (enabled) {
        if (rxne) {
            overruns++;
        } else {
            rx_data = byte;
            rxne = true;
            if (rx_irq) irq_raise(Irq::USART1);
        }
    }
    if (wire_count()) event_at(detail::SLOT_UART_RX, now() + frame_ticks);
}

void on_tx(void *) {
    const uint8_t done = shift_byte;
    shifting = false;
    if (tdr_full) {
        shift_byte = tdr_byte;
        tdr_full = false;
        shifting = true;
        event_at(detail::SLOT_UART_TX, now() + frame_ticks);
        if (tx_irq) irq_raise(Irq::USART1);
    }
    if (sink) sink(done, sink_ctx);
}

}  // namespace

void detail::usart_reset() {
    wire_head = wire_tail = 0;
    baud = 0;
    frame_ticks = UART_BYTE_TICKS;
    enabled = false;
    rx_irq = tx_irq = false;
    rxne = false;
    rx_data = 0;
    shifting = tdr_full = false;
    overruns = overwrites = 0;
    sink = nullptr;
    sink_ctx = nullptr;
    event_bind(SLOT_UART_RX, on_rx, nullptr);
    event_bind(SLOT_UART_TX, on_tx, nullptr);
    irq_set_level(Irq::USART1, line_asserted);
}

void uart_send(const uint8_t *data, size_t n) {
    if (n == 0) return;
    if (wire_tail + n > wire_cap) {
        // Move what is left to the front, then grow if still short.
        const size_t left = wire_count();
        if (left) memmove(wire, wire + wire_head, left);
        wire_head = 0;
        wire_tail = left;
        if (left + n > wire_cap) {
            size_t cap = wire_cap ? wire_cap : 4096;
            while (cap < left + n) cap *= 2;
            uint8_t *grown = static_cast<uint8_t *>(realloc(wire, cap));
            if (!grown) abort();
            wire = grown;
            wire_cap = cap;
        }
    }
    const bool idle = wire_count() == 0 && !event_pending(detail::SLOT_UART_RX);
    memcpy(wire + wire_tail, data, n);
    wire_tail += n;
    if (idle) event_at(detail::SLOT_UART_RX, now() + frame_ticks);
}

size_t uart_rx_backlog() { return wire_count(); }

void uart_set_sink(UartSink s, void *ctx) {
    sink = s;
    sink_ctx = ctx;
}

uint32_t uart_baud() { return baud; }
uint64_t uart_overrun_count() { return overruns; }
uint64_t uart_tx_overwrite_count() { return overwrites; }

}  // namespace sim

using namespace sim;

void usart1_init(uint32_t rate) {
    baud = rate;
    // One frame is 10 bits: start, 8 data, stop.
    frame_ticks = rate ? (10 * CORE_HZ + rate / 2) / rate : UART_BYTE_TICKS;
    enabled = true;
}

void usart1_rx_irq(bool on) {
    rx_irq = on;
    update_line();
}

void usart1_tx_irq(bool on) {
    tx_irq = on;
    update_line();
}

bool usart1_rx_ready() { return rxne; }

uint8_t usart1_read() {
    rxne = false;
    return rx_data;
}

bool usart1_tx_empty() { return !tdr_full; }

void usart1_write(uint8_t byte) {
    if (!enabled) return;
    if (!shifting) {
        shift_byte = byte;
        shifting = true;
        event_at(detail::SLOT_UART_TX, now() + frame_ticks);
        return;
    }
    if (tdr_full) overwrites++;
    tdr_byte = byte;
    tdr_full = true;
}
