// Loading the settings record: built-in values, stored values, derived values.
#include <gtest/gtest.h>
#include <string.h>

#include "settings_image.h"
#include "stmflash.h"

namespace {

// Checks the fields that a load sets to fixed values whatever the page holds. Tests call it after
// blank, valid and repeated loads alike, so a field that starts to follow the image fails here.
// The loop stops at slot 3 because a load leaves slot 4 alone.
void expect_load_fields(const setting_t &s) {
    EXPECT_EQ(s.locate_mode, 1);
    EXPECT_EQ(s.hotend_num, 5);
    EXPECT_EQ(s.temperature_sampling_period, 1);
    EXPECT_EQ(s.pid_adjust_range, 5);
    for (unsigned h = 0; h < 4; h++) {
        EXPECT_EQ(s.hotend_enable[h], ENABLE) << h;
        EXPECT_EQ(s.targe_temperature[h], 0.0f) << h;
        EXPECT_EQ(s.min_temperature[h], 0.0f) << h;
        EXPECT_EQ(s.max_temperature[h], h == BED ? 120.0f : 270.0f) << h;
    }
    // Only these two nozzles have fixed gains; those of NOZZLE0 and BED come from words 0 to 5 of
    // the image.
    for (unsigned h : {NOZZLE1, NOZZLE2}) {
        EXPECT_EQ(s.Kp[h], 608.0453f) << h;
        EXPECT_EQ(s.Ki[h], 36.63054f) << h;
        EXPECT_EQ(s.Kd[h], 2709.1948f) << h;
    }
    EXPECT_EQ(s.extrude_multiply, 100);
    EXPECT_EQ(s.min_segment_steps, 8u);
    EXPECT_EQ(s.min_segment_time, 80000u);
    EXPECT_EQ(s.extrude_min_temp, 170.0f);
    EXPECT_EQ(s.safe_speed, 0.0f);
    EXPECT_EQ(s.acceleration_change_distance, 5.0f);
}

// Compares word by word rather than as whole arrays, so a failure names the word that is off.
void expect_builtin_stored_fields(const setting_t &s) {
    const auto v = image::stored_fields(s);
    for (unsigned k = 0; k < image::WORDS; k++) EXPECT_EQ(v[k], image::BUILTIN[k]) << "word " << k;
}

class SettingsLoad : public SettingsTest {};

}  // namespace

// SetUp has erased the page, so the marker reads 0xFFFF and the load falls back to the built-in
// values.
TEST_F(SettingsLoad, BlankPageGivesEveryBuiltInValueAndAnErasedSerial) {
    Get_Printer_Base_Setting();
    expect_builtin_stored_fields(Setting);
    expect_load_fields(Setting);
    EXPECT_EQ(Setting.max_jerk, 20.0f);
    // Steps per mm times maximum acceleration, rounded up: 80.2649 * 5000 = 401324.5 gives 401325,
    // and 95 * 800 = 76000 for E. The minimum rate is the smallest product of steps and jerk, here
    // E with 95 * 5 = 475.
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[X_AXIS], 401325u);
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[Y_AXIS], 401325u);
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[Z_AXIS], 401325u);
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[E_AXIS], 76000u);
    EXPECT_EQ(Setting.min_rate, 475u);
    // The serial is copied even without a valid marker, so an erased page shows through as 0xFF
    // bytes.
    for (char c : Setting.SN) EXPECT_EQ(static_cast<uint8_t>(c), 0xFF);
    // Fields the load does not touch stay at their power-up zero.
    EXPECT_EQ(Setting.unit, 0);
    EXPECT_EQ(Setting.fanspeed, 0);
    EXPECT_EQ(Setting.hotend_enable[4], DISABLE);
    EXPECT_EQ(Setting.max_temperature[4], 0.0f);
}

TEST_F(SettingsLoad, InvalidMarkerIgnoresTheDataButKeepsTheSerial) {
    image::write_counting_image();
    image::put_u16(0, 0x55AA);  // byte-swapped marker is not valid
    Get_Printer_Base_Setting();
    expect_builtin_stored_fields(Setting);
    EXPECT_EQ(memcmp(Setting.SN, "ABCDEFGHIJKLMNOP", 16), 0);
}

// Word k holds k + 1, so the values are all different and two swapped words cannot go unnoticed.
// The largest, 100, also fits the uint8_t fields.
TEST_F(SettingsLoad, ValidImageSetsEveryStoredFieldFromItsWord) {
    image::write_counting_image();
    Get_Printer_Base_Setting();
    const auto v = image::stored_fields(Setting);
    for (unsigned k = 0; k < image::WORDS; k++)
        EXPECT_EQ(v[k], static_cast<float>(k + 1)) << "word " << k;
    expect_load_fields(Setting);
    EXPECT_EQ(memcmp(Setting.SN, "ABCDEFGHIJKLMNOP", 16), 0);
}

