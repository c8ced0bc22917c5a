// M commands: motor drivers, absolute / relative E (M82 / M83), heaters and fans,
// the status reports (M155: the temperature report every S seconds) and the display
// message, the wait for all queued moves (M400); the configuration commands are in
// Command_config.h, the card commands (M20-M27, M524) in sd_print.h.
// Mcode_command(n) (Command.h) runs M command n of the current line; a number it
// does not know is ignored, and the host gets its "ok" as for every line.
//
// Heat commands refuse to heat after a thermal runaway (adc.h) and say so.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern uint8_t targeted_hotend;  // heater index of the last M104/M109

// The machine model and the firmware version, as M115 and the menu's "Version"
// page name them.
inline constexpr char MACHINE_MODEL[] = "Quorvane90";
inline constexpr char FIRMWARE_VERSION[] = "V1.0.02";

// Machine identification (M115), with the serial number as its UUID.
void Send_machine_info();
// Temperature report line "ok B:... @:0 B@:0 T:... /...\n" with `pause_us` before
// each of the four readings (70 us for M105, 170 us in the boot announcement).
void Send_temperature_report(uint32_t pause_us);
// Main loop, between commands: the report set up by M155, when it is due.
void Temperature_auto_report();

// The text of the current line that starts `offset` characters after the M of the
// command, up to the end of the line, a line end or a '*' (checksum), at most
// `capacity` characters, into `dest`, the rest of which is zeroed. Returns the
// number of characters copied; 0 when the line ends before `offset`.
size_t Command_text_after_letter(size_t offset, char *dest, size_t capacity);
