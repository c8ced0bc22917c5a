// Simulated mechanics of the delta printer: six stepper motors, three towers with
// carriages and MIN/MAX switches, the effector found by forward kinematics, and the
// recorded toolpath.
//
// The model sees only what the board carries. Each motor counts a step on every
// rising edge of its step pin while its enable line is low (active); the direction
// pin read at that edge gives the sense: low moves a carriage up (larger heights)
// and feeds filament, high the other way. The switches drive the endstop inputs
// high when pressed, low when released (the built-in endstop_level 1).
//
// Carriage heights are in the firmware's coordinate: the height of the carriage
// above the bed-level reference, so that a head at (0, 0, z) has every carriage at
// z + sqrt(rod^2 - radius^2). Each tower's MAX switch sits at the top of its tower,
// where a homed carriage comes to rest at the height the firmware believes
// (max_position[Z] above the bed) after its overtravel past the trigger point.
//
// The per-step hook only counts, compares the tower position against the switch
// and hard-stop positions, and arms a sampling event; the forward kinematics run
// once per sampling interval while something moves (toolpath rows, bed check) and
// on demand.
#pragma once

#include <stdint.h>

#include <cstdio>

#include "toolpath.h"

namespace mechanics {

// The machine as built (matches the firmware's built-in settings).
constexpr double ROD_MM = 460.0;
constexpr double RADIUS_MM = 221.0;  // centre to each tower's rod joint line
constexpr double TOWER_STEPS_PER_MM = 80.2649;
constexpr double EXTRUDER_STEPS_PER_MM = 95.0;
constexpr double MAX_Z_MM = 228.0;       // head height at the centre when homed
constexpr double MIN_SWITCH_MM = 240.0;  // carriage height of the MIN switches
// The carriage can travel this far past its MAX switch before it hits the top
// of the tower (and past the MIN switch before the bottom stop).
constexpr double SWITCH_OVERTRAVEL_ROOM_MM = 5.0;
// Steps the firmware's homing makes after the trigger: the step of the tick that
// sees the debounced switch, then 40 steps of overtravel.
constexpr int HOMING_STEPS_PAST_TRIGGER = 41;

enum class SwitchMode : uint8_t { WORKING, DEAD, STUCK };  // dead: never pressed

struct Options {
    double start_height[3] = {560.0, 552.5, 566.0};  // below the switches, not level
    double sample_interval_s = 1e-4;                 // toolpath rows at most this often
};

// After sim::reset() and before the firmware starts: hooks on the motor pins,
// carriages at their start heights, switch inputs driven, toolpath cleared.
void attach(const Options &options = Options());

void set_switch(unsigned endstop, SwitchMode mode);  // endstop: X_MIN .. Z_MAX (0..5)
bool switch_pressed(unsigned endstop);

// Heights of the top-of-tower stop and of the MAX switch trigger (mm).
double home_height_mm();  // where a homed carriage rests: MAX_Z + sqrt(rod^2 - r^2)
double max_trigger_mm();

int64_t motor_steps(unsigned motor);     // net steps since attach (0..5)
uint64_t ignored_steps(unsigned motor);  // edges while the driver was disabled
uint64_t blocked_steps(unsigned motor);  // edges lost against a tower's end stop
double carriage_mm(unsigned tower);      // current carriage height
int64_t carriage_steps(unsigned tower);  // the same in steps of the firmware's grid
double extruded_mm(unsigned extruder);   // filament fed by extruder motor 0..2

struct Point {
    double x, y, z;
};
// Effector position for three carriage heights; false when the rods cannot meet.
bool forward(const double carriage[3], Point *out);
Point effector();  // current effector position (NaN if the rods cannot meet)

// Faults the machine would suffer (the firmware is not told).
struct Faults {
    bool nozzle_below_bed = false;
    double lowest_z = 1e300;  // lowest sampled nozzle height
    bool hit_top[3] = {};     // carriage driven into the top of its tower
    bool hit_bottom[3] = {};
};
const Faults &faults();
// One line per fault seen, for a person reading the simulator's log; nothing
// when the machine came to no harm.
void report_faults(std::FILE *out);

// Driver timing as the six drivers see it on their pins (whether enabled or not):
// the shortest time a step line stayed high and stayed low between two pulses, and
// the shortest time from a change of a motor's direction line to the next rising
// edge of its step line, in microseconds (infinity until there is one).
struct PulseTiming {
    double min_high_us, min_low_us, min_dir_setup_us;
    uint64_t rises;
};
PulseTiming pulse_timing(unsigned motor);  // motor 0..5
// What the drivers as built need; report_faults names a motor whose pins fell short.
constexpr double DRIVER_MIN_PULSE_US = 1.9;      // high and low
constexpr double DRIVER_MIN_DIR_SETUP_US = 1.0;  // direction change to rising edge

// Optional observer of every counted step (tests); dir +1 up / feed, -1 down.
using StepObserver = void (*)(unsigned motor, int dir, void *ctx);
void set_step_observer(StepObserver observer, void *ctx);

// Records a toolpath row now (also done at the sampling rate while moving).
void sample_now();

// Lets the simulation run (board_wait in the calling context) until no motor has
// stepped for `quiet_s` seconds of virtual time, or `limit_s` have passed: the
// machine finishes the motion already queued. Returns whether it came to rest.
bool run_until_still(double quiet_s, double limit_s);

}  // namespace mechanics
