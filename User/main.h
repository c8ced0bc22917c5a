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

extern uint8_t System_message;        // 1 = the menu asked to home all axes
extern uint8_t serial_connect_flag;   // 1 = take lines from the host queue
extern uint8_t sd_print_flag;         // 1 = an SD print job is active
extern uint8_t system_status;         // 0 idle, 1 SD dir failed, 8 SD print, 20 host changed state
// 1 = step generation frozen. A byte of the homing record, so the step-timer
// handler tests it with the homing flags in one load (planner_home.h).
inline volatile uint8_t &pause_flag = Autohome.pause;
extern volatile uint8_t stop_flag;    // 1 = the operator stopped the SD print
extern volatile uint8_t Page_refresh_flag;
extern char message[128];             // status-screen message line

// Shared Cartesian state (kinematics): X, Y, Z, E in mm; feed rate in mm/s.
extern float Current_Position[4];
extern float Destination[4];
extern float Current_Feedrate;
extern int32_t percentage;            // feed-rate factor in percent, initially 100
extern float Current_Temperature[5];  // published by the control pass

// One-line mailbox for commands issued from the system tick (menu): the main loop
// executes the line between host lines, without an "ok". Returns false while an
// earlier line is still waiting.
bool Command_mailbox_post(const char *line);
bool Command_mailbox_busy();
