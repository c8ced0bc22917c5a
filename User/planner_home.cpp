// Homing engine and coordinate resets.
#include "planner_home.h"

#include <math.h>

#include <atomic>

#include "Command_delta.h"
#include "board.h"
#include "endstop.h"
#include "main.h"
#include "planner.h"
#include "planner_arith.h"
#include "setting.h"
#include "step_motor.h"
#include "step_motor_pulse.h"

volatile autohome_st Autohome;
volatile homing_fault_t Homing_fault;

// Step periods come from 100000 / (home_speed * steps_per_mm) homing ticks. A
// product above 100000 would give 0, for which "every period-th tick" means
// nothing: at least one tick. A product below 1 (home_speed 0) would give an
// unbounded or undefined period: at most the period of a product of 1.
constexpr float HOMING_PERIOD_NUMERATOR = 100000.0f;
constexpr int32_t HOMING_PERIOD_MIN = 1;
constexpr int32_t HOMING_PERIOD_MAX = 100000;

// Travel limits. A carriage's height always lies between 0 (rods horizontal, head on
// the bed) and max_position[Z] + diagonal rod, so a fast approach that has gone
// further than that plus a margin will never meet its switch. A slow approach
// starts one back-off distance from the trigger point; twice that is ample.
constexpr float HOMING_TRAVEL_MARGIN_MM = 20.0f;
constexpr int32_t HOMING_SLOW_TRAVEL_STEPS = 2 * 4 * HOMING_DISTANCE;

// The handler counts homing ticks in a signed 32-bit number. Homing at absurdly
// slow settings could outlast it (2^31 ticks are 67 hours): it ends before that
// with the first tower still homing named as not having reached its switch.
constexpr int32_t HOMING_COUNT_LIMIT = INT32_MAX - 1;

// Speed arguments of X_go_origin..Z_go_origin; nothing uses them.
constexpr uint16_t X_HOME_SPEED_ARG = 20, Y_HOME_SPEED_ARG = 200, Z_HOME_SPEED_ARG = 10;

static int32_t approach_steps[3];     // steps made in the current approach
static int32_t fast_travel_limit[3];  // steps a fast approach may make

// ------------------------------------------------------------ step pulses
// The steps the state machines make in a homing tick are made at the start of the
// next tick, as the step generator's are (step_motor_pulse.h): no wait for the
// pulse widths. A tower that makes a second step in the same tick (a phase change:
// the trigger step and the first step of the next phase) makes the first one there
// and then, a whole pulse with its waits.
static motor_set_t homing_steps;  // towers stepping at the end of this tick (bit i)

// ------------------------------------------------------------ start and end
static int32_t homing_period(unsigned axis) {
    const float p = HOMING_PERIOD_NUMERATOR /
                    (static_cast<float>(Setting.home_speed[axis]) * Setting.steps_per_mm[axis]);
    if (!(p >= HOMING_PERIOD_MIN)) return HOMING_PERIOD_MIN;  // also NaN
    if (p > HOMING_PERIOD_MAX) return HOMING_PERIOD_MAX;
    return static_cast<int32_t>(p);
}

static int32_t travel_limit(unsigned axis) {
    const float mm = Setting.max_position[Z_AXIS] + delta_diagonal_rod + HOMING_TRAVEL_MARGIN_MM;
    const float steps = ceilf(mm * Setting.steps_per_mm[axis]);
    constexpr float LIMIT_CEILING = 1.0e9f;
    if (!(steps >= 1.0f)) return 1;
    return steps > LIMIT_CEILING ? static_cast<int32_t>(LIMIT_CEILING)
                                 : static_cast<int32_t>(steps);
}

void Autohome_start() {
    timer_stop(Timer::TIM8);
    // The steps of the last ticks are made and their pulses ended here, so the
    // first homing step makes a rising edge; the homing ticks turn the falls on.
    step_pulses_stop();
    Step_directions_forget();  // the towers' direction pins are the homing engine's now
    homing_steps = 0;
    Homing_fault.fault = HomingFault::NONE;
    Homing_fault.tower = 0;
    for (unsigned i = 0; i < NUM_TOWERS; i++) {
        Autohome.period[i] = homing_period(i);
        Autohome.step[i] = HOME_START;
        approach_steps[i] = 0;
        fast_travel_limit[i] = travel_limit(i);
        std::atomic_signal_fence(std::memory_order_release);  // a pending tick may run now
        Autohome.flag[i] = 1;
    }
    Autohome.count = 0;
    Autohome.timer = HOMING_TIMER;
    timer_set_period(Timer::TIM8, Autohome.timer);
    timer_start(Timer::TIM8);
}

