// Busy waits on the core's SysTick counter (HCLK/8 = 9 MHz), SysTick interrupt off.
// Each wait loop calls board_wait(). delay_ms() waits at most 1864 ms per call.
#pragma once

#include <stdint.h>

void delay_us(uint32_t nus);
void delay_ms(uint16_t nms);
void delay_s(uint8_t ns);
