// Host serial link: port set-up and the line intake.
#include "usart1.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "Command.h"
#include "board.h"
#include "irq_priority.h"
#include "numparse.h"
#include "sd_print.h"
#include "serial_print.h"

constexpr uint32_t HOST_BAUD = 115200;

char cmdbuffer[CMD_ROWS][CMD_ROW_BYTES];
int32_t bufindw;
int32_t bufindr;
volatile int32_t bufwrite_count;
volatile int32_t bufread_count;
int32_t serial_count;
char serial_char;
bool comment_mode;
uint8_t null_count;
int32_t gcode_N;
volatile int32_t gcode_LastN;
char *strchr_pointer;
uint8_t serial_ack_flag;

// A line that starts while all 128 rows are pending is assembled here instead of in
// a pending row, which it would overwrite. At its end it moves into the ring if the
// main loop has freed a row meanwhile; otherwise it is refused with a reply the
// host can act on (a resend request for a numbered line).
static char overflow_row[CMD_ROW_BYTES];
static bool row_is_overflow;

// Replies of the intake are sent from the receive interrupt, which must never wait
// for the transmitter: while it waited, arriving bytes would be lost. A reply that
// does not fit the output queue at once is replaced by a notice the main loop
// sends as soon as it can: a resend request for the line now expected, and the
// count of unnumbered lines that were dropped.
static volatile uint8_t resend_notice_pending;
static volatile uint32_t dropped_unnumbered;
static uint32_t dropped_reported;

static void intake_reply_failed(bool numbered) {
    if (numbered) {
        resend_notice_pending = 1;
    } else {
        dropped_unnumbered = dropped_unnumbered + 1;
    }
}

void serial_intake_notices() {
    if (resend_notice_pending) {
        resend_notice_pending = 0;
        serial_printf(
            "Error: reply lost, output queue full, Last Line: %ld\r\nResend: %ld\r\nok\r\n",
            (long)gcode_LastN, (long)(gcode_LastN + 1));
    }
    const uint32_t dropped = dropped_unnumbered;
    if (dropped != dropped_reported) {
        serial_printf("Error: command queue full, %lu more lines dropped\r\n",
                      (unsigned long)(dropped - dropped_reported));
        dropped_reported = dropped;
    }
}

// Where the next ordinary byte of the current line goes, and how many more the
// line may take on the short path: 0 in a comment and once the line is 127
// characters long, so those cases take the long path.
static char *rx_cursor = cmdbuffer[0];  // the first line after power-up goes to row 0
static int32_t rx_room = CMD_MAX_LINE;

// A row the main loop counted out is copied out already: it may be written again.
static bool ring_full() {
    const bool full = bufwrite_count - bufread_count >= CMD_ROWS;
    std::atomic_signal_fence(std::memory_order_acquire);
    return full;
}

static char *rx_row() { return row_is_overflow ? overflow_row : cmdbuffer[bufindw]; }

// The next line goes into the row being filled, or into the spare row while every
// row is pending. Deciding this when the previous line ends gives the same result
// as deciding at the next line's first byte: only the intake fills rows, so a
// free row stays free, and a line assembled in the spare row moves into a row
// freed in the meantime when it ends.
static void start_line() {
    row_is_overflow = ring_full();
    rx_cursor = rx_row();
    rx_room = CMD_MAX_LINE;
}

void USART1_Config() {
    start_line();
    pin_mode(PA9, PinMode::AF_PP_50MHZ);
    pin_mode(PA10, PinMode::IN_FLOATING);
    usart1_init(HOST_BAUD);
    usart1_rx_irq(true);
    usart1_tx_irq(false);
}

void USART1_NVIC_Configuration() {
    nvic_priority_grouping_2();
    nvic_set_priority(Irq::USART1, IRQ_SERIAL.preempt, IRQ_SERIAL.sub);
    nvic_enable(Irq::USART1);
}

void Port_to_PC_init() {
    USART1_Config();
    USART1_NVIC_Configuration();
    Send_Info_To_Serial();
}

// The number after the first 'M', read as a decimal floating-point number and
// truncated to an integer and then to 16 bits, is 110.
static bool is_m110(const char *row) {
    const char *m = strchr(row, 'M');
    if (!m) return false;
    return (uint16_t)double_to_int32(strtod(m + 1, nullptr)) == 110;
}

