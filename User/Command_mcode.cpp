// M commands. (Placeholder until the M commands land: every number is ignored.)
#include "Command.h"

void Mcode_command(int32_t) {}
