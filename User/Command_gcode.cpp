// G and T commands.
#include "Command_gcode.h"

#include <math.h>
#include <stddef.h>

#include <atomic>

#include "Command.h"
#include "Command_delta.h"
#include "board.h"
#include "halt.h"
#include "main.h"
#include "planner.h"
#include "planner_arith.h"
#include "planner_home.h"
#include "serial_print.h"
#include "setting.h"
#include "step_motor.h"

uint8_t serial_print_flag;
volatile uint8_t SD_print_flag;
uint8_t serial_SD_print_flag;

constexpr uint32_t MS_PER_SECOND = 1000;
// A preset gives the two other motors mixer.min each; above half, the dominant
// share would be negative (and wrap as an unsigned byte), so min counts as 50.
constexpr uint8_t PRESET_MIN_CEILING = 50;

// ------------------------------------------------------------ moves
static void g_linear_move() {
    Get_linear_coordinates();
    Prepare_linear_move();
}

static void g_arc_cw() {
    if (Halt_refuses("Move")) return;
    Get_arc_coordinates();
    Prepare_arc_move(1);
}

static void g_arc_ccw() {
    if (Halt_refuses("Move")) return;
    Get_arc_coordinates();
    Prepare_arc_move(0);
}

// Dwell: S (seconds) wins over P (milliseconds); the time runs once the queue is
// empty. Negative times dwell 0; the product is formed in 64 bits so a large S
// cannot wrap to a short dwell.
static void g_dwell() {
    int64_t ms = 0;
    if (Command_is('P')) ms = Command_value_long();
    if (Command_is('S')) ms = static_cast<int64_t>(Command_value_long()) * MS_PER_SECOND;
    if (ms < 0) ms = 0;
    if (ms > UINT32_MAX) ms = UINT32_MAX;
    Queue_wait();
    Step_Dwell(static_cast<uint32_t>(ms));
}

// ------------------------------------------------------------ modes
static void g_inches() { Setting.unit = 0; }

static void g_millimetres() {
    Setting.unit = 1;
    if (serial_print_flag == 0 && serial_connect_flag == 1 && SD_print_flag == 0 &&
        serial_SD_print_flag == 0) {
        serial_print_flag = 1;
        system_status = SYSTEM_STATUS_HOST_PRINT;
    }
}

static void g_absolute() {
    Setting.locate_mode = 1;
    serial_axis_move_cmd = 0;
}

static void g_relative() {
    Setting.locate_mode = 0;
    serial_axis_move_cmd = 1;
}

// ------------------------------------------------------------ homing
static void report_homing_fault() {
    const char tower = static_cast<char>(Coordinate_Axias[Homing_fault.tower]);
    if (Homing_fault.fault == HomingFault::STUCK)
        serial_printf("Error: Homing failed: %c tower endstop still triggered after backing off\n",
                      tower);
    else
        serial_printf("Error: Homing failed: %c tower endstop not reached\n", tower);
}

// A tower is moved away from its endstop by its adjustment, never into it.
static float adjusted_tower_height(unsigned tower) {
    const float adj = Setting.endstop_adj[tower];
    const uint8_t home = Setting.home_position[tower];
    if ((home == 0 && adj > 0) || (home == 1 && adj < 0)) return delta[tower] + adj;
    return delta[tower];
}

// The reason homing is refused, or null: checked before any tower moves, the home
// point and the endstop-adjusted carriage heights must be in reach and their step
// positions fit the planner's range (M2003 Z1e30 or M666 X-1e30 would not).
static const char *homing_refusal() {
    const float home[3] = {0, 0, Setting.max_position[Z_AXIS] - Setting.z_offset};
    if (!calculate_delta(home)) return "home position out of reach";
    int32_t steps;
    for (unsigned i = 0; i < NUM_TOWERS; i++) {
        if (!steps_of(delta[i], Setting.steps_per_mm[i], &steps) ||
            !steps_of(adjusted_tower_height(i), Setting.steps_per_mm[i], &steps))
            return "home position beyond the step range";
    }
    return nullptr;
}

// After a homing that did not end at every switch: X, Y and Z moves wait for a
// homing that succeeds, and the planner counts from the logical position again,
// so a move of the extruder alone turns only the extruder.
static void homing_lost_position() {
    Position_known_set(false);
    Plan_position_from_logical();
}

