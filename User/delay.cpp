// Busy waits on SysTick, clocked at HCLK/8 = 9 MHz.
#include "delay.h"

#include "board.h"

constexpr uint32_t SYSTICK_PER_US = 72000000u / 8000000u;  // 9 counts per microsecond
constexpr uint32_t SYSTICK_RELOAD_MAX = 0xFFFFFFu;         // 24-bit reload register
constexpr uint32_t LONGEST_US = SYSTICK_RELOAD_MAX / SYSTICK_PER_US;

static void systick_wait(uint32_t counts) {
    systick_start(counts);
    while (!systick_count_flag()) board_wait();
    systick_stop();
}

// A reload of 0 would never set the count flag, and one above 24 bits would be cut
// short, so a zero wait returns at once and long waits go in 24-bit pieces.
void delay_us(uint32_t nus) {
    while (nus > LONGEST_US) {
        systick_wait(LONGEST_US * SYSTICK_PER_US);
        nus -= LONGEST_US;
    }
    if (nus) systick_wait(nus * SYSTICK_PER_US);
}

void delay_ms(uint16_t nms) { delay_us((uint32_t)nms * 1000u); }

void delay_s(uint8_t ns) {
    for (uint8_t i = 0; i < ns; i++) delay_ms(1000);
}
