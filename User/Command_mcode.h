// M commands, and the two reports the boot announcement shares with them.
#pragma once

#include <stdint.h>

// Machine identification (M115), with the serial number as its UUID.
void Send_machine_info();
// Temperature report line "ok B:... @:0 B@:0\n" with `pause_us` before each of the
// four readings (70 us for M105, 170 us in the boot announcement).
void Send_temperature_report(uint32_t pause_us);
