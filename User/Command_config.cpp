// Configuration commands: steps per mm, PID gains, delta geometry, endstop
// adjustments, storage, the serial number and the settings report.
#include "Command_config.h"

#include <math.h>

#include "Command.h"
#include "Command_delta.h"
#include "Command_mcode.h"
#include "planner.h"
#include "planner_arith.h"
#include "serial_print.h"
#include "setting.h"
#include "step_motor.h"

// Reads the words of `letters` that occur into values[] (named[] set for them).
// Every value is checked with `valid` before any is taken: false, after
// "Error: <command> refused: <letter> value <why>", when one is refused, so a
// refused command changes nothing.
static bool read_checked(const char *command, const uint8_t *letters, uint8_t count, float values[],
                         bool named[], bool (*valid)(uint8_t index, float v), const char *why) {
    for (uint8_t i = 0; i < count; i++) {
        named[i] = Command_is((char)letters[i]);
        if (!named[i]) continue;
        values[i] = Command_value_float();
        if (!valid(i, values[i])) {
            serial_printf("Error: %s refused: %c value %s\n", command, (char)letters[i], why);
            return false;
        }
    }
    return true;
}

static bool finite_value(uint8_t, float v) { return isfinite(v); }
static bool valid_steps_per_mm(uint8_t, float v) { return Setting_steps_per_mm_valid(v); }

// ------------------------------------------------------------ running values only

// A new step scale for the words that occur (each within the range a stored image
// may hold, as the settings load accepts it). The planner's step position is then
// counted again in the new steps from the position the firmware believes, and the
// per-axis limits in steps/s^2 follow the new scale. False when refused.
static bool set_steps_per_mm(const char *command) {
    Queue_wait();  // queued moves keep the step scale they were planned with
    float values[NUM_AXIS];
    bool named[NUM_AXIS];
    if (!read_checked(command, Coordinate_Axias, NUM_AXIS, values, named, valid_steps_per_mm,
                      "out of range (0.01 to 10000)"))
        return false;
    float before[NUM_AXIS];
    for (unsigned i = 0; i < NUM_AXIS; i++) {
        before[i] = Setting.steps_per_mm[i];
        if (named[i]) Setting.steps_per_mm[i] = values[i];
    }
    if (!Plan_position_from_logical() && Position_known()) {
        // The believed position has no step position at the new scale.
        for (unsigned i = 0; i < NUM_AXIS; i++) Setting.steps_per_mm[i] = before[i];
        serial_printf("Error: %s refused: position beyond the step range\n", command);
        return false;
    }
    Setting_derive_step_limits();
    return true;
}

void Set_axis_steps_per_unit() { set_steps_per_mm("M92"); }

static void set_pid(const char *command, uint8_t h) {
    static constexpr uint8_t GAIN_LETTERS[3] = {'P', 'I', 'D'};
    float gains[3];
    bool named[3];
    if (!read_checked(command, GAIN_LETTERS, 3, gains, named, finite_value, "not a number")) return;
    float *const fields[3] = {&Setting.Kp[h], &Setting.Ki[h], &Setting.Kd[h]};
    for (unsigned i = 0; i < 3; i++)
        if (named[i]) *fields[i] = gains[i];
}

// The gain tables have one entry per heater slot. An H that names no slot
// (negative, or 5 and more) is ignored as a whole rather than clamped, so a typing
// error cannot retune a heater that was not meant.
void Set_hotend_pid() {
    uint8_t h = 0;
    if (Command_is('H')) {
        const float v = Command_value_float();
        if (!(v > -1.0f && v < (float)HEATER_SLOTS)) return;
        h = (uint8_t)(int32_t)v;
    }
    set_pid("M301", h);
}

void Set_bed_pid() { set_pid("M304", BED); }

void Config_store() { Store_Memory(); }

void Config_restore_defaults() {
    Restore_Defaults();
    Step_directions_changed();
}

// L, R and S within what a stored image may hold: a finite rod of at most
// DIAGONAL_ROD_CEILING, a radius below the rod (else no head position is
// reachable), 0 < S <= SEGMENTS_PER_SEC_CEILING; all checked before any is taken.
// A new rod or radius leaves the head where it is but makes its believed position
// wrong: the position becomes unknown until the next homing, and the planner counts
// from the believed position under the new geometry (the extruder alone still moves
// alone).
static const uint8_t GEOMETRY_LETTERS[3] = {'L', 'R', 'S'};
static float geometry_rod;  // L of the command being checked (or the current rod)
static bool valid_geometry(uint8_t index, float v) {
    switch (index) {
    case 0: return v > 0 && v <= DIAGONAL_ROD_CEILING;
    case 1: return fabsf(v) < geometry_rod;
    default: return v > 0 && v <= SEGMENTS_PER_SEC_CEILING;
    }
}

void Config_delta_geometry() {
    float values[3];
    bool named[3];
    geometry_rod = delta_diagonal_rod;
    if (Command_is('L')) {
        const float rod = Command_value_float();
        if (rod > 0 && rod <= DIAGONAL_ROD_CEILING) geometry_rod = rod;
    }
    if (!read_checked("M665", GEOMETRY_LETTERS, 3, values, named, valid_geometry,
                      "out of range (0 < L <= 100000, |R| < L, 0 < S <= 10000)"))
        return;
    if (named[0]) {
        delta_diagonal_rod = values[0];
        Setting.delta_diagonal_rod = delta_diagonal_rod;
    }
    if (named[1]) {
        delta_radius = values[1];
        Setting.delta_radius = delta_radius;
    }
    if (named[2]) {
        delta_segments_per_second = values[2];
        Setting.delta_segments_per_sec = delta_segments_per_second;
    }
    recalc_delta_settings(delta_radius, delta_diagonal_rod);
    if (named[0] || named[1]) {
        Queue_wait();
        Position_known_set(false);
        Plan_position_from_logical();
    }
}

