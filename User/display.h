// System-tick counters and the print clock.
//
// The system tick (TIM5, 9986.13 Hz) counts `System_time`; every 10001 ticks one
// second is added to the print clock, which carries into minutes and hours.
#pragma once

#include <stdint.h>

constexpr uint32_t TICKS_PER_CLOCK_SECOND = 10000;  // System_time limit; a second is 10001 ticks

// 72 MHz / 721 / 10 = 9986.13 system ticks per second, counted from power-up by
// System_ticks (written by the system tick only; wraps after about five days).
constexpr uint32_t SYSTEM_TICKS_PER_SECOND = 9986;
extern volatile uint32_t System_ticks;

extern uint32_t System_time;
extern int32_t page_refresh_count;
extern uint32_t turn_back_count;
extern volatile uint8_t Print_Time_S;
extern volatile uint8_t Print_Time_M;
extern volatile uint16_t Print_Time_H;

void clean_time();
void Print_clock_tick();  // step 5 of the system tick
