// The one settings record: every machine parameter and tuning constant.
//
// Every module reads its parameters straight from `Setting` each time it needs
// them. Get_Printer_Base_Setting() loads the record from the flash image (when
// its marker is valid) or from the built-in values, then sets the load-time and
// derived fields (a stored value that would later divide by zero or give NaN/inf
// falls back to its built-in value; setting.cpp lists the rules per field);
// Restore_Defaults() invalidates the image and reloads;
// Store_Memory() writes the stored fields to flash (stmflash.h) in an order that
// a power cut leaves as the old image or an invalid page, never a mixture.
#pragma once

#include <stdint.h>

#include "types.h"

struct setting_t {
    uint8_t locate_mode;
    uint8_t unit;
    uint8_t hotend_num;
    uint8_t temperature_sampling_period;
    uint8_t pid_adjust_range;
    FunctionalState hotend_enable[5];
    uint8_t hothead[5];
    float targe_temperature[5];
    float min_temperature[5];
    float max_temperature[5];
    float Kp[5];
    float Ki[5];
    float Kd[5];
    float integral_min[5];
    float integral_max[5];
    uint16_t Preheat_conf[2][3];
    float z_offset;
    uint8_t min_travel_feedrate;
    uint8_t min_feedrate;
    uint16_t extrude_multiply;
    uint32_t min_segment_steps;
    uint32_t min_segment_time;
    float retract_acceleration;
    float acceleration;
    uint32_t axis_steps_per_sqr_second[4];
    float extrude_min_temp;
    float max_jerk;
    float max_x_jerk;
    float max_y_jerk;
    float max_z_jerk;
    float max_e_jerk;
    float safe_speed;
    uint16_t max_acceleration[4];
    uint8_t fanspeed;
    float mm_per_arc_segment;
    float acceleration_change_distance;
    uint8_t n_arc_correction;
    uint32_t min_rate;
    float min_position[3];
    float max_position[3];
    float steps_per_mm[4];
    uint16_t max_feedrate[4];
    uint16_t home_speed[3];
    uint8_t home_position[3];
    uint8_t motor_direction[6];
    uint8_t endstop_level[6];
    uint8_t endstop_status[6];
    uint8_t mixer_ofp_min;
    uint8_t mixer_ofp_max;
    uint8_t custom_conf_start_percent[6];
    uint8_t custom_conf_end_percent[6];
    float custom_conf_start_height[6];
    float custom_conf_end_height[6];
    float delta_segments_per_sec;
    float delta_diagonal_rod;
    float delta_smooth_rod_offset;
    float delta_effector_offset;
    float delta_carriage_offset;
    float delta_radius;
    float delta_radius_error;
    float delta_printable_radius;
    float endstop_adj[3];
    char SN[16];
};

extern setting_t Setting;

// What a stored image may hold, and so what the configuration commands accept.
constexpr float STEPS_PER_MM_FLOOR = 0.01f;
constexpr float STEPS_PER_MM_CEILING = 10000.0f;
constexpr float SEGMENTS_PER_SEC_CEILING = 10000.0f;
constexpr float DIAGONAL_ROD_CEILING = 100000.0f;  // mm

void Get_Printer_Base_Setting();
// The fields derived from steps_per_mm: axis_steps_per_sqr_second (max_acceleration
// in steps/s^2) and min_rate. Done by the load and after a change of the step scale.
void Setting_derive_step_limits();
// max_jerk: the largest of the four axis jerks. Done by the load and after a jerk
// is changed at run time.
void Setting_derive_max_jerk();
// STEPS_PER_MM_FLOOR <= v <= STEPS_PER_MM_CEILING (false for NaN).
bool Setting_steps_per_mm_valid(float v);
void Restore_Defaults();
void Store_Memory();
// Characters of Setting.SN that are text: up to the first NUL or erased (0xFF)
// byte, at most all 16. A blank or partly written page leaves erased bytes there.
int SN_text_length();
