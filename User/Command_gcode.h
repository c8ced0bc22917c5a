// G and T commands of the dispatcher (Gcode_command, Tcode_command in Command.h).
//
// G0/G1 linear move, G2/G3 clockwise / counter-clockwise arc, G4 dwell (P ms or S s,
// after the queue has drained), G20/G21 units (recorded only; the first G21 from a
// host marks a host print), G28 home all towers and report the position, G90/G91
// absolute and relative coordinates (G91 makes E relative too; M82/M83 choose E's
// mode under G90), G92 set position. T0..T2 queue a mixing preset in order with the
// moves. Numbers not listed are ignored.
#pragma once

#include <stdint.h>

extern uint8_t serial_print_flag;       // 1 once a host print was announced by G21
extern volatile uint8_t SD_print_flag;  // 1 while an SD print runs
extern uint8_t serial_SD_print_flag;    // 1 after a host selected and started an SD file

// The system state G21 sets when a host print begins (the SD browser leaves its loop).
constexpr uint8_t SYSTEM_STATUS_HOST_PRINT = 20;
