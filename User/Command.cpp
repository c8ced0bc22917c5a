// Command word parser and the dispatcher entry.
#include "Command.h"

#include <stdlib.h>
#include <string.h>

#include "numparse.h"
#include "usart1.h"

// Finds command words in a shared text line and passes the number after the first command letter
// to that letter's handler.
char Command_Buffer[128];
char *Strchr_Pointer;

// The command letters in test order.
static constexpr char Gcode[3] = {'G', 'M', 'T'};

// The earliest letter in the line wins, whatever its order in Gcode: "N5 M104 T1" gives 'M'.
char Gcode_is() {
    for (size_t i = 0; i < sizeof Command_Buffer && Command_Buffer[i] != 0; i++) {
        for (char letter : Gcode) {
            if (Command_Buffer[i] == letter) {
                Strchr_Pointer = &Command_Buffer[i];
                return letter;
            }
        }
    }
    return 0;
}

uint8_t Command_is(char code) {
    Strchr_Pointer = strchr(Command_Buffer, code);
    return Strchr_Pointer != nullptr;
}

uint8_t CommandStr_is(const char *str) {
    Strchr_Pointer = strstr(Command_Buffer, str);
    if (Strchr_Pointer == nullptr) return 0;
    // Stops on the key's last character, as the value readers add 1: in "E0 1", key "E0 " leaves
    // index 2 and reading starts at 3.
    Strchr_Pointer += strlen(str) - 1;
    return 1;
}

int32_t Command_value_long() { return strtol32(Strchr_Pointer + 1); }

float Command_value_float() { return (float)strtod(Strchr_Pointer + 1, nullptr); }

// The number is read before the handler's own searches move Strchr_Pointer.
void Processing_command() {
    serial_ack_flag = 1;
    switch (Gcode_is()) {
    case 'G': Gcode_command(Command_value_long()); break;
    case 'M': Mcode_command(Command_value_long()); break;
    case 'T': Tcode_command(Command_value_long()); break;
    default: break;  // no command letter: nothing to do
    }
}
