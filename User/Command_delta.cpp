// Delta kinematics and move segmentation.
#include "Command_delta.h"

#include <math.h>

#include "Command.h"
#include "main.h"
#include "planner.h"
#include "serial_print.h"
#include "setting.h"

float delta_radius;
float delta_tower1_x, delta_tower1_y;
float delta_tower2_x, delta_tower2_y;
float delta_tower3_x, delta_tower3_y;
float delta_diagonal_rod;
float delta_diagonal_rod_2;
float delta_segments_per_second;
float delta[3];

float Previous_Feedrate;
float Arc_r;
float offset[3];
uint8_t Coordinate_Axias[4] = {'X', 'Y', 'Z', 'E'};
uint8_t serial_axis_move_cmd;
uint8_t Current_Active_Extruder;

// Towers at 210, 330 and 90 degrees on the circle of the delta radius.
constexpr double COS_30 = 0.8660254037844386;
constexpr double SIN_30 = 0.5;

// Below this length (mm) a move counts as having none.
constexpr float MIN_MOVE_MM = 1.0000001e-6f;

// The segment count is a signed 32-bit number; a move that would need more
// segments than that (an absurd E word) is refused rather than wrapped.
constexpr float SEGMENTS_CEILING = 2147483648.0f;  // 2^31

void Delta_Init() {
    Setting.delta_radius = ((Setting.delta_smooth_rod_offset - Setting.delta_effector_offset) -
                            Setting.delta_carriage_offset) +
                           Setting.delta_radius_error;
    delta_radius = Setting.delta_radius;
    delta_diagonal_rod = Setting.delta_diagonal_rod;
    recalc_delta_settings(delta_radius, delta_diagonal_rod);
    delta_segments_per_second = Setting.delta_segments_per_sec;
}

void recalc_delta_settings(float radius, float diagonal_rod) {
    const double r = radius;
    delta_tower1_x = static_cast<float>(-COS_30 * r);
    delta_tower1_y = static_cast<float>(-SIN_30 * r);
    delta_tower2_x = static_cast<float>(COS_30 * r);
    delta_tower2_y = static_cast<float>(-SIN_30 * r);
    delta_tower3_x = static_cast<float>(0.0 * r);
    delta_tower3_y = radius;
    delta_diagonal_rod_2 = diagonal_rod * diagonal_rod;
}

// Height of the carriage of the tower at (tx, ty) above the head at (x, y, z): the
// vertical extent of a rod whose horizontal projection spans tower to head.
static float carriage_height(float x, float y, float z, float tx, float ty, bool *reachable) {
    const float radicand = ((x - tx) * (tx - x) + delta_diagonal_rod_2) + (y - ty) * (ty - y);
    // A negative radicand (the head beyond the rod's reach) or a NaN would make the
    // height a NaN, which the planner would turn into an undefined step count.
    if (!(radicand >= 0.0f)) {
        *reachable = false;
        return 0.0f;
    }
    const float height = static_cast<float>(static_cast<double>(z) + sqrt(static_cast<double>(radicand)));
    if (!isfinite(height)) *reachable = false;
    return height;
}

bool calculate_delta(const float cartesian[3]) {
    const float x = cartesian[X_AXIS], y = cartesian[Y_AXIS], z = cartesian[Z_AXIS];
    bool reachable = true;
    const float h1 = carriage_height(x, y, z, delta_tower1_x, delta_tower1_y, &reachable);
    const float h2 = carriage_height(x, y, z, delta_tower2_x, delta_tower2_y, &reachable);
    const float h3 = carriage_height(x, y, z, delta_tower3_x, delta_tower3_y, &reachable);
    if (!reachable) return false;
    delta[X_AXIS] = h1;
    delta[Y_AXIS] = h2;
    delta[Z_AXIS] = h3;
    return true;
}

