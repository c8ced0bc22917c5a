// Arcs (G2 clockwise, G3 counter-clockwise) in the XY plane: worked out once in
// double precision, then cut into chords that are queued one by one as linear
// moves, so that each is segmented for the towers like any G1.
#include <math.h>
#include <string.h>

#include "Command.h"
#include "Command_delta.h"
#include "main.h"
#include "serial_print.h"
#include "setting.h"

// R form: a half chord longer than |R| by up to this much (words rounded by the
// slicer) is a half circle.
constexpr double ARC_RADIUS_SLACK_MM = 0.002;
// I, J form: the end may lie this far off the circle through the start (rounded
// words); the radius then changes evenly along the arc to meet it.
constexpr double ARC_END_OFF_CIRCLE_MM = 0.05;
// A radius or a chord shorter than this counts as none.
constexpr double ARC_NO_LENGTH_MM = 1e-4;
// More chords than this make an arc longer than 6 m, beyond the reach of any
// point of it: refused before a point is worked out.
constexpr double ARC_CHORDS_MOST = 65536;
constexpr double TWO_PI = 6.283185307179586;

static bool arc_radius_form;  // the last arc command had an R word

void Get_arc_coordinates() {
    Get_linear_coordinates();
    arc_radius_form = Command_is('R');
    Arc_r = arc_radius_form ? Command_value_float() : 0.0f;
    offset[0] = Command_is('I') ? Command_value_float() : 0.0f;
    offset[1] = Command_is('J') ? Command_value_float() : 0.0f;
}

struct arc_t {
    float start[NUM_AXIS], end[NUM_AXIS];
    float centre_x, centre_y;
    float angle0, sweep;     // radians; a clockwise sweep is negative
    float radius0, radius1;  // at the start and at the end
    uint32_t chords;
    float vertex_scale;  // radius factor of the chord ends between start and end
};

// End of chord k of the arc (k = chords: the end itself, as commanded).
static void arc_point(const arc_t &a, uint32_t k, float p[NUM_AXIS]) {
    if (k >= a.chords) {
        memcpy(p, a.end, sizeof a.end);
        return;
    }
    const float f = static_cast<float>(k) / static_cast<float>(a.chords);
    const float angle = a.angle0 + a.sweep * f;
    const float radius = (a.radius0 + (a.radius1 - a.radius0) * f) * a.vertex_scale;
    p[X_AXIS] = a.centre_x + radius * cosf(angle);
    p[Y_AXIS] = a.centre_y + radius * sinf(angle);
    for (unsigned i = Z_AXIS; i <= E_AXIS; i++) p[i] = a.start[i] + (a.end[i] - a.start[i]) * f;
}

// Centre, radii and sweep of the R form: the centre lies on the perpendicular
// bisector of the chord, on the side that makes the arc the shorter one (R > 0)
// or the longer one (R < 0) in the arc's direction.
static const char *radius_form(arc_t &a, bool clockwise) {
    const double x0 = a.start[X_AXIS], y0 = a.start[Y_AXIS];
    const double dx = a.end[X_AXIS] - x0, dy = a.end[Y_AXIS] - y0;
    const double chord = sqrt(dx * dx + dy * dy);
    if (chord < ARC_NO_LENGTH_MM) return "no length (R with the start as the end)";
    const double r = fabs(static_cast<double>(Arc_r)), half = chord / 2;
    if (r < half - ARC_RADIUS_SLACK_MM) return "radius too small for the distance";
    const double rise = r > half ? sqrt(r * r - half * half) : 0.0;
    const bool longer = Arc_r < 0;
    // Seen along the chord, a counter-clockwise arc shorter than a half circle
    // has its centre on the left.
    const double side = (clockwise != longer) ? -1.0 : 1.0;
    const double cx = x0 + dx / 2 - side * rise * dy / chord;
    const double cy = y0 + dy / 2 + side * rise * dx / chord;
    const double half_angle = 2 * asin(half < r ? half / r : 1.0);
    const double sweep = longer ? TWO_PI - half_angle : half_angle;
    a.centre_x = static_cast<float>(cx);
    a.centre_y = static_cast<float>(cy);
    a.radius0 = a.radius1 = static_cast<float>(r > half ? r : half);
    a.angle0 = static_cast<float>(atan2(y0 - cy, x0 - cx));
    a.sweep = static_cast<float>(clockwise ? -sweep : sweep);
    return nullptr;
}

// The I, J form: the centre at I, J from the start; an end equal to the start
// makes a full circle.
static const char *centre_form(arc_t &a, bool clockwise) {
    const double cx = static_cast<double>(a.start[X_AXIS]) + offset[0];
    const double cy = static_cast<double>(a.start[Y_AXIS]) + offset[1];
    const double r0 = sqrt(static_cast<double>(offset[0]) * offset[0] +
                           static_cast<double>(offset[1]) * offset[1]);
    if (r0 < ARC_NO_LENGTH_MM) return "no length (zero radius)";
    const double ex = a.end[X_AXIS] - cx, ey = a.end[Y_AXIS] - cy;
    const double r1 = sqrt(ex * ex + ey * ey);
    if (fabs(r1 - r0) > ARC_END_OFF_CIRCLE_MM) return "end not on the arc's circle";
    const double angle0 = atan2(-static_cast<double>(offset[1]), -static_cast<double>(offset[0]));
    double sweep = atan2(ey, ex) - angle0;
    if (clockwise && sweep >= 0) sweep -= TWO_PI;
    if (!clockwise && sweep <= 0) sweep += TWO_PI;
    a.centre_x = static_cast<float>(cx);
    a.centre_y = static_cast<float>(cy);
    a.radius0 = static_cast<float>(r0);
    a.radius1 = static_cast<float>(r1);
    a.angle0 = static_cast<float>(angle0);
    a.sweep = static_cast<float>(sweep);
    return nullptr;
}

