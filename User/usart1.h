// Host serial link: USART1 set-up and the line intake.
//
// get_serial_command() runs in the USART1 receive interrupt and assembles bytes
// into the 128-row ring `cmdbuffer` (comments dropped, line numbers and XOR
// checksums checked, resend replies sent at once). fetch_next_command() runs in
// the main loop and executes at most one pending line, answering "ok" unless the
// command sent its own. Each ring counter has exactly one writer: the intake
// publishes a row by counting it after writing it, the main loop frees one by
// counting it after copying it out (release and acquire fences on both sides).
#pragma once

#include <stdint.h>

constexpr int CMD_ROWS = 128;
constexpr int CMD_ROW_BYTES = 128;
constexpr int CMD_MAX_LINE = CMD_ROW_BYTES - 1;
constexpr uint8_t NULS_FOR_RESET = 100;

extern char cmdbuffer[CMD_ROWS][CMD_ROW_BYTES];
extern int32_t bufindw;
extern int32_t bufindr;
extern volatile int32_t bufwrite_count;  // rows completed; receive interrupt only
extern volatile int32_t bufread_count;   // rows taken out; main loop only
extern int32_t serial_count;
extern char serial_char;
extern bool comment_mode;
extern uint8_t null_count;
extern int32_t gcode_N;
extern volatile int32_t gcode_LastN;  // receive interrupt writes; main loop reads
extern char *strchr_pointer;
extern uint8_t
    serial_ack_flag;  // set by the dispatcher; cleared by commands that send their own "ok"

void USART1_Config();
void USART1_NVIC_Configuration();
void Port_to_PC_init();  // port, interrupt, then the boot announcement

void get_serial_command();  // USART1 receive interrupt: takes in at most one byte
void fetch_next_command();  // main loop: executes at most one pending line
// Main loop: sends the notices that replaced intake replies which found the
// output queue full (a resend request, the count of dropped lines).
void serial_intake_notices();