void Get_linear_coordinates() {
    for (unsigned i = 0; i < NUM_AXIS; i++) {
        if (Command_is(static_cast<char>(Coordinate_Axias[i]))) {
            const float value = Command_value_float();
            Destination[i] = serial_axis_move_cmd == 1 ? value + Destination[i] : value;
        } else {
            Destination[i] = Current_Position[i];
        }
    }
    if (Command_is('F')) {
        Current_Feedrate = static_cast<float>(Command_value_float() / 60.0);
    } else {
        Current_Feedrate = Previous_Feedrate;
    }
    Previous_Feedrate = Current_Feedrate;
}

void Get_arc_coordinates() {
    Get_linear_coordinates();
    Arc_r = Command_is('R') ? Command_value_float() : 0.0f;
    offset[0] = Command_is('I') ? Command_value_float() : 0.0f;
    offset[1] = Command_is('J') ? Command_value_float() : 0.0f;
}

// Drops the prepared target: the next relative move starts from where the
// machine is, and Prepare_linear_move keeps Current_Position.
static uint8_t refuse_move(const char *reason) {
    serial_printf("echo:Move ignored: %s\n", reason);
    for (unsigned i = 0; i < NUM_AXIS; i++) Destination[i] = Current_Position[i];
    return 0;
}

uint8_t prepare_move_delta() {
    float difference[NUM_AXIS];
    for (unsigned i = 0; i < NUM_AXIS; i++) difference[i] = Destination[i] - Current_Position[i];

    float cartesian_mm = static_cast<float>(sqrt(static_cast<double>(
        difference[X_AXIS] * difference[X_AXIS] + difference[Y_AXIS] * difference[Y_AXIS] +
        difference[Z_AXIS] * difference[Z_AXIS])));
    if (cartesian_mm < MIN_MOVE_MM) cartesian_mm = fabsf(difference[E_AXIS]);
    if (cartesian_mm < MIN_MOVE_MM) return 0;

    if (!isfinite(Destination[E_AXIS])) return refuse_move("bad E value");
    // Both ends within reach: each tower's reach is a disc around it, the
    // intersection of the three discs is convex, so every point of the straight
    // path between two reachable points is reachable too.
    if (!calculate_delta(Current_Position) || !calculate_delta(Destination))
        return refuse_move("target out of reach");

    if (Current_Feedrate < Setting.min_feedrate) Current_Feedrate = Setting.min_feedrate;
    // A feed rate of 0 (F0 with a minimum of 0) or a NaN gives no move time.
    if (!(Current_Feedrate > 0.0f)) return refuse_move("feed rate not positive");

    float seconds = (6000.0f * cartesian_mm) / (60.0f * Current_Feedrate);
    seconds = seconds / static_cast<float>(Setting.extrude_multiply);
    const float segments = delta_segments_per_second * seconds;
    // Also catches an infinite or NaN time (flow factor 0, segment rate not a number).
    if (!(segments < SEGMENTS_CEILING)) return refuse_move("too many segments");
    int32_t steps = static_cast<int32_t>(segments);
    if (steps < 1) steps = 1;

    const float feed_rate =
        static_cast<float>(Setting.extrude_multiply) * Current_Feedrate / 100.0f;
    for (int32_t s = 1; s <= steps; s++) {
        const float fraction = static_cast<float>(s) / static_cast<float>(steps);
        for (unsigned i = 0; i < NUM_AXIS; i++)
            Destination[i] = difference[i] * fraction + Current_Position[i];
        // A segment end that rounding puts a hair outside the reach keeps the
        // previous heights (the ends themselves were checked above).
        calculate_delta(Destination);
        Plan_buffer_line(delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS], Destination[E_AXIS],
                         feed_rate, Current_Active_Extruder);
    }
    return 1;
}

void Prepare_linear_move() {
    prepare_move_delta();
    for (unsigned i = 0; i < NUM_AXIS; i++) Current_Position[i] = Destination[i];
}

void Prepare_arc_move(uint8_t) {}
