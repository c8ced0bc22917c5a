// Delta kinematics and move segmentation.
#include "Command_delta.h"

#include <math.h>

#include "Command.h"
#include "halt.h"
#include "main.h"
#include "planner.h"
#include "planner_arith.h"
#include "serial_print.h"
#include "setting.h"
#include "step_motor.h"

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
uint8_t relative_extrusion;
uint8_t Current_Active_Extruder;

// Towers at 210, 330 and 90 degrees on the circle of the delta radius.
constexpr double COS_30 = 0.8660254037844386;
constexpr double SIN_30 = 0.5;

// Below this length (mm) a move counts as having none.
constexpr float MIN_MOVE_MM = 1.0000001e-6f;

// The segment count is a signed 32-bit number; a move that would need more
// segments than that (an absurd E word) is refused rather than wrapped.
constexpr float SEGMENTS_CEILING = 2147483648.0f;  // 2^31

// Written by the command side (G28, G92, M665); read there and by the menu in the
// system tick: one byte.
static volatile bool position_known;
// The feed rate a move without F used before the command being prepared; a refused
// move leaves it in force.
static float feedrate_before_command;

bool Position_known() { return position_known; }
void Position_known_set(bool known) { position_known = known; }

bool Plan_position_from_logical(bool towers_only) {
    const float saved[3] = {delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS]};
    if (calculate_delta(Current_Position) &&
        plan_set_position(delta, towers_only ? nullptr : &Current_Position[E_AXIS]))
        return true;
    for (unsigned i = 0; i < 3; i++) delta[i] = saved[i];
    return false;
}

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

// The plain double-precision carriage height, for the cases the fast form leaves.
static float double_height(float z, float radicand) {
    return static_cast<float>(static_cast<double>(z) + sqrt(static_cast<double>(radicand)));
}

// float(double(z) + sqrt(double(radicand))) without the double square root: the
// float root refined by one exact integer step, rounded directly where that is
// certain, double_height elsewhere (proof and tests: docs/arithmetic.md).
float delta_carriage_height(float z, float radicand) {
    const uint32_t rb = float_bits(radicand), zb = float_bits(z);
    const int er = static_cast<int>(rb >> 23);  // sign bit clear: biased exponent
    const int ez = static_cast<int>((zb >> 23) & 0xFFu);
    if (er == 0 || er >= 0xFF || ez == 0xFF) return double_height(z, radicand);

    // radicand = R * 2^(2k): R is the mantissa shifted by 23 or 24 bits, whichever
    // makes the remaining exponent even.
    constexpr int MANTISSA_SHIFT = 150;  // value = mantissa * 2^(biased exponent - 150)
    const int q = er - MANTISSA_SHIFT;
    const int u = (q & 1) ? 23 : 24;
    const int k = (q - u) / 2;
    const uint64_t R = static_cast<uint64_t>((rb & 0x7FFFFFu) | 0x800000u) << u;

    const uint32_t sb = float_bits(root_of_float(radicand));         // sqrtf, in integers
    const int sh = static_cast<int>(sb >> 23) - MANTISSA_SHIFT - k;  // 0, or 1 at S = 2^24
    if (sh < 0 || sh > 1) return double_height(z, radicand);
    const uint32_t S = ((sb & 0x7FFFFFu) | 0x800000u) << sh;
    const int64_t E = static_cast<int64_t>(R - static_cast<uint64_t>(S) * S);

    // |E| / 2S to 21 fraction bits, 7 bits per 32-bit division.
    constexpr int FRACTION_BITS = 21;
    const uint32_t divisor = 2u * S;
    uint32_t remainder = static_cast<uint32_t>(E < 0 ? -E : E);
    uint32_t correction = 0;
    for (int step = 0; step < 3; step++) {
        const uint32_t t = remainder << 7;
        const uint32_t digit = t / divisor;
        remainder = t - digit * divisor;
        correction = (correction << 7) | digit;
    }
    int64_t V = (static_cast<int64_t>(S) << FRACTION_BITS) +
                (E < 0 ? -static_cast<int64_t>(correction) : static_cast<int64_t>(correction));

    // z in the same units (a subnormal z has exponent field 0 and no hidden bit).
    const uint32_t mz = ez ? ((zb & 0x7FFFFFu) | 0x800000u) : (zb & 0x7FFFFFu);
    const int d = (ez ? ez : 1) - MANTISSA_SHIFT - k + FRACTION_BITS;
    if (d > 38) return double_height(z, radicand);
    const int64_t Z = d >= 0 ? static_cast<int64_t>(mz) << d : d > -32 ? mz >> -d : 0;
    V += (zb >> 31) ? -Z : Z;

    constexpr int64_t ROOT_SCALE = int64_t{1} << (23 + FRACTION_BITS - 1);
    if (V < ROOT_SCALE) return double_height(z, radicand);
    int p = 63 - __builtin_clzll(static_cast<uint64_t>(V));  // leading bit
    const int drop = p - 23;                                 // bits below the float's 24
    const int64_t unit = int64_t{1} << drop;
    const int64_t rest = V & (unit - 1);
    const int64_t from_midpoint = rest - (unit >> 1);
    const int64_t margin = 4 + (unit >> 20);
    if (from_midpoint <= margin && from_midpoint >= -margin) return double_height(z, radicand);
    uint32_t mantissa = static_cast<uint32_t>(V >> drop) + (from_midpoint > 0 ? 1u : 0u);
    if (mantissa == (1u << 24)) {
        mantissa >>= 1;
        p++;
    }
    const int biased = p + k - FRACTION_BITS + MANTISSA_SHIFT - 23;
    if (biased <= 0 || biased >= 0xFF) return double_height(z, radicand);
    return float_from_bits((static_cast<uint32_t>(biased) << 23) | (mantissa & 0x7FFFFFu));
}

