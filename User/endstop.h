// Endstop inputs: pin set-up and the debounced sampling of the system tick.
#pragma once

#include <stdint.h>

void Endstop_Init();
void Read_endstop();  // system tick
