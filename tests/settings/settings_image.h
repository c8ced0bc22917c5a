// Test-side view of the settings page, written independently of the firmware's
// encoder: word k is the little-endian float at page offset 2 + 4k, the serial
// number sits at page offset 0x192.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include "board/sim/sim.h"
#include "setting.h"

namespace image {

constexpr uint32_t PAGE_ADDR = 0x0807F800u;
constexpr uint32_t PAGE_OFFSET = PAGE_ADDR - FLASH_BASE_ADDR;
constexpr unsigned WORDS = 100;
constexpr unsigned SN_OFFSET = 0x192;

inline uint8_t *page() { return sim::flash_bytes() + PAGE_OFFSET; }

inline void put_u16(unsigned offset, uint16_t v) {
    page()[offset] = static_cast<uint8_t>(v);
    page()[offset + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t get_u16(unsigned offset) {
    return static_cast<uint16_t>(page()[offset] | page()[offset + 1] << 8);
}
inline void put_bits(unsigned k, uint32_t bits) {
    for (unsigned b = 0; b < 4; b++) page()[2 + 4 * k + b] = static_cast<uint8_t>(bits >> (8 * b));
}
inline void put_word(unsigned k, float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    put_bits(k, bits);
}
inline float get_word(unsigned k) {
    uint32_t bits = 0;
    for (unsigned b = 0; b < 4; b++)
        bits |= static_cast<uint32_t>(page()[2 + 4 * k + b]) << (8 * b);
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}
inline void mark_valid() { put_u16(0, 0xAA55); }

// Word k holds k + 1: every value passes the load's checks (the delta geometry
// computes a radius of ((92 - 93) - 94) + 96 = 1 against a rod of 91), so a load
// must give back exactly these numbers.
// With another `first` (word k holds first + k) the same holds as long as first
// keeps every value inside its accepted range.
inline void write_counting_image(float first = 1, char sn_first = 'A') {
    sim::flash_fill_erased();
    mark_valid();
    for (unsigned k = 0; k < WORDS; k++) put_word(k, first + static_cast<float>(k));
    for (unsigned i = 0; i < 16; i++) page()[SN_OFFSET + i] = static_cast<uint8_t>(sn_first + i);
    for (unsigned i = 0x1A2; i < 0x200; i++) page()[i] = 0;
}

// Every stored field of the record as a float, in word order, read through the
// record's field names (the independent copy of the word table).
inline std::array<float, WORDS> stored_fields(const setting_t &s) {
    std::array<float, WORDS> v{};
    unsigned k = 0;
    auto add = [&](float x) { v[k++] = x; };
    add(s.Kp[NOZZLE0]), add(s.Ki[NOZZLE0]), add(s.Kd[NOZZLE0]);
    add(s.Kp[BED]), add(s.Ki[BED]), add(s.Kd[BED]);
    for (auto &row : s.Preheat_conf)
        for (uint16_t x : row) add(x);
    add(s.acceleration);
    add(s.max_x_jerk), add(s.max_y_jerk), add(s.max_z_jerk), add(s.max_e_jerk);
    for (uint16_t x : s.max_feedrate) add(x);
    add(s.min_feedrate), add(s.min_travel_feedrate);
    for (uint16_t x : s.max_acceleration) add(x);
    add(s.retract_acceleration);
    for (float x : s.steps_per_mm) add(x);
    for (float x : s.min_position) add(x);
    for (float x : s.max_position) add(x);
    for (uint8_t x : s.home_position) add(x);
    for (uint16_t x : s.home_speed) add(x);
    for (uint8_t x : s.motor_direction) add(x);
    for (uint8_t x : s.endstop_level) add(x);
    for (uint8_t x : s.endstop_status) add(x);
    add(s.mixer_ofp_min), add(s.mixer_ofp_max);
    for (unsigned j = 0; j < 6; j++) {
        add(s.custom_conf_start_percent[j]), add(s.custom_conf_end_percent[j]);
        add(s.custom_conf_start_height[j]), add(s.custom_conf_end_height[j]);
    }
    add(s.z_offset), add(s.delta_segments_per_sec), add(s.delta_diagonal_rod);
    add(s.delta_smooth_rod_offset), add(s.delta_effector_offset), add(s.delta_carriage_offset);
    add(s.delta_radius), add(s.delta_radius_error), add(s.delta_printable_radius);
    for (float x : s.endstop_adj) add(x);
    return v;
}

// The built-in value of every stored field, in word order.
constexpr std::
    array<float, WORDS>
        BUILTIN =
            {
                608.0453f, 36.63054f, 2709.1948f, 369.61f, 54.132f, 602.87f,  // gains
                0,         200,       70,         0,       240,     95,       // presets
                5000,      20,        20,         20,      5,                 // acceleration, jerks
                400,       400,       400,        1000,    5,       5,  // max feed rates, floors
                5000,      5000,      5000,       800,     3000,  // max accelerations, retract
                80.2649f,  80.2649f,  80.2649f,   95,             // steps per mm
                0,         0,         0,          300,     300,     228,  // travel limits
                1,         1,         1,          360,     360,     360,  // homing
                1,         1,         0,          1,       1,       1,    // motor directions
                1,         1,         1,          1,       1,       1,       0,   0,
                0,         0,         0,          0,  // endstop level, status
                0,         100,                       // mixing limits
                0,         100,       0,          100,     0,       100,     0,   100,
                0,         100,       0,          100,  // custom configurations
                0,         100,       0,          100,     0,       100,     0,   100,
                0,         100,       0,          100,     0,       200,     460, 280.75f,
                36,        18.75f,    227.1f,     -5,      200,  // z offset, delta
                0,         0,         0,                         // endstop adjustments
};

inline std::vector<uint8_t> page_copy() { return std::vector<uint8_t>(page(), page() + 2048); }

}  // namespace image

// Every case starts from a blank page and a zero record, also when several cases
// run in one process.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::flash_fill_erased();
        memset(&Setting, 0, sizeof Setting);
    }
};