// Checks line number and checksum of a numbered row. Returns false (after any
// reply) when the line is not to be queued.
static bool accept_numbered(const char *row) {
    strchr_pointer = (char *)strchr(row, 'N');
    gcode_N = strtol32(strchr_pointer + 1);
    if (gcode_N != gcode_LastN + 1 && !is_m110(row)) {
        if (serial_try_printf("Error: Line Number is not Last Line Number+1, Last Line: %ld\r\n"
                              "Resend: %ld\r\nok\r\n",
                              (long)gcode_LastN, (long)(gcode_LastN + 1)) < 0)
            intake_reply_failed(true);
        return false;
    }
    const char *star = strchr(row, '*');
    if (!star) return false;  // numbered but no checksum: dropped without reply
    uint8_t checksum = 0;
    for (const char *p = row; p < star; p++) checksum ^= (uint8_t)*p;
    if ((uint16_t)checksum != (uint16_t)strtol32(star + 1)) {
        if (serial_try_printf("Error: checksum mismatch, Last Line: %ld\r\nResend: %ld\r\nok\r\n",
                              (long)gcode_N, (long)gcode_N) < 0)
            intake_reply_failed(true);
        return false;
    }
    return true;
}

// The ring had no free row for a complete, valid line. A numbered line is refused
// with a resend request, so the host sends it again later; an unnumbered one cannot
// be asked for again, so the host is told which text was dropped.
static void refuse_line(const char *row, bool numbered) {
    int sent;
    if (numbered) {
        sent =
            serial_try_printf("Error: command queue full, Last Line: %ld\r\nResend: %ld\r\nok\r\n",
                              (long)gcode_LastN, (long)(gcode_LastN + 1));
    } else {
        sent = serial_try_printf("Error: command queue full, line dropped: %s\r\nok\r\n", row);
    }
    if (sent < 0) intake_reply_failed(numbered);
}

static void end_of_line() {
    if (serial_count == 0) {  // empty line, or the second byte of "\r\n"
        comment_mode = false;
        return;
    }
    char *row = rx_row();
    row[serial_count] = 0;
    comment_mode = false;
    serial_count = 0;

    const bool numbered = strchr(row, 'N') != nullptr;
    if (numbered) {
        if (!accept_numbered(row)) return;
    } else if (strchr(row, '*')) {
        return;  // checksum without a line number: dropped without reply
    }

    if (row_is_overflow) {
        if (ring_full()) {
            refuse_line(row, numbered);
            return;  // gcode_LastN unchanged: the host resends from here
        }
        memcpy(cmdbuffer[bufindw], overflow_row, CMD_ROW_BYTES);
    }
    if (numbered) gcode_LastN = gcode_N;
    bufindw = (bufindw + 1) % CMD_ROWS;
    std::atomic_signal_fence(std::memory_order_release);  // the row before its count
    bufwrite_count = bufwrite_count + 1;
}

// Classes of received bytes. Most bytes of a line are ordinary and take the short
// path of get_serial_command; the others go through intake_special.
enum RxClass : uint8_t { RX_STORE = 0, RX_NUL, RX_LINE_END, RX_COLON, RX_SEMICOLON };
struct RxClassTable {
    uint8_t of[256];
};
static constexpr RxClassTable make_rx_classes() {
    RxClassTable table{};
    table.of[0] = RX_NUL;
    table.of[(uint8_t)'\n'] = RX_LINE_END;
    table.of[(uint8_t)'\r'] = RX_LINE_END;
    table.of[(uint8_t)':'] = RX_COLON;
    table.of[(uint8_t)';'] = RX_SEMICOLON;
    return table;
}
static constexpr RxClassTable RX_CLASS = make_rx_classes();

// Everything but an ordinary byte in the middle of a line.
__attribute__((noinline)) static void intake_special(uint8_t byte) {
    const uint8_t cls = RX_CLASS.of[byte];
    if (cls == RX_NUL) {
        if (++null_count >= NULS_FOR_RESET) system_reset();
        return;
    }
    if (cls == RX_LINE_END || (cls == RX_COLON && !comment_mode) || serial_count >= CMD_MAX_LINE) {
        end_of_line();  // the byte that ends an over-long line is dropped
        start_line();
        return;
    }
    // What is left is a byte of a comment, or the ';' that starts one: the short
    // path takes every other byte while a line has room.
    if (cls == RX_SEMICOLON) {
        comment_mode = true;
        rx_room = 0;
    }
}

void get_serial_command() {
    if (!usart1_rx_ready()) return;
    const uint8_t byte = usart1_read();
    serial_char = (char)byte;
    if (RX_CLASS.of[byte] == RX_STORE && rx_room > 0) {
        *rx_cursor++ = (char)byte;
        rx_room -= 1;
        serial_count += 1;
        null_count = 0;
        return;
    }
    intake_special(byte);
}

void fetch_next_command() {
    if (bufread_count >= bufwrite_count) return;
    std::atomic_signal_fence(std::memory_order_acquire);  // the row after its count
    memcpy(Command_Buffer, cmdbuffer[bufindr], CMD_ROW_BYTES);
    bufindr = (bufindr + 1) % CMD_ROWS;
    std::atomic_signal_fence(std::memory_order_release);  // copied out before it is freed
    bufread_count = bufread_count + 1;
    if (Sd_print_refuses_host_line())
        serial_ack_flag = 1;  // refused with its reason, and answered
    else
        Processing_command();
    if (serial_ack_flag != 0) serial_puts("ok\r\n");
}
