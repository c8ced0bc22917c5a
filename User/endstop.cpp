// Endstops. (Placeholder until homing lands.)
#include "endstop.h"

void Endstop_Init() {}
void Read_endstop() {}
