// Simulated mechanics: motors, carriages, switches, forward kinematics, sampling.
#include "mechanics.h"

#include <cmath>

#include "board.h"
#include "sim.h"

namespace mechanics {
namespace {

// The board's wiring as built. Kept apart from the firmware's own tables on
// purpose: a wiring mistake on either side then shows up as a machine that does
// not move as commanded.
struct MotorWiring {
    // All three lines are read at pin level: a rising edge on step is one step, dir high means
    // down or retract, and enable high means the driver is off.
    Pin step, dir, enable;
};
// The index is the motor number used throughout: 0..2 are the towers, 3..5 the extruders. The
// tower code relies on this order, because motor < TOWERS selects the carriage and TOWERS +
// extruder the filament motor.
constexpr MotorWiring MOTOR[6] = {
    {PC6, PD13, PA8}, {PA12, PA11, PA15}, {PD6, PD3, PB3},
    {PB2, PB11, PC4}, {PA0, PB6, PA1},    {PC14, PC13, PC15},
};
constexpr Pin SWITCH_PIN[6] = {PE5, PE4, PE3, PE2, PE1, PE0};  // X MIN, X MAX, ... Z MAX
constexpr bool PRESSED_LEVEL = true;

constexpr unsigned TOWERS = 3;
constexpr unsigned MOTORS = 6;

// Towers at 210, 330 and 90 degrees.
constexpr double COS_30 = 0.8660254037844386;
// Tower 0 stands at 221 mm and 210 degrees, so at about (-191.39, -110.5); tower 2 stands on the
// +Y axis at (0, 221).
constexpr double TOWER_X[3] = {-COS_30 * RADIUS_MM, COS_30 *RADIUS_MM, 0.0};
constexpr double TOWER_Y[3] = {-0.5 * RADIUS_MM, -0.5 * RADIUS_MM, RADIUS_MM};

// A nozzle this far below the bed counts as having hit it.
constexpr double BED_TOLERANCE_MM = 0.05;

struct State {
    // Net steps since attach, signed; unlike carriage, which starts at the configured height, this
    // starts at zero.
    int64_t steps[MOTORS];
    uint64_t ignored[MOTORS];
    uint64_t blocked[MOTORS];
    bool step_level[MOTORS];
    int64_t carriage[TOWERS];          // absolute, in steps of the firmware's grid
    // Whole steps, so that the step hook compares integers and needs no floating point.
    int64_t min_trigger, max_trigger;  // pressed at or below / at or above
    int64_t bottom_stop, top_stop;
    SwitchMode mode[6];
    bool pressed[6];
    Faults faults;
    StepObserver observer;
    void *observer_ctx;
    int sample_slot;
    sim::Tick sample_ticks;
    sim::Tick last_sample;
    // Time of the last step that was counted. Ignored and blocked edges leave it alone, so a motor
    // pushing against a stop reads as still.
    sim::Tick last_step;
    // Driver timing (pulse_timing).
    sim::Tick rise_at[MOTORS], fall_at[MOTORS], dir_at[MOTORS];
    bool fallen[MOTORS];  // a fall was seen (a low time can be measured)
    sim::Tick min_high[MOTORS], min_low[MOTORS], min_setup[MOTORS];
    uint64_t rises[MOTORS];
};
State s;

// Larger than any time measured, so the first real measurement replaces it in a plain "less than"
// test.
constexpr sim::Tick NO_TIME = UINT64_MAX;

void time_step_edge(unsigned motor, bool rising) {
    const sim::Tick now = sim::now();
    if (rising) {
        // Before the first fall, fall_at is still zero and would give a meaningless low time.
        if (s.fallen[motor] && now - s.fall_at[motor] < s.min_low[motor])
            s.min_low[motor] = now - s.fall_at[motor];
        // dir_at is not cleared after use. Later rises without a new direction change only measure
        // longer times, which cannot lower the minimum.
        if (s.dir_at[motor] != NO_TIME && now - s.dir_at[motor] < s.min_setup[motor])
            s.min_setup[motor] = now - s.dir_at[motor];
        s.rise_at[motor] = now;
        s.rises[motor]++;
    } else {
        if (now - s.rise_at[motor] < s.min_high[motor]) s.min_high[motor] = now - s.rise_at[motor];
        s.fall_at[motor] = now;
        s.fallen[motor] = true;
    }
}

void on_dir_pin(Pin, bool, void *ctx) {
    s.dir_at[static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx))] = sim::now();
}

// Rounds to the nearest step: 240 mm * 80.2649 = 19263.58 becomes 19264.
int64_t to_steps(double mm) { return std::llround(mm * TOWER_STEPS_PER_MM); }