// Ends homing of every tower with the drivers off; the command side reports it.
static void homing_abort(uint8_t axis, HomingFault fault) {
    Homing_fault.tower = axis;
    Homing_fault.fault = fault;
    for (unsigned i = 0; i < NUM_TOWERS; i++) {
        Autohome.step[i] = HOME_DONE;
        Autohome.flag[i] = 0;
    }
    homing_steps = 0;  // the drivers are off: nothing to step
    Disable_all_Axis();
}

void Autohome_abort() {
    if (Autohome_busy()) homing_abort(0, HomingFault::HALTED);
}

// ------------------------------------------------------------ homing tick
void All_axis_go_origin() {
    step_pulses_start();
    step_pulses_end(Homing_tick_steps());
}

motor_set_t Homing_tick_steps() {
    timer_clear_update(Timer::TIM8);
    if (Autohome.count >= HOMING_COUNT_LIMIT) {
        uint8_t tower = 0;
        while (tower < NUM_TOWERS - 1 && Autohome.flag[tower] == 0) tower++;
        homing_abort(tower, HomingFault::NOT_REACHED);
        return 0;
    }
    for (unsigned i = 0; i < NUM_TOWERS; i++) pin_reset(Motor_Pins[i].enable);
    X_go_origin(0);
    Y_go_origin(0);
    Z_go_origin(0);
    previous_nominal_speed = 0;
    for (float &speed : previous_speed) speed = 0;
    const motor_set_t steps = homing_steps;
    homing_steps = 0;
    return steps;
}

void X_go_origin(float origin_coordinate) {
    Axis_go_origin(X_AXIS, Setting.motor_direction[X_AXIS], X_HOME_SPEED_ARG,
                   Setting.home_position[X_AXIS], origin_coordinate);
}
void Y_go_origin(float origin_coordinate) {
    Axis_go_origin(Y_AXIS, Setting.motor_direction[Y_AXIS], Y_HOME_SPEED_ARG,
                   Setting.home_position[Y_AXIS], origin_coordinate);
}
void Z_go_origin(float origin_coordinate) {
    Axis_go_origin(Z_AXIS, Setting.motor_direction[Z_AXIS], Z_HOME_SPEED_ARG,
                   Setting.home_position[Z_AXIS], origin_coordinate);
}

// A fixed-length phase: one step, and at its end the slow approach follows (with
// the period stretched), unless the switch is still pressed after moving off it.
static void fixed_step_away(uint8_t axis, uint8_t away) {
    axis_move(axis, away, 0, 1);
    Autohome.move_distance[axis] = Autohome.move_distance[axis] - 1;
    if (Autohome.move_distance[axis] != 0) return;
    if (endstop_triggered(axis)) {
        homing_abort(axis, HomingFault::STUCK);
        return;
    }
    Autohome.step[axis] = HOME_SLOW;
    Autohome.period[axis] = Autohome.period[axis] * HOMING_SLOW_FACTOR;
    approach_steps[axis] = 0;
}

// One approach step; false (and homing aborted) once the approach is too long.
static bool approach_step(uint8_t axis, uint8_t towards, int32_t limit) {
    if (approach_steps[axis] >= limit) {
        homing_abort(axis, HomingFault::NOT_REACHED);
        return false;
    }
    approach_steps[axis] = approach_steps[axis] + 1;
    axis_move(axis, towards, 0, 1);
    return true;
}

