// G and T commands. (Placeholder until the motion commands land: every number is ignored.)
#include "Command.h"

void Gcode_command(int32_t) {}
void Tcode_command(int32_t) {}
