// Homing engine of the step tick, and the coordinate resets behind G92.
//
// Autohome_start() hands the step tick to the homing engine: while any
// Autohome.flag is set the step-timer handler increments Autohome.count and runs a
// homing tick (All_axis_go_origin: Homing_tick_steps between the step pulses)
// instead of the step generator. Each tower runs its own state
// machine at its own pace (a step every Autohome.period[i] homing ticks): leave the
// switch if already on it, or approach fast and back off; approach slowly; travel a
// fixed distance past the trigger point; then clear its flag.
//
// A tower that does not reach its switch within its whole travel plus a margin, or
// whose switch stays triggered after backing off, ends homing for all towers: every
// flag is cleared, all drivers are disabled and Homing_fault names the tower and the
// fault, for the command side to report (the step tick never prints).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct autohome_st {
    uint8_t flag[3];           // 1 while the tower is homing
    uint8_t pause;             // pause_flag (main.h), beside the flags: see Step_timer_modes
    uint16_t timer;            // step-timer period register value used during homing
    int32_t count;             // homing ticks since homing started
    int32_t period[3];         // homing ticks between two steps of the tower
    int32_t step[3];           // state of the tower's state machine (HOME_* below)
    int32_t motor_steps[3];    // no operation uses it
    int32_t move_distance[3];  // steps left in the current fixed-length phase
};

extern volatile autohome_st Autohome;

// States of Autohome.step.
constexpr int32_t HOME_START = 0;
constexpr int32_t HOME_LEAVE = 1;     // started on the switch: move off it
constexpr int32_t HOME_FAST = 2;      // fast approach
constexpr int32_t HOME_BACK_OFF = 3;  // after the fast trigger
constexpr int32_t HOME_SLOW = 4;      // slow approach
constexpr int32_t HOME_OVERTRAVEL = 5;
constexpr int32_t HOME_DONE = 255;

constexpr uint16_t HOMING_TIMER = 899;      // a homing tick every 900 / 8 MHz = 112.5 us
constexpr uint8_t HOMING_DISTANCE = 80;     // steps; leave/back-off 4x, overtravel / 2
constexpr int32_t HOMING_SLOW_FACTOR = 12;  // slow phases step 12 times less often

enum class HomingFault : uint8_t { NONE, NOT_REACHED, STUCK, HALTED };
struct homing_fault_t {
    HomingFault fault;
    uint8_t tower;  // 0..2
};
extern volatile homing_fault_t Homing_fault;

// Starts homing of all three towers (the ring must be empty): stops the step
// timer, sets the periods, states and flags, programs the homing tick, restarts it.
void Autohome_start();
// Ends a homing under way (any context): every flag cleared, drivers off,
// Homing_fault HALTED. The printer halt calls it; nothing when no tower homes.
void Autohome_abort();
// Any flag still set. The three flags are the low three bytes of the record's first
// word: one load and one test (the step-timer handler asks at every tick).
static_assert(offsetof(autohome_st, flag) == 0 && alignof(autohome_st) >= 4 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "Autohome.flag[0..2] are bytes 0..2 of an aligned word");
static_assert(offsetof(autohome_st, pause) == 3, "the pause flag is byte 3 of that word");
// The flags and the pause flag as that word: 0 when the step-timer handler has
// neither homing nor a pause to heed, one load and one test for the usual tick.
__attribute__((always_inline)) inline uint32_t Step_timer_modes() {
    using word = uint32_t __attribute__((may_alias));
    return *reinterpret_cast<const volatile word *>(&Autohome);
}
__attribute__((always_inline)) inline bool Autohome_busy() {
    return (Step_timer_modes() & 0xFFFFFFu) != 0;
}

// One homing tick (step-timer interrupt): the steps of the last tick made, the
// towers' state machines run, their steps left for the next tick
// (step_motor_pulse.h). The step-timer handler runs the same three parts itself,
// Homing_tick_steps being the middle one: it returns the towers that step (bit i
// for tower i), their direction pins written.
void All_axis_go_origin();
uint32_t Homing_tick_steps();
void X_go_origin(float origin_coordinate);
void Y_go_origin(float origin_coordinate);
void Z_go_origin(float origin_coordinate);
void Axis_go_origin(uint8_t axis, uint8_t dir, uint16_t speed, uint8_t home,
                    float origin_coordinate);
void axis_move(uint8_t axis, uint8_t dir, uint16_t speed, uint16_t distance);

void Single_axis_reset_coordinate(float restcoordinate, uint8_t axis);
void All_axis_reset_coordinate();