// Homes all towers; false (an "Error:" line sent) when a tower failed to home or
// homing was refused.
static bool Home_all_towers() {
    if (Halt_refuses("Homing")) return false;
    if (const char *reason = homing_refusal()) {
        serial_printf("Error: Homing refused: %s\n", reason);
        return false;
    }
    Queue_wait();
    Autohome_start();
    while (Autohome_busy()) board_wait();
    std::atomic_signal_fence(std::memory_order_acquire);  // what the homing tick left
    if (Homing_fault.fault != HomingFault::NONE || Printer_halted()) {
        // The drivers are off and the position is unknown: nothing is set or moved.
        if (!Halt_refuses("Homing")) report_homing_fault();
        homing_lost_position();
        return false;
    }

    Current_Position[E_AXIS] = 0;
    Destination[E_AXIS] = 0;
    Current_Position[X_AXIS] = 0;
    Current_Position[Y_AXIS] = 0;
    Gradient_publish_height(Setting.max_position[Z_AXIS] - Setting.z_offset);
    calculate_delta(Current_Position);
    plan_init();

    for (unsigned i = 0; i < NUM_TOWERS; i++) Destination[i] = adjusted_tower_height(i);
    const float feed = static_cast<float>(Setting.extrude_multiply / 100) * Current_Feedrate;
    Plan_buffer_line(Destination[X_AXIS], Destination[Y_AXIS], Destination[Z_AXIS],
                     Destination[E_AXIS], feed, Current_Active_Extruder);
    Queue_wait();

    for (unsigned i = 0; i < NUM_TOWERS; i++) Destination[i] = Current_Position[i];
    calculate_delta(Destination);
    plan_init();
    if (Halt_refuses("Homing")) return false;  // a trip during the adjustment move
    Position_known_set(true);
    return true;
}

static void g_home() {
    if (!Home_all_towers()) return;
    serial_printf("X:%.3f\nY:%.3f\nZ:%.3f\n", static_cast<double>(Current_Position[X_AXIS]),
                  static_cast<double>(Current_Position[Y_AXIS]),
                  static_cast<double>(Current_Position[Z_AXIS]));
}

// ------------------------------------------------------------ set position
// G92: the named axes take the values (a bare G92 sets all four to 0), all checked
// before any is taken; Destination and the planner's steps follow, and only X, Y
// and Z named together make the position known (docs/kinematics.md).
static void g_set_position() {
    Queue_wait();
    bool named[NUM_AXIS] = {};
    float target[NUM_AXIS];
    bool any = false;
    for (uint8_t axis = 0; axis < NUM_AXIS; axis++) {
        target[axis] = Current_Position[axis];
        named[axis] = Command_is(static_cast<char>(Coordinate_Axias[axis]));
        if (!named[axis]) continue;
        any = true;
        target[axis] = Command_value_float();
        if (!isfinite(target[axis])) {
            serial_printf("Error: G92 refused: %c value not a number\n",
                          static_cast<char>(Coordinate_Axias[axis]));
            return;
        }
    }
    const bool bare = !any;
    if (bare)
        for (uint8_t axis = 0; axis < NUM_AXIS; axis++) named[axis] = true, target[axis] = 0;

    const bool towers = named[X_AXIS] || named[Y_AXIS] || named[Z_AXIS];
    float before[NUM_AXIS];
    for (unsigned axis = 0; axis < NUM_AXIS; axis++) {
        before[axis] = Current_Position[axis];
        Current_Position[axis] = target[axis];
    }
    int32_t e_steps;
    const bool fits = steps_of(target[E_AXIS], Setting.steps_per_mm[E_AXIS], &e_steps) &&
                      (!towers || Plan_position_from_logical(true));
    if (!fits) {
        for (unsigned axis = 0; axis < NUM_AXIS; axis++) Current_Position[axis] = before[axis];
        serial_puts("Error: G92 refused: position out of reach or beyond the step range\n");
        return;
    }
    if (named[E_AXIS]) Single_axis_reset_coordinate(target[E_AXIS], E_AXIS);
    Current_Position[Z_AXIS] = before[Z_AXIS];
    Gradient_publish_height(target[Z_AXIS]);  // the height with its gradient step
    for (unsigned axis = 0; axis < NUM_AXIS; axis++) Destination[axis] = Current_Position[axis];
    if (!bare && named[X_AXIS] && named[Y_AXIS] && named[Z_AXIS]) Position_known_set(true);
}

// ------------------------------------------------------------ dispatch
struct gcode_entry_t {
    int32_t number;
    void (*run)();
};

static constexpr gcode_entry_t GCODE_TABLE[] = {
    {0, g_linear_move}, {1, g_linear_move}, {2, g_arc_cw},        {3, g_arc_ccw},
    {4, g_dwell},       {20, g_inches},     {21, g_millimetres},  {28, g_home},
    {90, g_absolute},   {91, g_relative},   {92, g_set_position},
};

void Gcode_command(int32_t n) {
    for (const gcode_entry_t &entry : GCODE_TABLE) {
        if (entry.number == n) {
            entry.run();
            return;
        }
    }
}

// Presets: the numbered motor takes 100 - 2 min, the two others min each. Any
// other number queues the current mix again.
void Tcode_command(int32_t n) {
    const uint8_t m = mixer.min > PRESET_MIN_CEILING ? PRESET_MIN_CEILING : mixer.min;
    if (n >= 0 && n < 3) {
        for (int32_t i = 0; i < 3; i++)
            mixer.rate_buf[i] = static_cast<uint8_t>(i == n ? 100 - 2 * m : m);
    }
    Prepare_mixer();
}