// Length of each of n chords of the arc (the shorter radius; Z rising evenly).
static double chord_length(const arc_t &a, double n) {
    const double r = a.radius0 < a.radius1 ? a.radius0 : a.radius1;
    const double across = 2 * r * sin(fabs(static_cast<double>(a.sweep)) / (2 * n));
    const double rise = (static_cast<double>(a.end[Z_AXIS]) - a.start[Z_AXIS]) / n;
    return sqrt(across * across + rise * rise);
}

// As many chords as the tolerance needs, but none shorter than the shortest
// segment (the arc as one chord when it is shorter than that).
static const char *count_chords(arc_t &a) {
    const double r = a.radius0 > a.radius1 ? a.radius0 : a.radius1;
    const double sweep = fabs(static_cast<double>(a.sweep));
    // A chord of angle t lies r (1 - cos(t / 2)) from the circle at its middle.
    const double chord_angle =
        r > ARC_CHORD_TOLERANCE_MM ? 2 * acos(1 - ARC_CHORD_TOLERANCE_MM / r) : TWO_PI / 2;
    const double rise = static_cast<double>(a.end[Z_AXIS]) - a.start[Z_AXIS];
    const double along = sweep * (a.radius0 + a.radius1) / 2;
    double chords = ceil(sweep / chord_angle);
    // The arc is longer than its chords together, so the count from its length
    // is an upper bound; it comes down to the first count whose chords are long
    // enough (one or two steps).
    double longest = floor(sqrt(along * along + rise * rise) / ARC_SEGMENT_MIN_MM);
    if (!(chords <= ARC_CHORDS_MOST) && !(longest <= ARC_CHORDS_MOST)) return "too long";
    if (chords > longest) {
        while (longest > 1 && chord_length(a, longest) < ARC_SEGMENT_MIN_MM) longest--;
        chords = longest;
    }
    if (!(chords <= ARC_CHORDS_MOST)) return "too long";
    a.chords = chords < 1 ? 1u : static_cast<uint32_t>(chords);
    // Chord ends between start and end lie outside the circle by as much as the
    // chords' middles lie inside it: half the deviation of chords through points
    // on the circle, each way. The vertex radius r v with v = 2 / (1 + cos(t / 2))
    // puts both at r (1 - cos(t / 2)) / (1 + cos(t / 2)).
    const double half_angle = sweep / a.chords / 2;
    a.vertex_scale = half_angle < TWO_PI / 4 ? static_cast<float>(2 / (1 + cos(half_angle))) : 1.0f;
    return nullptr;
}

// Every chord end within reach (the chords between reachable ends are, as for
// any straight move), every chord below the towers' tops, and a feed rate.
static const char *check_path(const arc_t &a) {
    if (!calculate_delta(a.start)) return "out of reach";
    float previous[NUM_AXIS];
    memcpy(previous, a.start, sizeof previous);
    for (uint32_t k = 1; k <= a.chords; k++) {
        float p[NUM_AXIS];
        arc_point(a, k, p);
        if (!calculate_delta(p)) return "out of reach";
        if (!Move_below_tower_tops(previous, p)) return "above the top of the towers";
        memcpy(previous, p, sizeof previous);
    }
    if (Current_Feedrate < Setting.min_feedrate) Current_Feedrate = Setting.min_feedrate;
    if (!(Current_Feedrate > 0.0f)) return "feed rate not positive";
    return nullptr;
}

static const char *plan_arc(arc_t &a, bool clockwise) {
    memcpy(a.start, Current_Position, sizeof a.start);
    memcpy(a.end, Destination, sizeof a.end);
    bool finite = isfinite(arc_radius_form ? Arc_r : offset[0]) && isfinite(offset[1]);
    for (unsigned i = 0; i < NUM_AXIS; i++) finite &= isfinite(a.end[i]) && isfinite(a.start[i]);
    if (!finite) return "not a number";
    const char *reason = arc_radius_form ? radius_form(a, clockwise) : centre_form(a, clockwise);
    if (reason == nullptr) reason = count_chords(a);
    if (reason == nullptr) reason = check_path(a);
    return reason;
}

void Prepare_arc_move(uint8_t arc_dir) {
    arc_t a;
    const char *reason = plan_arc(a, arc_dir == 1);
    if (reason != nullptr) {
        serial_printf("Error: Arc ignored: %s\n", reason);
        memcpy(Destination, Current_Position, sizeof a.start);
        return;
    }
    for (uint32_t k = 1; k <= a.chords; k++) {
        float p[NUM_AXIS];
        arc_point(a, k, p);
        memcpy(Destination, p, sizeof p);
        Prepare_linear_move(k < a.chords);
        // A chord the segmenter refused (it said why) leaves the position where
        // it was: the rest of the arc is not drawn from there.
        if (Prepare_last_move_refused()) return;
    }
}
