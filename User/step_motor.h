// Step generation (TIM8 step tick), motor driver pins and the mixing extruder.
#pragma once

#include <stdint.h>

void Step_Motor_Init();
void Step_Motor_Timer_Enable();
void Step_Motor_Control();
void Disable_all_Axis();
void Mixer_Init();