// Height of the carriage of the tower at (tx, ty) above the head at (x, y, z): the
// vertical extent of a rod whose horizontal projection spans tower to head.
static float carriage_height(float x, float y, float z, float tx, float ty, bool *reachable) {
    // The float of ((x - tx) * (tx - x) + rod^2) + (y - ty) * (ty - y), with two
    // subtractions fewer (docs/arithmetic.md).
    const float dx = x - tx, dy = y - ty;
    const float radicand = (delta_diagonal_rod_2 - dx * dx) - dy * dy;
    // A negative radicand (the head beyond the rod's reach) or a NaN would make the
    // height a NaN, which the planner would turn into an undefined step count.
    if (!(radicand >= 0.0f)) {
        *reachable = false;
        return 0.0f;
    }
    const float height = delta_carriage_height(z, radicand);  // z + root, root and sum in double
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

// Relative E words add up over a whole print; the sum keeps what the float
// addition lost and gives it back in the next one (docs/kinematics.md).
static float relative_e_sum;   // the E this loss belongs to
static float relative_e_loss;  // what the float sum has lost so far

static float add_relative_e(float base, float value) {
    if (base != relative_e_sum) relative_e_loss = 0;  // E was set otherwise (G92, G28)
    const float corrected = value - relative_e_loss;
    const float sum = base + corrected;
    relative_e_loss = (sum - base) - corrected;
    relative_e_sum = sum;
    return sum;
}

void Get_linear_coordinates() {
    for (unsigned i = 0; i < NUM_AXIS; i++) {
        if (Command_is(static_cast<char>(Coordinate_Axias[i]))) {
            const float value = Command_value_float();
            if (i == E_AXIS && (serial_axis_move_cmd == 1 || relative_extrusion == 1))
                Destination[i] = add_relative_e(Destination[i], value);
            else
                Destination[i] = serial_axis_move_cmd == 1 ? value + Destination[i] : value;
        } else {
            Destination[i] = Current_Position[i];
        }
    }
    feedrate_before_command = Previous_Feedrate;
    if (Command_is('F')) {
        Current_Feedrate = static_cast<float>(Command_value_float() / 60.0);
    } else {
        Current_Feedrate = Previous_Feedrate;
    }
    Previous_Feedrate = Current_Feedrate;
}

static bool last_move_refused;  // Prepare_last_move_refused()

bool Prepare_last_move_refused() { return last_move_refused; }

// Drops the prepared target and the feed rate of the line: the next relative move
// starts from where the machine is, a move without F keeps the earlier feed, and
// Prepare_linear_move keeps Current_Position.
static uint8_t refuse_move(const char *reason) {
    last_move_refused = true;
    if (reason != nullptr) serial_printf("Error: Move refused: %s\n", reason);
    for (unsigned i = 0; i < NUM_AXIS; i++) Destination[i] = Current_Position[i];
    Current_Feedrate = Previous_Feedrate = feedrate_before_command;
    return 0;
}

// `feed` times the segment's carriage chord (between the heights, not the rounded
// steps) over its Cartesian length, so the block lasts as long as the nozzle takes
// for the segment at `feed` (docs/kinematics.md).
float segment_feed(float feed, const float from[NUM_TOWERS], const float to[NUM_TOWERS],
                   float segment_mm) {
    float sum = 0.0f;
    for (unsigned i = 0; i < NUM_TOWERS; i++) sum += (to[i] - from[i]) * (to[i] - from[i]);
    const float carriage_mm = root_of_float(sum);
    // Carriages at rest (the segment is too short to move them in float): the
    // feed stays.
    if (!(carriage_mm > 0.0f) || !(segment_mm > 0.0f)) return feed;
    return feed * (carriage_mm / segment_mm);
}

// Whether every step position of the straight move from `from` to `to`, and the
// extruder's steps of the whole move, fit the planner's range, with a margin for
// rounding (the bounds: docs/kinematics.md).
static bool move_within_step_range(const float from[NUM_AXIS], const float to[NUM_AXIS]) {
    constexpr double ROUNDING_MARGIN = 1.000001;
    const float *spm = Setting.steps_per_mm;
    const double z_most = fmax(fabs(from[Z_AXIS]), fabs(to[Z_AXIS])) + fabs(delta_diagonal_rod);
    for (unsigned i = X_AXIS; i <= Z_AXIS; i++)
        if (!(z_most * fabs(spm[i]) * ROUNDING_MARGIN < POSITION_STEPS_MOST)) return false;
    const double e_most = fmax(fabs(from[E_AXIS]), fabs(to[E_AXIS]));
    if (!(e_most * fabs(spm[E_AXIS]) * ROUNDING_MARGIN < POSITION_STEPS_MOST)) return false;
    const double e_steps = fabs(static_cast<double>(to[E_AXIS]) - from[E_AXIS]) *
                           fabs(spm[E_AXIS]) * Setting.extrude_multiply / 100.0;
    return e_steps * ROUNDING_MARGIN + 1.0 < STEP_EVENTS_MOST;
}

// ------------------------------------------------------------ tops of the towers
// A carriage that homes upwards is never driven above its switch; a move that keeps
// a height already above it may go on but not rise (docs/kinematics.md).

// The believed carriage height of tower `tower` at its top switch, or infinity.
static float tower_top(unsigned tower, float tx, float ty) {
    if (Setting.home_position[tower] != 1) return INFINITY;
    bool reachable = true;
    const float home_z = Setting.max_position[Z_AXIS] - Setting.z_offset;
    const float home = carriage_height(0.0f, 0.0f, home_z, tx, ty, &reachable);
    if (!reachable) return INFINITY;  // homing is refused there; nothing to hold to
    const float adj = Setting.endstop_adj[tower];
    return adj < 0.0f ? home - adj : home;
}

// The highest carriage height of the tower at (tx, ty) along the straight move
// from a to b, given the ends' heights ha and hb: an end's, or that of the one
// point where the concave height stops rising, found by halving on its slope.
static float highest_on_move(const float a[3], const float b[3], float tx, float ty, float ha,
                             float hb) {
    const float wx = a[X_AXIS] - tx, wy = a[Y_AXIS] - ty;
    const float vx = b[X_AXIS] - a[X_AXIS], vy = b[Y_AXIS] - a[Y_AXIS];
    const float dz = b[Z_AXIS] - a[Z_AXIS];
    // Slope of the height at fraction t: dz - ((w + v t) . v) / root(rod^2 - |w + v t|^2).
    auto slope = [&](float t) {
        const float px = wx + vx * t, py = wy + vy * t;
        const float root = sqrtf(delta_diagonal_rod_2 - px * px - py * py);
        return dz - (px * vx + py * vy) / root;
    };
    if (!(slope(0.0f) > 0.0f) || !(slope(1.0f) < 0.0f)) return ha > hb ? ha : hb;
    float lo = 0.0f, hi = 1.0f;
    constexpr int HALVINGS = 24;  // a float's precision of the fraction
    for (int k = 0; k < HALVINGS; k++) {
        const float mid = 0.5f * (lo + hi);
        if (slope(mid) > 0.0f)
            lo = mid;
        else
            hi = mid;
    }
    const float t = 0.5f * (lo + hi);
    bool reachable = true;
    const float top = carriage_height(a[X_AXIS] + vx * t, a[Y_AXIS] + vy * t, a[Z_AXIS] + dz * t,
                                      tx, ty, &reachable);
    const float end = ha > hb ? ha : hb;
    return reachable && top > end ? top : end;
}

// Heights the rounding of the kinematics may put above a top that a move reaches
// exactly (a move to the home point itself).
constexpr float TOP_TOLERANCE_MM = 0.001f;

bool Move_below_tower_tops(const float from[3], const float to[3]) {
    const float tx[NUM_TOWERS] = {delta_tower1_x, delta_tower2_x, delta_tower3_x};
    const float ty[NUM_TOWERS] = {delta_tower1_y, delta_tower2_y, delta_tower3_y};
    // No carriage is ever more than a rod length above the head.
    const float highest_head = from[Z_AXIS] > to[Z_AXIS] ? from[Z_AXIS] : to[Z_AXIS];
    for (unsigned i = 0; i < NUM_TOWERS; i++) {
        const float top = tower_top(i, tx[i], ty[i]);
        if (highest_head + delta_diagonal_rod <= top) continue;
        bool reachable = true;
        const float ha =
            carriage_height(from[X_AXIS], from[Y_AXIS], from[Z_AXIS], tx[i], ty[i], &reachable);
        const float hb =
            carriage_height(to[X_AXIS], to[Y_AXIS], to[Z_AXIS], tx[i], ty[i], &reachable);
        if (!reachable) return false;
        const float allowed = (ha > top ? ha : top) + TOP_TOLERANCE_MM;
        if (highest_on_move(from, to, tx[i], ty[i], ha, hb) > allowed) return false;
    }
    return true;
}

// The checks before anything is queued; the reason for a refusal, or null.
static const char *move_refusal(const float difference[NUM_AXIS]) {
    const bool towers_move =
        difference[X_AXIS] != 0.0f || difference[Y_AXIS] != 0.0f || difference[Z_AXIS] != 0.0f;
    if (towers_move && !position_known) return "position unknown, home first (G28)";
    if (!isfinite(Destination[E_AXIS])) return "bad E value";
    // Both ends within reach: each tower's reach is a disc around it, the
    // intersection of the three discs is convex, so every point of the straight
    // path between two reachable points is reachable too.
    if (!calculate_delta(Current_Position) || !calculate_delta(Destination))
        return "target out of reach";
    if (!move_within_step_range(Current_Position, Destination)) return "beyond the step range";
    if (towers_move && !Move_below_tower_tops(Current_Position, Destination))
        return "above the top of the towers";
    return nullptr;
}

uint8_t prepare_move_delta(bool more_follow) {
    last_move_refused = false;
    float difference[NUM_AXIS];
    for (unsigned i = 0; i < NUM_AXIS; i++) difference[i] = Destination[i] - Current_Position[i];

    float cartesian_mm = static_cast<float>(sqrt(static_cast<double>(
        difference[X_AXIS] * difference[X_AXIS] + difference[Y_AXIS] * difference[Y_AXIS] +
        difference[Z_AXIS] * difference[Z_AXIS])));
    const bool extruder_only = cartesian_mm < MIN_MOVE_MM;
    if (extruder_only) cartesian_mm = fabsf(difference[E_AXIS]);
    if (cartesian_mm < MIN_MOVE_MM) return 0;

    if (Halt_refuses("Move")) return refuse_move(nullptr);
    if (const char *reason = move_refusal(difference)) return refuse_move(reason);
    // The checks leave `delta` at the target: the segments start from here.
    calculate_delta(Current_Position);
    float from[NUM_TOWERS] = {delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS]};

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
    // The towers stay where they are: one block. Cut into segments, the planner
    // would join each to the next at the extruder's jerk (no tower direction to
    // continue), and the move would run at about half its feed.
    if (extruder_only) steps = 1;

    const float feed_rate =
        static_cast<float>(Setting.extrude_multiply) * Current_Feedrate / 100.0f;
    const float segment_mm = cartesian_mm / static_cast<float>(steps);
    for (int32_t s = 1; s <= steps; s++) {
        const float fraction = static_cast<float>(s) / static_cast<float>(steps);
        for (unsigned i = 0; i < NUM_AXIS; i++)
            Destination[i] = difference[i] * fraction + Current_Position[i];
        // A segment end that rounding puts a hair outside the reach keeps the
        // previous heights (the ends themselves were checked above).
        calculate_delta(Destination);
        const float feed =
            extruder_only ? feed_rate : segment_feed(feed_rate, from, delta, segment_mm);
        Plan_buffer_line(delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS], Destination[E_AXIS], feed,
                         Current_Active_Extruder, more_follow || s < steps);
        for (unsigned i = 0; i < NUM_TOWERS; i++) from[i] = delta[i];
        // Not queued for being too long to step (the range check above leaves no
        // such segment), or a trip halted the printer while the move was being
        // queued: the move ends at the last segment queued, which is where the
        // planner's position is.
        const bool not_queued = Plan_last_move_too_long();
        if (not_queued || Printer_halted()) {
            const float reached =
                static_cast<float>(not_queued ? s - 1 : s) / static_cast<float>(steps);
            for (unsigned i = 0; i < NUM_AXIS; i++)
                Destination[i] = difference[i] * reached + Current_Position[i];
            if (not_queued) serial_puts("Error: Move stopped: segment beyond the step range\n");
            last_move_refused = true;  // an arc stops here too
            break;
        }
    }
    return 1;
}

void Prepare_linear_move(bool more_follow) {
    prepare_move_delta(more_follow);
    // The gradient follows Current_Position[Z]: its mix at the new height is worked
    // out here rather than in the step tick.
    for (unsigned i = 0; i < NUM_AXIS; i++)
        if (i != Z_AXIS) Current_Position[i] = Destination[i];
    Gradient_publish_height(Destination[Z_AXIS]);
}
