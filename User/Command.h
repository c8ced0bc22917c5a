// The command word parser and the dispatcher entry.
//
// Lines are not tokenised: a word is found by searching Command_Buffer for its
// letter (or key) and its number is read from one character after the position
// the search left in Strchr_Pointer. A value operation may only follow a
// successful search. Processing_command() is not re-entrant: only one context
// runs it at a time (the main loop; menu commands go through the menu queue, main.h).
#pragma once

#include <stdint.h>

extern char Command_Buffer[128];
extern char *Strchr_Pointer;

char Gcode_is();
uint8_t Command_is(char code);
uint8_t CommandStr_is(const char *str);
int32_t Command_value_long();
float Command_value_float();

void Processing_command();

// Command families, called by Processing_command with the command number.
void Gcode_command(int32_t n);  // G commands (Command_gcode.cpp)
void Tcode_command(int32_t n);  // T commands (Command_gcode.cpp)
void Mcode_command(int32_t n);  // M and configuration commands (Command_mcode.cpp)
