// Delta kinematics and the segmentation of linear moves.
//
// The tower geometry is derived from the settings by Delta_Init (start-up, and after
// a delta setting is edited). calculate_delta turns a Cartesian point into the three
// carriage heights (`delta`). A G0/G1 command reads its target and feed rate with
// Get_linear_coordinates; Prepare_linear_move cuts the move into segments at
// delta_segments_per_second per second of motion, queues the carriage heights of
// every segment end with Plan_buffer_line (waiting while the ring is full) and makes
// the target the new Current_Position. The feed rate is the nozzle's: each segment
// is queued at the feed that takes the nozzle along it at that speed. An arc (G2,
// G3) becomes chords within ARC_CHORD_TOLERANCE_MM of its circle, each cut into
// segments as a linear move is (Command_delta_arc.cpp).
//
// A move is refused with an "Error:" line, nothing queued and Current_Position,
// Destination and the feed rate as they were, when the printer is halted (halt.h),
// when it would move X, Y or Z while the position is unknown (Position_known), or
// when its target is not a finite number, out of the rods' reach, beyond the step
// range of the planner (POSITION_STEPS_MOST), above the top of a tower (a carriage
// driven past its top switch) or to be reached at no positive feed.
// An arc that cannot be drawn (see Prepare_arc_move) is refused the same way.
//
// Command side only (main loop, or the menu's lines through the menu queue).
#pragma once

#include <stdint.h>

#include "types.h"

extern float delta_radius;
extern float delta_tower1_x, delta_tower1_y;  // X tower, at 210 degrees
extern float delta_tower2_x, delta_tower2_y;  // Y tower, at 330 degrees
extern float delta_tower3_x, delta_tower3_y;  // Z tower, at 90 degrees
extern float delta_diagonal_rod;
extern float delta_diagonal_rod_2;  // its square
extern float delta_segments_per_second;
extern float delta[3];  // carriage heights of the last successful calculate_delta

extern float Previous_Feedrate;          // feed rate (mm/s) for a move command without F
extern float Arc_r;                      // R word of the last arc command
extern float offset[3];                  // I and J words of the last arc command
extern uint8_t Coordinate_Axias[4];      // "XYZE": command letters of the axes
extern uint8_t serial_axis_move_cmd;     // 1 = axis words relative (G91), 0 absolute
extern uint8_t relative_extrusion;       // 1 = E words relative also under G90 (M83)
extern uint8_t Current_Active_Extruder;  // extruder number passed to the planner

void Delta_Init();
// Tower positions from `radius`; delta_diagonal_rod_2 = diagonal_rod squared. Stores
// neither value itself (the caller keeps delta_radius and delta_diagonal_rod).
void recalc_delta_settings(float radius, float diagonal_rod);
// Carriage heights of the point cartesian[0..2] into `delta`. Returns false, and
// leaves `delta` as it was, when the point is out of the rods' reach or a height
// would not be a finite number.
bool calculate_delta(const float cartesian[3]);

// float(double(z) + sqrt(double(radicand))), the carriage height above a head at
// height z, computed without the double square root where that gives the same
// float (every case but about one in 10^5, which takes the double form).
float delta_carriage_height(float z, float radicand);

// The feed for a segment between two sets of carriage heights that moves the
// nozzle at `feed` along its `segment_mm` of Cartesian length (the feed itself
// where the carriages do not move). Used by the segmenter.
float segment_feed(float feed, const float from[NUM_TOWERS], const float to[NUM_TOWERS],
                   float segment_mm);

// Whether the straight move from `from` to `to` (X, Y, Z) keeps every carriage that
// homes upwards at or below its top switch, or at least no higher than it starts.
bool Move_below_tower_tops(const float from[3], const float to[3]);

// Whether the firmware knows where the head is: false from power-up until a G28
// that succeeds or a G92 that names X, Y and Z (a bare G92 does not), and again after a homing that
// failed or a change of the delta geometry (M665). While it is false a move that
// changes X, Y or Z is refused ("home first"); the extruder alone may still move.
// The menu's jogs follow the same rule.
bool Position_known();
void Position_known_set(bool known);

// The planner's step position made that of Current_Position (towers from the
// kinematics, the extruder from E unless `towers_only`), so that what the firmware
// believes and what the planner counts from agree; the ring must be drained.
// False, nothing changed, when the point is out of reach or its steps do not fit.
bool Plan_position_from_logical(bool towers_only = false);

void Get_linear_coordinates();
// Get_linear_coordinates, then R (Arc_r), I and J (offset[0], offset[1]); absent
// words read as 0.
void Get_arc_coordinates();
// Cuts the move from Current_Position to Destination into segments and queues
// them, each at the feed that moves the nozzle at Current_Feedrate along it; an
// extruder-only move is one block. `more_follow`: the command queues more moves
// right after this one (an arc's next chord). 1 = segments queued, 0 = none.
uint8_t prepare_move_delta(bool more_follow = false);
bool Prepare_last_move_refused();  // the last prepare_move_delta refused its move
// prepare_move_delta, then Destination becomes Current_Position (also when
// nothing was queued), the height published with its gradient step.
void Prepare_linear_move(bool more_follow = false);

// Chords of an arc in the XY plane may lie this far from its circle; none is
// shorter than ARC_SEGMENT_MIN_MM unless the whole arc is.
constexpr float ARC_CHORD_TOLERANCE_MM = 0.02f;
constexpr float ARC_SEGMENT_MIN_MM = 0.1f;
// The arc of the last Get_arc_coordinates from Current_Position to Destination,
// clockwise (arc_dir 1, G2) or counter-clockwise (0, G3), about the centre at I, J
// from the start, or of radius R when the line has R (R < 0: the arc longer than a
// half circle). Start and end equal in the I, J form: a full circle. Z and E move
// in proportion along it. Refused with an "Error:" line, nothing queued and the
// position unchanged: a word that is not a number, R too small for the distance,
// no length (R form with start and end equal, a zero radius), an end that is not
// on the circle, a point out of reach or no usable feed rate.
void Prepare_arc_move(uint8_t arc_dir);
