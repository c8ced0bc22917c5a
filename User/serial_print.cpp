// Console output: whole replies into one transmit queue drained by the USART1
// transmit interrupt.
//
// Three contexts write replies: the main loop, the system tick (menu commands)
// and the serial receive interrupt (error replies). A reply is copied into the
// queue in one piece while interrupts of the receive level and below are held
// off (the step tick still runs), so replies never interleave. A writer that
// finds too little room waits for the transmit interrupt to make some; the
// receive interrupt itself cannot be pre-empted by that interrupt (same
// channel), so there it sends the oldest bytes itself.
#include "serial_print.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "irq_priority.h"

constexpr size_t TX_QUEUE_BYTES = 1024;  // power of two
constexpr size_t REPLY_MAX = 512;        // longest formatted reply
static_assert((TX_QUEUE_BYTES & (TX_QUEUE_BYTES - 1)) == 0, "queue size must be a power of two");
static_assert(REPLY_MAX <= TX_QUEUE_BYTES, "a reply must fit the queue");

static char tx_queue[TX_QUEUE_BYTES];
static volatile uint32_t tx_head;  // written by writers (under the mask)
static volatile uint32_t tx_tail;  // written by the transmit side
volatile uint8_t tx_active;        // 1 while the transmit interrupt is on

static size_t tx_free() { return TX_QUEUE_BYTES - (size_t)(tx_head - tx_tail); }

// Sends one queued byte if the transmit register is empty; the caller must be
// the only one taking bytes at this moment (transmit interrupt, or a writer at
// the serial level).
static void tx_send_one() {
    if (tx_head != tx_tail && usart1_tx_empty()) {
        usart1_write((uint8_t)tx_queue[tx_tail % TX_QUEUE_BYTES]);
        tx_tail = tx_tail + 1;
    }
}

void serial_tx_interrupt() {
    tx_send_one();
    if (tx_head == tx_tail) {
        tx_active = 0;
        usart1_tx_irq(false);
    }
}

// Copies the text into the queue if it fits as a whole.
static bool tx_enqueue(const char *text, size_t length) {
    uint32_t mask = irq_mask_from(IRQ_SERIAL.preempt);
    const bool fits = tx_free() >= length;
    if (fits) {
        // Two block copies around the wrap keep the masked window short (well
        // under one received byte's time even for the longest reply).
        const size_t at = tx_head % TX_QUEUE_BYTES;
        const size_t first = length < TX_QUEUE_BYTES - at ? length : TX_QUEUE_BYTES - at;
        memcpy(tx_queue + at, text, first);
        memcpy(tx_queue, text + first, length - first);
        tx_head = tx_head + (uint32_t)length;
        tx_active = 1;
        usart1_tx_irq(true);
    }
    irq_unmask(mask);
    return fits;
}

bool serial_try_write(const char *text, size_t length) {
    return length <= TX_QUEUE_BYTES && tx_enqueue(text, length);
}

// Formats one reply; a reply longer than the buffer is cut. Returns its length,
// or -1 when the format fails.
static int format_reply(char (&reply)[REPLY_MAX], const char *fmt, va_list args) {
    const int n = vsnprintf(reply, sizeof reply, fmt, args);
    if (n < 0) return -1;
    return n < (int)sizeof reply ? n : (int)sizeof reply - 1;
}

int serial_try_printf(const char *fmt, ...) {
    char reply[REPLY_MAX];
    va_list args;
    va_start(args, fmt);
    const int length = format_reply(reply, fmt, args);
    va_end(args);
    if (length < 0) return -1;
    return serial_try_write(reply, (size_t)length) ? length : -1;
}

void serial_write(const char *text, size_t length) {
    if (length > TX_QUEUE_BYTES) length = TX_QUEUE_BYTES;
    while (!tx_enqueue(text, length)) {
        if (irq_current_level() <= IRQ_SERIAL.preempt) tx_send_one();
        board_wait();
    }
}

void serial_puts(const char *text) { serial_write(text, strlen(text)); }

int serial_printf(const char *fmt, ...) {
    char reply[REPLY_MAX];
    va_list args;
    va_start(args, fmt);
    const int length = format_reply(reply, fmt, args);
    va_end(args);
    if (length > 0) serial_write(reply, (size_t)length);
    return length;
}

bool serial_tx_idle() { return tx_head == tx_tail && usart1_tx_empty(); }
