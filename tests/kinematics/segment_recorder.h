// The segments the segmenter queues in this test program: Plan_buffer_line is
// replaced at the link seam by a recorder (kinematics_test.cpp) that keeps every
// call, with the Cartesian segment end the segmenter had in Destination.
#pragma once

#include <stdint.h>

#include <vector>

struct Segment {
    float x, y, z, e, feed;  // carriage heights, E, feed as passed to the planner
    uint8_t extruder;
    bool segments_follow;
    float cartesian[3];  // Destination X, Y, Z at the call
};
extern std::vector<Segment> queued;
