// Semihosting on qemu (bkpt 0xAB): console text and the exit status of the bench.
#pragma once

#include <stdint.h>

void semihost_puts(const char *text);            // SYS_WRITE0
[[noreturn]] void semihost_exit(uint32_t status);  // SYS_EXIT_EXTENDED, 0 = success

// The two markers the counting plugin watches (bench_startup.cpp): every
// instruction from the first of bench_region_begin up to the first of
// bench_region_end is counted as one region.
extern "C" void bench_region_begin();
extern "C" void bench_region_end();
