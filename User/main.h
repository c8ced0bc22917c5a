// Start-up, the main loop and the flags through which contexts hand work to each other.
//
// main_startup() brings the modules up in their fixed order; main_loop_pass() runs
// one pass of the main loop (menu home request, one host line, one SD line). On
// the chip main() is main_startup() followed by main_loop_pass() for ever; the
// simulator and the tests call the two directly.
#pragma once

#include <stdint.h>

#include "planner_home.h"

void main_startup();
void main_loop_pass();

extern uint8_t System_message;                // 1 = the menu asked to home all axes
extern volatile uint8_t serial_connect_flag;  // 1 = take lines from the host queue
extern volatile uint8_t sd_print_flag;        // 1 = an SD print job is active
// 0 idle, 1 SD dir failed, 8 SD print, 20 host changed state
extern volatile uint8_t system_status;
// 1 = step generation frozen. A byte of the homing record, so the step-timer
// handler tests it with the homing flags in one load (planner_home.h).
inline volatile uint8_t &pause_flag = Autohome.pause;
extern volatile uint8_t stop_flag;  // 1 = the operator stopped the SD print
extern volatile uint8_t Page_refresh_flag;
extern char message[128];  // status-screen message line

// Shared Cartesian state (kinematics): X, Y, Z, E in mm; feed rate in mm/s.
extern float Current_Position[4];
extern float Destination[4];
extern float Current_Feedrate;
extern volatile int32_t percentage;            // feed-rate factor in percent, initially 100
extern volatile float Current_Temperature[5];  // published by the control pass

// Commands the menu issues (from the system tick, the only poster) for the main
// loop, which runs every queued line, in order and without an "ok", before its next
// host or card line. A group of lines (a jog: "G91", the move, "G90") is queued
// whole or not at all, so no other line comes between its lines. A line is never
// cut: one longer than MENU_LINE_CHARS - 1 characters is refused with its group.
constexpr uint8_t MENU_QUEUE_LINES = 8;
constexpr uint8_t MENU_LINE_CHARS = 32;
bool Command_queue_post(const char *const lines[], uint8_t count);  // false: nothing queued
bool Command_queue_post(const char *line);
// A job in a line's place: menu work that needs the main loop's own state (the
// position, the planner) and has no command of its own. The main loop calls it in
// its turn, between commands; it may run lines itself (Command_run_internal).
bool Command_queue_post_job(void (*job)());  // false: the queue is full
bool Command_queue_busy();                   // lines wait or one is running
// The k-th line waiting (0: the next to run, or the one running; "" for a job),
// null past the last.
const char *Command_queue_line(uint8_t k);
// Runs one internal line through the dispatcher, without an "ok". Main loop only.
void Command_run_internal(const char *line);