bool effective(unsigned endstop, bool physically_pressed) {
    if (s.mode[endstop] == SwitchMode::DEAD) return false;
    if (s.mode[endstop] == SwitchMode::STUCK) return true;
    return physically_pressed;
}

// Touches the input pin only when the effective state changes, since this runs after each counted
// tower step. A dead or stuck switch therefore causes no further edges.
void drive_switch(unsigned endstop, bool physically_pressed) {
    const bool pressed = effective(endstop, physically_pressed);
    if (pressed == s.pressed[endstop]) return;
    s.pressed[endstop] = pressed;
    sim::pin_drive(SWITCH_PIN[endstop], pressed == PRESSED_LEVEL);
}

// Endstops are numbered in pairs, MIN even and MAX odd: tower 1 drives endstops 2 and 3.
void update_switches(unsigned tower) {
    const int64_t h = s.carriage[tower];
    drive_switch(2 * tower, h <= s.min_trigger);
    drive_switch(2 * tower + 1, h >= s.max_trigger);
}

// One pending event serves all steps until it fires, which caps rows at one per interval. Nothing
// re-arms it but another step, so sampling stops by itself after the row that follows the last
// movement.
void arm_sample() {
    if (sim::event_pending(s.sample_slot)) return;
    sim::event_at(s.sample_slot, s.last_sample + s.sample_ticks);
}

void on_step_pin(Pin, bool level, void *ctx) {
    const unsigned motor = static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx));
    // The stored level turns pin reports into edges; a repeated report of the same level counts as
    // neither rise nor fall.
    const bool rising = level && !s.step_level[motor];
    const bool falling = !level && s.step_level[motor];
    s.step_level[motor] = level;
    // Timed before the enable check, because the timing figures cover disabled drivers too.
    if (rising || falling) time_step_edge(motor, rising);
    if (!rising) return;
    const MotorWiring &w = MOTOR[motor];
    if (sim::pin_level(w.enable)) {  // driver disabled: the edge moves nothing
        s.ignored[motor]++;
        return;
    }
    const int dir = sim::pin_level(w.dir) ? -1 : 1;
    if (motor < TOWERS) {
        int64_t &h = s.carriage[motor];
        // Tested before moving, so the carriage can reach the stop but not pass it. A blocked edge
        // skips the step count, the observer and the sampling as well.
        if (dir > 0 && h >= s.top_stop) {
            s.faults.hit_top[motor] = true;  // against the top: the motor skips
            s.blocked[motor]++;
            return;
        }
        if (dir < 0 && h <= s.bottom_stop) {
            s.faults.hit_bottom[motor] = true;
            s.blocked[motor]++;
            return;
        }
        // h refers to the stored carriage, so update_switches already sees the new height.
        h += dir;
        update_switches(motor);
    }
    s.steps[motor] += dir;
    s.last_step = sim::now();
    if (s.observer) s.observer(motor, dir, s.observer_ctx);
    arm_sample();
}

void sample_event(void *) { sample_now(); }

}  // namespace

// With the head at the centre, each rod spans RADIUS_MM horizontally, so it rises sqrt(460^2 -
// 221^2) = 403.434 mm. Adding 228 gives 631.434 mm.
double home_height_mm() { return MAX_Z_MM + std::sqrt(ROD_MM * ROD_MM - RADIUS_MM * RADIUS_MM); }

// Subtracts in whole steps so the trigger lies exactly on the step grid: 50682 - 41 = 50641 steps,
// about 630.92 mm.
double max_trigger_mm() {
    return static_cast<double>(to_steps(home_height_mm()) - HOMING_STEPS_PAST_TRIGGER) /
           TOWER_STEPS_PER_MM;
}

void attach(const Options &options) {
    // Clears everything, the step observer included, so an observer has to be set after attach.
    s = State{};
    s.max_trigger = to_steps(max_trigger_mm());
    s.min_trigger = to_steps(MIN_SWITCH_MM);
    // 5 mm is 401 steps, which puts the top stop at 51042; a carriage homed 41 steps past the
    // trigger rests 360 steps below it.
    s.top_stop = s.max_trigger + to_steps(SWITCH_OVERTRAVEL_ROOM_MM);
    s.bottom_stop = s.min_trigger - to_steps(SWITCH_OVERTRAVEL_ROOM_MM);
    s.sample_ticks = static_cast<sim::Tick>(options.sample_interval_s * sim::SECOND);
    // An interval shorter than one tick truncates to zero, which would arm the next sample at the
    // very tick of the last one.
    if (s.sample_ticks == 0) s.sample_ticks = 1;
    s.sample_slot = sim::event_slot(sample_event, nullptr);
    for (unsigned m = 0; m < MOTORS; m++) {
        // The motor number itself travels in the context pointer, so the hook needs no storage
        // kept alive.
        sim::pin_hook(MOTOR[m].step, on_step_pin, reinterpret_cast<void *>(uintptr_t{m}));
        sim::pin_hook(MOTOR[m].dir, on_dir_pin, reinterpret_cast<void *>(uintptr_t{m}));
        s.dir_at[m] = NO_TIME;
        s.min_high[m] = s.min_low[m] = s.min_setup[m] = NO_TIME;
    }
    for (unsigned t = 0; t < TOWERS; t++) s.carriage[t] = to_steps(options.start_height[t]);
    // Needs the trigger heights and carriage positions set above, from which it works out each
    // switch's first level.
    for (unsigned e = 0; e < 6; e++) set_switch(e, SwitchMode::WORKING);
    toolpath::reset();
    sample_now();  // the start position
}

