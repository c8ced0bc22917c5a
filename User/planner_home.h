// Homing engine of the step tick and the coordinate resets.
#pragma once

#include <stdint.h>

struct autohome_st {
    uint8_t flag[3];  // 1 while the tower is homing
    uint16_t timer;   // step-timer period register value used during homing
    int32_t count;    // homing ticks since homing started
    int32_t period[3];
    int32_t step[3];
    int32_t motor_steps[3];
    int32_t move_distance[3];
};

extern volatile autohome_st Autohome;

void All_axis_go_origin();  // one homing tick (step-timer interrupt)