// Each adjustment finite and with a step position at the tower's scale; G28 checks
// the adjusted heights again before it moves anything.
static bool valid_adjustment(uint8_t tower, float v) {
    int32_t steps;
    return steps_of(v, Setting.steps_per_mm[tower], &steps);
}

void Config_endstop_adjust() {
    float values[NUM_TOWERS];
    bool named[NUM_TOWERS];
    if (!read_checked("M666", Coordinate_Axias, NUM_TOWERS, values, named, valid_adjustment,
                      "not a number or beyond the step range"))
        return;
    for (unsigned i = 0; i < NUM_TOWERS; i++)
        if (named[i]) Setting.endstop_adj[i] = values[i];
}

// ------------------------------------------------------------ stored at once

// The serial number is the text after "M2000" and one character, up to the end of
// the line, a line end or a checksum, counted from the command letter, so that a
// line-number prefix does not shift it. Unused bytes are zeroed: a short number
// never keeps characters of an older, longer line.
void Config_serial_number() {
    constexpr size_t SN_OFFSET = 6;  // "M2000 "
    Command_text_after_letter(SN_OFFSET, Setting.SN, sizeof Setting.SN);
    Store_Memory();
    serial_puts("SN_set_ok\n");
}

// Finite maxima only (G28 checks that the home point has a step position).
void Config_max_position() {
    float values[NUM_TOWERS];
    bool named[NUM_TOWERS];
    if (!read_checked("M2003", Coordinate_Axias, NUM_TOWERS, values, named, finite_value,
                      "not a number"))
        return;
    for (unsigned i = 0; i < NUM_TOWERS; i++)
        if (named[i]) Setting.max_position[i] = values[i];
    Store_Memory();
    serial_puts("max_position_set_ok\n");
}

// As M92, then stored; a refused command stores nothing.
void Config_steps_per_mm() {
    if (!set_steps_per_mm("M2004")) return;
    Store_Memory();
    serial_puts("steps_per_mm_set_ok\n");
}

void Config_motor_direction() {
    for (uint8_t i = 0; i < NUM_MOTORS; i++)
        if (CommandStr_is(DIR_Axias[i])) Setting.motor_direction[i] = (uint8_t)Command_value_long();
    Step_directions_changed();
    Store_Memory();
    serial_puts("motor_direction_set_ok\n");
}

// Whole mm/s, 1..65535 (the 16-bit field; 0 would give no cruise rate): a value
// outside is refused rather than wrapped to another speed.
void Config_max_feedrate() {
    constexpr int32_t MAX_FEEDRATE_MOST = UINT16_MAX;
    int32_t values[NUM_AXIS];
    bool named[NUM_AXIS];
    for (uint8_t i = 0; i < NUM_AXIS; i++) {
        named[i] = Command_is((char)Coordinate_Axias[i]);
        if (!named[i]) continue;
        values[i] = Command_value_long();
        if (values[i] < 1 || values[i] > MAX_FEEDRATE_MOST) {
            serial_printf("Error: M2006 refused: %c value out of range (1 to 65535)\n",
                          (char)Coordinate_Axias[i]);
            return;
        }
    }
    for (unsigned i = 0; i < NUM_AXIS; i++)
        if (named[i]) Setting.max_feedrate[i] = (uint16_t)values[i];
    Store_Memory();
    serial_puts("max_feedrate_set_ok\n");
}

// ------------------------------------------------------------ report

void Config_report() {
    const setting_t &s = Setting;
    serial_printf(
        "min_position[X_AXIS]:%.2f;min_position[Y_AXIS]:%.2f;min_position[Z_AXIS]:%.2f;"
        "max_position[X_AXIS]:%.2f;max_position[Y_AXIS]:%.2f;max_position[Z_AXIS]:%.2f;",
        s.min_position[0], s.min_position[1], s.min_position[2], s.max_position[0],
        s.max_position[1], s.max_position[2]);
    serial_printf(
        "steps_per_mm[X_AXIS]:%.2f;steps_per_mm[Y_AXIS]:%.2f;steps_per_mm[Z_AXIS]:%.2f;"
        "steps_per_mm[E_AXIS]:%.2f;",
        s.steps_per_mm[0], s.steps_per_mm[1], s.steps_per_mm[2], s.steps_per_mm[3]);
    serial_printf(
        "max_feedrate[X_AXIS]:%d;max_feedrate[Y_AXIS]:%d;max_feedrate[Z_AXIS]:%d;"
        "max_feedrate[E_AXIS]:%d;",
        s.max_feedrate[0], s.max_feedrate[1], s.max_feedrate[2], s.max_feedrate[3]);
    serial_printf(
        "home_speed[X_AXIS]:%d;home_speed[Y_AXIS]:%d;home_speed[Z_AXIS]:%d;"
        "home_position[X_AXIS]:%d;home_position[Y_AXIS]:%d;home_position[Z_AXIS]:%d;",
        s.home_speed[0], s.home_speed[1], s.home_speed[2], s.home_position[0], s.home_position[1],
        s.home_position[2]);
    serial_printf(
        "motor_direction[X_AXIS]:%d;motor_direction[Y_AXIS]:%d;"
        "motor_direction[Z_AXIS]:%d;motor_direction[E_AXIS]:%d;"
        "motor_direction[E1_AXIS]:%d;motor_direction[E2_AXIS]:%d;",
        s.motor_direction[0], s.motor_direction[1], s.motor_direction[2], s.motor_direction[3],
        s.motor_direction[4], s.motor_direction[5]);
    serial_printf("SN:%.*s;\r\n", SN_text_length(), s.SN);  // the text part of the 16 bytes
}
