// Semihosting on qemu (bkpt 0xAB): console text and the exit status of the bench.
#pragma once

#include <stdint.h>

void semihost_puts(const char *text);              // SYS_WRITE0
[[noreturn]] void semihost_exit(uint32_t status);  // SYS_EXIT_EXTENDED, 0 = success

// The two markers the counting plugin watches (bench_startup.cpp): every
// instruction from the first of bench_region_begin up to the first of
// bench_region_end is counted as one region.
extern "C" void bench_region_begin();
extern "C" void bench_region_end();
// A region begun here stands for an exception: the plugin adds entry and exit.
extern "C" void bench_irq_begin();
extern "C" void bench_ram_anchor();

// Chip time (bench_startup.cpp): the pulse clock's word, and the raise time of the
// next measured interrupt.
constexpr uint32_t BENCH_CLOCK_MAGIC = 0x5C10C4A7u;
extern volatile uint32_t board_bench_clock;
extern volatile uint32_t bench_timeline;
