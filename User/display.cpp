// System-tick counters and the print clock.
#include "display.h"

// Print_clock_tick turns the count in System_time into print time, and clean_time zeroes that
// time.
volatile uint32_t System_ticks;
uint32_t System_time;
int32_t page_refresh_count;
uint32_t turn_back_count;
volatile uint8_t Print_Time_S;
volatile uint8_t Print_Time_M;
volatile uint16_t Print_Time_H;

void clean_time() {
    // System_time keeps its count, so the first second after a clear comes early by the ticks
    // already counted.
    Print_Time_S = 0;
    Print_Time_M = 0;
    Print_Time_H = 0;
}

void Print_clock_tick() {
    if (System_time <= TICKS_PER_CLOCK_SECOND) return;
    System_time = 0;
    if (Print_Time_S < 59) {
        Print_Time_S = Print_Time_S + 1;
        return;
    }
    Print_Time_S = 0;
    if (Print_Time_M < 59) {
        Print_Time_M = Print_Time_M + 1;
        return;
    }
    Print_Time_M = 0;
    Print_Time_H = Print_Time_H + 1;
}
