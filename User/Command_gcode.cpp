// G and T commands.
#include "Command_gcode.h"

#include <math.h>
#include <stddef.h>

#include "Command.h"
#include "Command_delta.h"
#include "board.h"
#include "main.h"
#include "planner.h"
#include "planner_home.h"
#include "serial_print.h"
#include "setting.h"
#include "step_motor.h"

uint8_t serial_print_flag;
uint8_t SD_print_flag;
uint8_t serial_SD_print_flag;

constexpr uint32_t MS_PER_SECOND = 1000;
// A preset gives the two other motors mixer.min each; above half, the dominant
// share would be negative (and wrap as an unsigned byte), so min counts as 50.
constexpr uint8_t PRESET_MIN_CEILING = 50;
// G92 sets the planner's step position from the value; beyond this many steps it
// would not fit the signed 32-bit counter.
constexpr double STEP_POSITION_CEILING = 2147483647.0;

// ------------------------------------------------------------ moves
static void g_linear_move() {
    Get_linear_coordinates();
    Prepare_linear_move();
}

static void g_arc_cw() {
    Get_arc_coordinates();
    Prepare_arc_move(1);
}

static void g_arc_ccw() {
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

// Homes all towers; false (an "Error:" line sent) when a tower failed to home.
static bool Home_all_towers() {
    Queue_wait();
    Autohome_start();
    while (Autohome_busy()) board_wait();
    if (Homing_fault.fault != HomingFault::NONE) {
        // The drivers are off and the position is unknown: nothing is set or moved.
        report_homing_fault();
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
    return true;
}

static void g_home() {
    if (!Home_all_towers()) return;
    serial_printf("X:%.3f\nY:%.3f\nZ:%.3f\n", static_cast<double>(Current_Position[X_AXIS]),
                  static_cast<double>(Current_Position[Y_AXIS]),
                  static_cast<double>(Current_Position[Z_AXIS]));
}

// ------------------------------------------------------------ set position
// The named axes take the values (a bare G92 zeroes all four). Destination follows,
// so that a relative move after G92 starts from the new position instead of adding
// to the target of the move before it.
static void g_set_position() {
    Queue_wait();
    bool named = false;
    for (uint8_t axis = 0; axis < NUM_AXIS; axis++) {
        if (!Command_is(static_cast<char>(Coordinate_Axias[axis]))) continue;
        named = true;
        const float value = Command_value_float();
        if (!(fabs(static_cast<double>(value) * Setting.steps_per_mm[axis]) <
              STEP_POSITION_CEILING)) {
            serial_printf("echo:G92 %c value ignored\n", static_cast<char>(Coordinate_Axias[axis]));
            continue;
        }
        Single_axis_reset_coordinate(value, axis);
        Destination[axis] = Current_Position[axis];
    }
    if (named) return;
    All_axis_reset_coordinate();
    for (unsigned axis = 0; axis < NUM_AXIS; axis++) Destination[axis] = Current_Position[axis];
}

// ------------------------------------------------------------ dispatch
struct gcode_entry_t {
    int32_t number;
    void (*run)();
};

static constexpr gcode_entry_t GCODE_TABLE[] = {
    {0, g_linear_move}, {1, g_linear_move}, {2, g_arc_cw},      {3, g_arc_ccw},
    {4, g_dwell},       {20, g_inches},     {21, g_millimetres}, {28, g_home},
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