void set_switch(unsigned endstop, SwitchMode mode) {
    if (endstop >= 6) return;
    s.mode[endstop] = mode;
    const int64_t h = s.carriage[endstop / 2];
    const bool physically = endstop % 2 ? h >= s.max_trigger : h <= s.min_trigger;
    s.pressed[endstop] = effective(endstop, physically);
    // Drives the pin even when the state is unchanged: after attach clears the state, a released
    // switch would otherwise get no level until it was first pressed.
    sim::pin_drive(SWITCH_PIN[endstop], s.pressed[endstop] == PRESSED_LEVEL);
}

bool switch_pressed(unsigned endstop) { return endstop < 6 && s.pressed[endstop]; }

int64_t motor_steps(unsigned motor) { return motor < MOTORS ? s.steps[motor] : 0; }
uint64_t ignored_steps(unsigned motor) { return motor < MOTORS ? s.ignored[motor] : 0; }
uint64_t blocked_steps(unsigned motor) { return motor < MOTORS ? s.blocked[motor] : 0; }
int64_t carriage_steps(unsigned tower) { return tower < TOWERS ? s.carriage[tower] : 0; }
double carriage_mm(unsigned tower) {
    return static_cast<double>(carriage_steps(tower)) / TOWER_STEPS_PER_MM;
}
double extruded_mm(unsigned extruder) {
    return extruder < 3 ? static_cast<double>(s.steps[TOWERS + extruder]) / EXTRUDER_STEPS_PER_MM
                        : 0.0;
}

// Trilateration: the effector is the lower meeting point of three spheres of the
// rod's radius around the carriage joints.
bool forward(const double carriage[3], Point *out) {
    const double p1[3] = {TOWER_X[0], TOWER_Y[0], carriage[0]};
    const double p2[3] = {TOWER_X[1], TOWER_Y[1], carriage[1]};
    const double p3[3] = {TOWER_X[2], TOWER_Y[2], carriage[2]};
    double ex[3], d = 0;
    for (int k = 0; k < 3; k++) d += (p2[k] - p1[k]) * (p2[k] - p1[k]);
    d = std::sqrt(d);
    for (int k = 0; k < 3; k++) ex[k] = (p2[k] - p1[k]) / d;
    double i = 0;
    for (int k = 0; k < 3; k++) i += ex[k] * (p3[k] - p1[k]);
    double ey[3], ey_len = 0;
    for (int k = 0; k < 3; k++) {
        ey[k] = p3[k] - p1[k] - i * ex[k];
        ey_len += ey[k] * ey[k];
    }
    ey_len = std::sqrt(ey_len);
    for (double &v : ey) v /= ey_len;
    const double ez[3] = {ex[1] * ey[2] - ex[2] * ey[1], ex[2] * ey[0] - ex[0] * ey[2],
                          ex[0] * ey[1] - ex[1] * ey[0]};
    double j = 0;
    for (int k = 0; k < 3; k++) j += ey[k] * (p3[k] - p1[k]);
    // Equal radii: x = d / 2, y from the third sphere.
    const double x = d / 2.0;
    // For level carriages i = 191.39 and j = 331.5, so y = 221 - 110.5 = 110.5. That leaves z =
    // 403.434, the drop from the carriages to the head.
    const double y = (i * i + j * j) / (2.0 * j) - (i / j) * x;
    const double z2 = ROD_MM * ROD_MM - x * x - y * y;
    // Written as a negation so that NaN heights are rejected too.
    if (!(z2 >= 0.0)) return false;
    const double z = std::sqrt(z2);
    double a[3], b[3];
    for (int k = 0; k < 3; k++) {
        a[k] = p1[k] + x * ex[k] + y * ey[k] + z * ez[k];
        b[k] = p1[k] + x * ex[k] + y * ey[k] - z * ez[k];
    }
    // The spheres meet on both sides of the plane; the effector hangs from the carriages, so the
    // lower point is the real one.
    const double *low = a[2] < b[2] ? a : b;
    *out = {low[0], low[1], low[2]};
    return true;
}

