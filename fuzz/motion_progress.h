// Shared oracle of the fuzz targets: a command that has not finished within the
// time limit is no hang while the machine is still making the move it asked for.
// Coordinates are not bounded by the machine's size, and a failed homing leaves
// the carriages where they are, so one move can legitimately take hours; what the
// targets must catch is a firmware that has stopped doing anything.
#pragma once

#include "planner.h"
#include "sim.h"
#include "step_motor.h"

// After a run that ended inside a command: true when the step tick makes steps of
// a queued block during the next `window` of virtual time (only the interrupts
// run meanwhile; the abandoned command stays abandoned).
inline bool motion_progressing(sim::Tick window = sim::SECOND) {
    const block_t *const block = Current_Block;
    const uint8_t tail = block_buffer_tail;
    const uint32_t completed = Step_Event_Count_Completed;
    sim::wait_until(sim::now() + window);
    return Current_Block != nullptr &&
           (Current_Block != block || block_buffer_tail != tail || Step_Event_Count_Completed != completed);
}