void Axis_go_origin(uint8_t axis, uint8_t dir, uint16_t, uint8_t home, float origin_coordinate) {
    if (axis >= NUM_TOWERS) return;
    const int32_t period = Autohome.period[axis];
    if (period > 1 && Autohome.count % period != 0) return;
    if (Autohome.flag[axis] == 0) return;

    uint8_t d = dir & 1u;
    if (home == 1) d ^= 1u;
    const uint8_t towards = static_cast<uint8_t>(1u - d);
    const uint8_t away = d;

    pin_reset(Motor_Pins[axis].enable);
    const int32_t distance = HOMING_DISTANCE;

    // Each state test runs at most once per call, in this order; a test that moves
    // to a later state lets that state make its first step in the same call.
    if (Autohome.step[axis] == HOME_START) {
        if (endstop_status[axis] == touch_end_signal[axis]) {
            Autohome.step[axis] = HOME_LEAVE;
            Autohome.move_distance[axis] = 4 * distance;
        } else {
            Autohome.step[axis] = HOME_FAST;
            approach_steps[axis] = 0;
        }
    }
    if (Autohome.step[axis] == HOME_LEAVE) fixed_step_away(axis, away);
    if (Autohome.step[axis] == HOME_FAST) {
        if (!approach_step(axis, towards, fast_travel_limit[axis])) return;
        if (endstop_triggered(axis)) {
            Autohome.step[axis] = HOME_BACK_OFF;
            Autohome.move_distance[axis] = 4 * distance;
        }
    }
    if (Autohome.step[axis] == HOME_BACK_OFF) fixed_step_away(axis, away);
    if (Autohome.step[axis] == HOME_SLOW) {
        if (!approach_step(axis, towards, HOMING_SLOW_TRAVEL_STEPS)) return;
        if (endstop_triggered(axis)) {
            Autohome.step[axis] = HOME_OVERTRAVEL;
            Autohome.move_distance[axis] = distance / 2;
        }
    }
    if (Autohome.step[axis] == HOME_OVERTRAVEL) {
        axis_move(axis, towards, 0, 1);
        Autohome.move_distance[axis] = Autohome.move_distance[axis] - 1;
        if (Autohome.move_distance[axis] == 0) {
            Autohome.step[axis] = HOME_DONE;
            Autohome.flag[axis] = 0;
            previous_speed[axis] = 0;
            const float c = home == 1 ? Setting.max_position[axis] : origin_coordinate;
            position[axis] = lround_i32(c * Setting.steps_per_mm[axis]);  // plan_init follows
        }
    }
}

// Direction code 1 drives the X and Y direction pins low and the Z pin high; code 0
// the opposite (the Z motor is wired inverted, as in the step generator's table).
// Each step rises at the start of the next homing tick (homing_steps); the direction
// pin is written before, only when it changes, and only once the steps raised at
// this tick's start have fallen.
void axis_move(uint8_t axis, uint8_t dir, uint16_t, uint16_t distance) {
    if (axis >= NUM_TOWERS) return;
    const motor_pins_t &pins = Motor_Pins[axis];
    const bool dir_high = (dir == 1) == (axis == Z_AXIS);
    const motor_set_t bit = 1u << axis;
    for (uint16_t i = 0; i < distance; i++) {
        if (homing_steps & bit) step_pulses_now(bit);  // its step of this tick, made now
        if (pin_read(pins.dir) != dir_high) {
            step_pulses_steps_low();
            pin_write(pins.dir, dir_high);
            step_pulses_direction_written();
        }
        homing_steps |= bit;
    }
}

// ------------------------------------------------------------ coordinate resets
void Single_axis_reset_coordinate(float restcoordinate, uint8_t axis) {
    plan_forget_carried();  // counted from the old position
    previous_nominal_speed = 0;
    if (axis >= NUM_AXIS) return;
    // A new height goes with the gradient step it gives, as a move's end height does.
    if (axis == Z_AXIS) {
        Gradient_publish_height(restcoordinate);
    } else {
        Current_Position[axis] = restcoordinate;
    }
    position[axis] = lround_i32(restcoordinate * Setting.steps_per_mm[axis]);
    previous_speed[axis] = 0;
    if (axis <= Z_AXIS) previous_vector_factor[axis] = 0;
}

void All_axis_reset_coordinate() {
    plan_forget_carried();  // counted from the old position
    for (unsigned i = 0; i < NUM_AXIS; i++) {
        if (i != Z_AXIS) Current_Position[i] = 0;
        position[i] = 0;
        previous_speed[i] = 0;
    }
    Gradient_publish_height(0.0f);
    for (float &factor : previous_vector_factor) factor = 0;
    previous_nominal_speed = 0;
}
