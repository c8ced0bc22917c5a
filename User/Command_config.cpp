// Configuration commands: steps per mm, PID gains, delta geometry, endstop
// adjustments, storage, the serial number and the settings report.
#include "Command_config.h"

#include "Command.h"
#include "Command_delta.h"
#include "Command_mcode.h"
#include "planner.h"
#include "serial_print.h"
#include "setting.h"
#include "step_motor.h"

// Reads the words of `letters` into `fields` (a word that does not occur leaves its
// field as it is).
template <typename T, typename Read>
static void read_axis_words(const uint8_t *letters, uint8_t count, T *fields, Read read) {
    for (uint8_t i = 0; i < count; i++)
        if (Command_is((char)letters[i])) fields[i] = (T)read();
}

static float word_float() { return Command_value_float(); }
static int32_t word_long() { return Command_value_long(); }

// ------------------------------------------------------------ running values only

void Set_axis_steps_per_unit() {
    Queue_wait();  // queued moves keep the step scale they were planned with
    read_axis_words(Coordinate_Axias, NUM_AXIS, Setting.steps_per_mm, word_float);
}

static void set_pid(uint8_t h) {
    if (Command_is('P')) Setting.Kp[h] = Command_value_float();
    if (Command_is('I')) Setting.Ki[h] = Command_value_float();
    if (Command_is('D')) Setting.Kd[h] = Command_value_float();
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
    set_pid(h);
}

void Set_bed_pid() { set_pid(BED); }

void Config_store() { Store_Memory(); }

void Config_restore_defaults() {
    Restore_Defaults();
    Step_directions_changed();
}

void Config_delta_geometry() {
    if (Command_is('L')) {
        delta_diagonal_rod = Command_value_float();
        Setting.delta_diagonal_rod = delta_diagonal_rod;
    }
    if (Command_is('R')) {
        delta_radius = Command_value_float();
        Setting.delta_radius = delta_radius;
    }
    if (Command_is('S')) {
        delta_segments_per_second = Command_value_float();
        Setting.delta_segments_per_sec = delta_segments_per_second;
    }
    recalc_delta_settings(delta_radius, delta_diagonal_rod);
}

void Config_endstop_adjust() {
    read_axis_words(Coordinate_Axias, NUM_TOWERS, Setting.endstop_adj, word_float);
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

void Config_max_position() {
    read_axis_words(Coordinate_Axias, NUM_TOWERS, Setting.max_position, word_float);
    Store_Memory();
    serial_puts("max_position_set_ok\n");
}

// Waits for the queue as M92 does: a new step scale under moves already planned
// with the old one would shift the machine's position.
void Config_steps_per_mm() {
    Queue_wait();
    read_axis_words(Coordinate_Axias, NUM_AXIS, Setting.steps_per_mm, word_float);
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

void Config_max_feedrate() {
    read_axis_words(Coordinate_Axias, NUM_AXIS, Setting.max_feedrate, word_long);
    Store_Memory();
    serial_puts("max_feedrate_set_ok\n");
}

// ------------------------------------------------------------ report

void Config_report() {
    const setting_t &s = Setting;
    serial_printf("min_position[X_AXIS]:%.2f;min_position[Y_AXIS]:%.2f;min_position[Z_AXIS]:%.2f;"
                  "max_position[X_AXIS]:%.2f;max_position[Y_AXIS]:%.2f;max_position[Z_AXIS]:%.2f;",
                  s.min_position[0], s.min_position[1], s.min_position[2], s.max_position[0],
                  s.max_position[1], s.max_position[2]);
    serial_printf("steps_per_mm[X_AXIS]:%.2f;steps_per_mm[Y_AXIS]:%.2f;steps_per_mm[Z_AXIS]:%.2f;"
                  "steps_per_mm[E_AXIS]:%.2f;",
                  s.steps_per_mm[0], s.steps_per_mm[1], s.steps_per_mm[2], s.steps_per_mm[3]);
    serial_printf("max_feedrate[X_AXIS]:%d;max_feedrate[Y_AXIS]:%d;max_feedrate[Z_AXIS]:%d;"
                  "max_feedrate[E_AXIS]:%d;",
                  s.max_feedrate[0], s.max_feedrate[1], s.max_feedrate[2], s.max_feedrate[3]);
    serial_printf("home_speed[X_AXIS]:%d;home_speed[Y_AXIS]:%d;home_speed[Z_AXIS]:%d;"
                  "home_position[X_AXIS]:%d;home_position[Y_AXIS]:%d;home_position[Z_AXIS]:%d;",
                  s.home_speed[0], s.home_speed[1], s.home_speed[2], s.home_position[0],
                  s.home_position[1], s.home_position[2]);
    serial_printf("motor_direction[X_AXIS]:%d;motor_direction[Y_AXIS]:%d;"
                  "motor_direction[Z_AXIS]:%d;motor_direction[E_AXIS]:%d;"
                  "motor_direction[E1_AXIS]:%d;motor_direction[E2_AXIS]:%d;",
                  s.motor_direction[0], s.motor_direction[1], s.motor_direction[2],
                  s.motor_direction[3], s.motor_direction[4], s.motor_direction[5]);
    serial_printf("SN:%.*s;\r\n", SN_text_length(), s.SN);  // the text part of the 16 bytes
}
