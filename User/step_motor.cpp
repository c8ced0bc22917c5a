// Step generation. (Placeholder until step generation lands.)
#include "step_motor.h"

void Step_Motor_Init() {}
void Step_Motor_Timer_Enable() {}
void Step_Motor_Control() {}
void Disable_all_Axis() {}
void Mixer_Init() {}
