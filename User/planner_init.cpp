// plan_init: the ring emptied and the planner position taken from the carriage
// heights the kinematics computed last. Kept apart from the ring operations so
// that the step tick links without the kinematics.
#include <math.h>

#include "Command_delta.h"
#include "planner.h"
#include "setting.h"

extern float delta[3];  // carriage heights of the last calculate_delta (kinematics)

void plan_init() {
    block_buffer_head = 0;
    block_buffer_tail = 0;
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        position[i] = static_cast<int32_t>(lround(delta[i] * Setting.steps_per_mm[i]));
    position[E_AXIS] = 0;
    for (float &v : previous_vector_factor) v = 0.0f;
    for (float &v : previous_speed) v = 0.0f;
    previous_nominal_speed = 0.0f;
}
