// Configuration commands: they read and change fields of `Setting` from the host.
//
// M92, M301, M304, M665 and M666 change the running values only; M500 stores the
// record, M502 reloads the built-in values. The M2000 series changes a group of
// fields, stores the whole record at once and confirms with a fixed text before
// the line's "ok"; M2002 reports the main machine parameters in one line. Words
// are looked for in table order; a word that does not occur leaves its field as
// it is. A value that is not a number, or that the field cannot hold or turn into
// steps (steps per mm, delta geometry, endstop adjustments and maximum feed rates
// within what a stored image may hold), refuses the whole command with an
// "Error:" line: nothing changes and nothing is stored.
#pragma once

#include <stdint.h>

#include "types.h"

// Keys of M2005, one per motor (Axis_Enum order); each ends in the blank that
// must separate it from its value.
inline constexpr const char *DIR_Axias[NUM_MOTORS] = {"X ", "Y ", "Z ", "E0 ", "E1 ", "E2 "};

void Set_axis_steps_per_unit();  // M92 X Y Z E, after the queue has drained
void Set_hotend_pid();           // M301 H P I D; an H that is not a heater slot: ignored
void Set_bed_pid();              // M304 P I D
void Config_store();             // M500
void Config_restore_defaults();  // M502
void Config_delta_geometry();    // M665 L R S, then the towers are recomputed
void Config_endstop_adjust();    // M666 X Y Z
void Config_serial_number();     // M2000 text
void Config_report();            // M2002
void Config_max_position();      // M2003 X Y Z
void Config_steps_per_mm();      // M2004 X Y Z E
void Config_motor_direction();   // M2005 "X " "Y " "Z " "E0 " "E1 " "E2 "
void Config_max_feedrate();      // M2006 X Y Z E