Point effector() {
    double h[3];
    for (unsigned t = 0; t < TOWERS; t++) h[t] = carriage_mm(t);
    // forward writes nothing on failure, so NaN remains as the mark of an impossible position.
    Point p{NAN, NAN, NAN};
    forward(h, &p);
    return p;
}

const Faults &faults() { return s.faults; }

void report_faults(std::FILE *out) {
    static const char TOWER[3] = {'X', 'Y', 'Z'};
    if (s.faults.nozzle_below_bed)
        std::fprintf(out, "sim: nozzle went below the bed (lowest z %.3f mm)\n", s.faults.lowest_z);
    for (unsigned t = 0; t < TOWERS; t++) {
        if (s.faults.hit_top[t])
            std::fprintf(out,
                         "sim: %c carriage driven into the top of its tower (%llu steps lost)\n",
                         TOWER[t], static_cast<unsigned long long>(s.blocked[t]));
        if (s.faults.hit_bottom[t])
            std::fprintf(out, "sim: %c carriage driven into the bottom of its tower\n", TOWER[t]);
    }
    static const char *const MOTOR_NAME[MOTORS] = {"X tower",    "Y tower",    "Z tower",
                                                   "extruder 0", "extruder 1", "extruder 2"};
    for (unsigned m = 0; m < MOTORS; m++) {
        const PulseTiming p = pulse_timing(m);
        // The comparison is strict, so exactly 1.9 us passes. A motor without pulses has infinite
        // minima and is not reported.
        if (p.min_high_us < DRIVER_MIN_PULSE_US || p.min_low_us < DRIVER_MIN_PULSE_US ||
            p.min_dir_setup_us < DRIVER_MIN_DIR_SETUP_US)
            std::fprintf(out,
                         "sim: %s driver timing short (step high %.3f us, low %.3f us, "
                         "direction set-up %.3f us; needs %.1f, %.1f, %.1f)\n",
                         MOTOR_NAME[m], p.min_high_us, p.min_low_us, p.min_dir_setup_us,
                         DRIVER_MIN_PULSE_US, DRIVER_MIN_PULSE_US, DRIVER_MIN_DIR_SETUP_US);
    }
}

PulseTiming pulse_timing(unsigned motor) {
    if (motor >= MOTORS) return {INFINITY, INFINITY, INFINITY, 0};
    auto us = [](sim::Tick t) {
        return t == NO_TIME ? INFINITY : static_cast<double>(t) / static_cast<double>(sim::US);
    };
    return {us(s.min_high[motor]), us(s.min_low[motor]), us(s.min_setup[motor]), s.rises[motor]};
}

void set_step_observer(StepObserver observer, void *ctx) {
    s.observer = observer;
    s.observer_ctx = ctx;
}

void sample_now() {
    toolpath::Row row{};
    row.t_s = static_cast<double>(sim::now()) / static_cast<double>(sim::SECOND);
    for (unsigned t = 0; t < TOWERS; t++) row.carriage[t] = carriage_mm(t);
    Point p{NAN, NAN, NAN};
    forward(row.carriage, &p);
    row.x = p.x;
    row.y = p.y;
    row.z = p.z;
    for (unsigned e = 0; e < 3; e++) row.e[e] = extruded_mm(e);
    // Both comparisons are false for NaN, so an impossible position leaves the bed faults alone. A
    // z of -0.03 lowers lowest_z but stays within the tolerance.
    if (p.z < s.faults.lowest_z) s.faults.lowest_z = p.z;
    if (p.z < -BED_TOLERANCE_MM) s.faults.nozzle_below_bed = true;
    toolpath::record(row);
    // Direct calls count as well, so the next sampling event is spaced from this row.
    s.last_sample = sim::now();
}

}  // namespace mechanics

namespace mechanics {

// Before any step last_step is zero, so the quiet time then counts from tick 0. Stillness is
// tested before the limit, and a sim::Stop thrown during the wait is caught here and reported as
// not at rest.
bool run_until_still(double quiet_s, double limit_s) {
    const sim::Tick quiet = static_cast<sim::Tick>(quiet_s * sim::SECOND);
    const sim::Tick end = sim::now() + static_cast<sim::Tick>(limit_s * sim::SECOND);
    try {
        while (sim::now() - s.last_step < quiet) {
            if (sim::now() >= end) return false;
            board_wait();
        }
    } catch (const sim::Stop &) {
        return false;
    }
    return true;
}

}  // namespace mechanics