// Separates what a reload resets from what it keeps: slots 0 to 3 and the fixed fields return to
// their load values, while slot 4, fanspeed and unit keep what was set at run time.
TEST_F(SettingsLoad, ReloadSetsLoadFieldsAgainAndLeavesSlotFourAndUntouchedFields) {
    Get_Printer_Base_Setting();
    Setting.targe_temperature[NOZZLE0] = 210;
    Setting.hotend_enable[BED] = DISABLE;
    Setting.Kp[NOZZLE1] = 1;
    Setting.extrude_multiply = 150;
    Setting.targe_temperature[4] = 55;
    Setting.hotend_enable[4] = ENABLE;
    Setting.fanspeed = 128;
    Setting.unit = 1;
    Get_Printer_Base_Setting();
    expect_load_fields(Setting);
    EXPECT_EQ(Setting.targe_temperature[4], 55.0f);
    EXPECT_EQ(Setting.hotend_enable[4], ENABLE);
    EXPECT_EQ(Setting.fanspeed, 128);
    EXPECT_EQ(Setting.unit, 1);
}

TEST_F(SettingsLoad, StoredNozzleZeroGainsNeverReachTheOtherNozzles) {
    image::write_counting_image();
    Get_Printer_Base_Setting();
    EXPECT_EQ(Setting.Kp[NOZZLE0], 1.0f);
    EXPECT_EQ(Setting.Ki[NOZZLE0], 2.0f);
    EXPECT_EQ(Setting.Kd[NOZZLE0], 3.0f);
    EXPECT_EQ(Setting.Kp[BED], 4.0f);
    expect_load_fields(Setting);  // NOZZLE1/2 carry the built-in gains
}

// The fraction is dropped first, then the high bits: 300.5 becomes 300, which is 300 - 256 = 44 in
// a uint8_t; 70000 becomes 4464 in 16 bits and 112 in 8. Converting an out-of-range float straight
// to a small unsigned type is undefined in C++, so these results need a wider integer in between.
TEST_F(SettingsLoad, IntegerWordsAreTruncatedTowardZeroAndNarrowed) {
    struct Case {
        float stored;
        uint8_t as_u8;
        uint16_t as_u16;
    };
    const Case cases[] = {
        {240.9f, 240, 240},    {300.5f, 44, 300}, {-1.7f, 255, 65535},
        {70000.0f, 112, 4464}, {0.99f, 0, 0},     {-0.99f, 0, 0},
    };
    for (const Case &c : cases) {
        image::write_counting_image();
        image::put_word(44, c.stored);  // motor_direction[X]: any value accepted
        image::put_word(7, c.stored);   // Preheat_conf PLA nozzle
        Get_Printer_Base_Setting();
        EXPECT_EQ(Setting.motor_direction[X_AXIS], c.as_u8) << c.stored;
        EXPECT_EQ(Setting.Preheat_conf[0][1], c.as_u16) << c.stored;
    }
}

// Each case gives the inputs per axis in X, Y, Z, E order and then the results. In the last one,
// 80.1 * 1.25 = 100.125 makes the minimum rate 101, so that value is rounded up as well.
TEST_F(SettingsLoad, DerivedValuesFollowTheStoredImage) {
    struct Case {
        float jerks[4];
        float steps[4];
        uint16_t amax[4];
        float max_jerk;
        uint32_t min_rate;
        uint32_t axis_steps[4];
    };
    const Case cases[] = {
        // max_z_jerk 30, everything else built-in
        {{20, 20, 30, 5},
         {80.2649f, 80.2649f, 80.2649f, 95},
         {5000, 5000, 5000, 800},
         30,
         475,
         {401325, 401325, 401325, 76000}},
        // the largest jerk on E; the slowest axis is X (100 * 0.5 = 50)
        {{0.5f, 2, 3, 40},
         {100, 200, 400, 10},
         {1000, 3, 7, 65535},
         40,
         50,
         {100000, 600, 2800, 655350}},
        // products that are not integers round up: 80.1 * 3 = 240.3 -> 241
        {{1.25f, 1.25f, 1.25f, 1.25f},
         {80.1f, 80.1f, 80.1f, 80.1f},
         {3, 3, 3, 3},
         1.25f,
         101,
         {241, 241, 241, 241}},
    };
    for (const Case &c : cases) {
        image::write_counting_image();
        for (unsigned i = 0; i < 4; i++) {
            // Jerks start at word 13, steps per mm at word 28 and maximum accelerations at word
            // 23. The other words keep their counting values.
            image::put_word(13 + i, c.jerks[i]);
            image::put_word(28 + i, c.steps[i]);
            image::put_word(23 + i, c.amax[i]);
        }
        Get_Printer_Base_Setting();
        EXPECT_EQ(Setting.max_jerk, c.max_jerk);
        EXPECT_EQ(Setting.min_rate, c.min_rate);
        for (unsigned i = 0; i < 4; i++)
            EXPECT_EQ(Setting.axis_steps_per_sqr_second[i], c.axis_steps[i]) << i;
    }
}

// Derived values are worked out during a load, not when a field changes. Code that edits steps or
// jerks at run time goes on with the old results until the record is stored and loaded again.
TEST_F(SettingsLoad, RunTimeChangesLeaveDerivedValuesUntilTheNextLoad) {
    Get_Printer_Base_Setting();
    Setting.steps_per_mm[X_AXIS] = 160;
    Setting.max_z_jerk = 40;
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[X_AXIS], 401325u);
    EXPECT_EQ(Setting.max_jerk, 20.0f);
    Store_Memory();
    Get_Printer_Base_Setting();
    // 160 * 5000 = 800000, from the steps just stored and the built-in acceleration.
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[X_AXIS], 800000u);
    EXPECT_EQ(Setting.max_jerk, 40.0f);
}
