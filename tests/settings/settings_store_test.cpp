// Storing the settings record: image bytes, round trip, reload of the defaults.
#include <gtest/gtest.h>
#include <string.h>

#include "settings_image.h"
#include "stmflash.h"

namespace {

class SettingsStore : public SettingsTest {};

// Distinct, non-built-in values in every stored field (integers at the ends of
// their ranges where that is legal for the field).
void set_unusual_values() {
    // Floats must come back bit for bit. 0.001 has no exact binary form, so any detour through
    // text or scaling would show up in the exact comparison.
    Setting.Kp[NOZZLE0] = 123.25f, Setting.Ki[NOZZLE0] = -0.5f, Setting.Kd[NOZZLE0] = 1e-3f;
    Setting.Kp[BED] = 7, Setting.Ki[BED] = 8, Setting.Kd[BED] = 9;
    // The arrays are copied as raw bytes, so the element type and count of each local array must
    // match those of the field.
    const uint16_t presets[2][3] = {{255, 215, 60}, {0, 65535, 110}};
    memcpy(Setting.Preheat_conf, presets, sizeof presets);
    Setting.acceleration = 1234.5f;
    Setting.max_x_jerk = 11, Setting.max_y_jerk = 12, Setting.max_z_jerk = 13,
    Setting.max_e_jerk = 2.5f;
    // 65535 survives the trip through a float word because a float holds every integer up to 2^24
    // exactly.
    const uint16_t feed[4] = {1, 65535, 300, 25};
    memcpy(Setting.max_feedrate, feed, sizeof feed);
    Setting.min_feedrate = 255, Setting.min_travel_feedrate = 1;
    const uint16_t amax[4] = {65535, 1, 3000, 400};
    memcpy(Setting.max_acceleration, amax, sizeof amax);
    Setting.retract_acceleration = 1500;
    const float spm[4] = {100, 160.5f, 3200, 415};
    memcpy(Setting.steps_per_mm, spm, sizeof spm);
    const float minp[3] = {-150, -150.25f, -1}, maxp[3] = {150, 151, 333.3f};
    memcpy(Setting.min_position, minp, sizeof minp);
    memcpy(Setting.max_position, maxp, sizeof maxp);
    const uint8_t home[3] = {0, 1, 0};
    memcpy(Setting.home_position, home, sizeof home);
    const uint16_t hs[3] = {1, 65535, 200};
    memcpy(Setting.home_speed, hs, sizeof hs);
    const uint8_t dir[6] = {0, 0, 1, 0, 0, 255};
    memcpy(Setting.motor_direction, dir, sizeof dir);
    const uint8_t lvl[6] = {0, 1, 0, 1, 0, 1}, st[6] = {1, 1, 0, 0, 1, 255};
    memcpy(Setting.endstop_level, lvl, sizeof lvl);
    memcpy(Setting.endstop_status, st, sizeof st);
    Setting.mixer_ofp_min = 10, Setting.mixer_ofp_max = 90;
    // Every slot gets its own numbers, percentages 10 to 15 and 90 down to 85, so mixed-up slots
    // or swapped start and end values are noticed.
    for (unsigned j = 0; j < 6; j++) {
        Setting.custom_conf_start_percent[j] = static_cast<uint8_t>(10 + j);
        Setting.custom_conf_end_percent[j] = static_cast<uint8_t>(90 - j);
        Setting.custom_conf_start_height[j] = 0.2f * static_cast<float>(j);
        Setting.custom_conf_end_height[j] = 50.5f + static_cast<float>(j);
    }
    Setting.z_offset = -0.35f;
    Setting.delta_segments_per_sec = 120;
    Setting.delta_diagonal_rod = 300;
    // These values have to pass the load's geometry check together: ((200 - 30) - 20) + 1.5 gives
    // a radius of 151.5 against a rod of 300. Change them as a group, or the round trip may no
    // longer return what was stored.
    Setting.delta_smooth_rod_offset = 200;
    Setting.delta_effector_offset = 30;
    Setting.delta_carriage_offset = 20;
    Setting.delta_radius = 151;
    Setting.delta_radius_error = 1.5f;
    Setting.delta_printable_radius = 120;
    Setting.endstop_adj[0] = -0.5f, Setting.endstop_adj[1] = 0.25f, Setting.endstop_adj[2] = -2;
    memcpy(Setting.SN, "0123456789abcdef", 16);  // all 16 used, no NUL
}

}  // namespace

TEST_F(SettingsStore, RoundTripKeepsEveryStoredFieldAndTheSerial) {
    Get_Printer_Base_Setting();
    set_unusual_values();
    const auto before = image::stored_fields(Setting);
    Store_Memory();
    // Clears the record so that the values compared below can only come from flash.
    memset(&Setting, 0, sizeof Setting);
    Get_Printer_Base_Setting();
    const auto after = image::stored_fields(Setting);
    for (unsigned k = 0; k < image::WORDS; k++) EXPECT_EQ(after[k], before[k]) << "word " << k;
    EXPECT_EQ(memcmp(Setting.SN, "0123456789abcdef", 16), 0);
}

// Checks the bytes through the test's own decoder. A round trip alone would miss an encoder and a
// decoder that share the same mistake.
TEST_F(SettingsStore, ImageBytesFollowTheFormat) {
    // Something behind the image that every write must keep.
    for (unsigned i = 0x200; i < 2048; i++) image::page()[i] = static_cast<uint8_t>(i * 7);
    // The page before it is no business of the store.
    image::page()[-1] = 0x5A;
    Get_Printer_Base_Setting();
    memcpy(Setting.SN, "SN-0001\0\0\0\0\0\0\0\0\0", 16);
    Store_Memory();

    // The marker 0xAA55 is stored low byte first.
    EXPECT_EQ(image::page()[0], 0x55);
    EXPECT_EQ(image::page()[1], 0xAA);
    // ABS preset nozzle 240 is word 10 at page offset 0x2A: the float 240.0.
    const uint8_t preset[4] = {0x00, 0x00, 0x70, 0x43};
    // 240.0 is 1.875 * 2^7, bit pattern 0x43700000, stored low byte first.
    EXPECT_EQ(memcmp(image::page() + 2 + 4 * 10, preset, 4), 0);
    for (unsigned k = 0; k < image::WORDS; k++)
        EXPECT_EQ(image::get_word(k), image::BUILTIN[k]) << k;
    EXPECT_EQ(memcmp(image::page() + image::SN_OFFSET, "SN-0001\0\0\0\0\0\0\0\0\0", 16), 0);
    // The serial ends at 0x192 + 16 = 0x1A2. From there to 0x200 the store writes zeros, although
    // the page was erased to 0xFF before.
    for (unsigned i = 0x1A2; i < 0x200; i++) EXPECT_EQ(image::page()[i], 0) << std::hex << i;
    for (unsigned i = 0x200; i < 2048; i++)
        ASSERT_EQ(image::page()[i], static_cast<uint8_t>(i * 7)) << std::hex << i;
    EXPECT_EQ(image::page()[-1], 0x5A);
}

TEST_F(SettingsStore, ImageWrittenElsewhereLoadsAndStoresBackToTheSameBytes) {
    image::write_counting_image();
    for (unsigned i = 0x1A2; i < 0x200; i++) image::page()[i] = 0;
    const auto written = image::page_copy();
    Get_Printer_Base_Setting();
    // Without this erase the page would already hold the expected bytes, and a store that wrote
    // nothing would pass.
    sim::flash_fill_erased();
    Store_Memory();
    EXPECT_EQ(image::page_copy(), written);
}

TEST_F(SettingsStore, RestoreDefaultsAfterAStoreKeepsTheSerial) {
    Get_Printer_Base_Setting();
    set_unusual_values();
    Store_Memory();
    Restore_Defaults();
    const auto v = image::stored_fields(Setting);
    for (unsigned k = 0; k < image::WORDS; k++) EXPECT_EQ(v[k], image::BUILTIN[k]) << "word " << k;
    EXPECT_EQ(memcmp(Setting.SN, "0123456789abcdef", 16), 0);
    // Programming flash only clears bits, so turning 0xAA55 back into 0xFFFF takes an erase. The
    // data checked next must therefore have been written back afterwards.
    EXPECT_EQ(image::get_u16(0), 0xFFFF);
    EXPECT_EQ(image::get_word(12), 1234.5f);  // data still present, only invalidated

    // The record already holds the defaults, so it is cleared to show that the load itself rejects
    // the page and supplies them.
    memset(&Setting, 0, sizeof Setting);
    Get_Printer_Base_Setting();  // a later load without a store
    EXPECT_EQ(image::stored_fields(Setting), image::BUILTIN);
    EXPECT_EQ(memcmp(Setting.SN, "0123456789abcdef", 16), 0);

    // A store over the invalidated page writes the new image whole.
    Setting.acceleration = 4000;
    Store_Memory();
    memset(&Setting, 0, sizeof Setting);
    Get_Printer_Base_Setting();
    EXPECT_EQ(Setting.acceleration, 4000.0f);
    // The invalidated page still held 11 for this field. Reading 20 shows that the store replaced
    // the old data as a whole, not just the acceleration that changed.
    EXPECT_EQ(Setting.max_x_jerk, 20.0f);
    EXPECT_EQ(memcmp(Setting.SN, "0123456789abcdef", 16), 0);
}

// An erased marker is already invalid, so there is nothing to invalidate and no reason to wear the
// flash. The record must still receive the defaults.
TEST_F(SettingsStore, RestoreDefaultsOnABlankPageWritesNothing) {
    Restore_Defaults();
    EXPECT_EQ(sim::flash_op_count(), 0u);
    EXPECT_EQ(image::stored_fields(Setting), image::BUILTIN);
}

// The record is deliberately not cleared before the second load: the 11 and 12 set for the other
// nozzles must be overwritten by the built-in gain, neither kept nor replaced by the 10 of
// NOZZLE0.
TEST_F(SettingsStore, StoredNozzleZeroGainsDoNotReachNozzlesOneAndTwo) {
    Get_Printer_Base_Setting();
    Setting.Kp[NOZZLE0] = 10, Setting.Ki[NOZZLE0] = 20, Setting.Kd[NOZZLE0] = 30;
    Setting.Kp[NOZZLE1] = 11, Setting.Kp[NOZZLE2] = 12;
    Store_Memory();
    Get_Printer_Base_Setting();
    EXPECT_EQ(Setting.Kp[NOZZLE0], 10.0f);
    for (unsigned h : {NOZZLE1, NOZZLE2}) {
        EXPECT_EQ(Setting.Kp[h], 608.0453f);
        EXPECT_EQ(Setting.Ki[h], 36.63054f);
        EXPECT_EQ(Setting.Kd[h], 2709.1948f);
    }
}

// Counts flash operations over three stores: onto a blank page, with no change, and with one field
// changed.
TEST_F(SettingsStore, StoreWearsTheFlashOnlyAsMuchAsNeeded) {
    Get_Printer_Base_Setting();
    Store_Memory();  // blank page: programmed in place
    const auto first = image::page_copy();
    const uint32_t blank_ops = sim::flash_op_count();
    Store_Memory();  // nothing changed: nothing written
    EXPECT_EQ(sim::flash_op_count(), blank_ops);
    Setting.z_offset = 1;
    Store_Memory();  // one erase, then the same number of programmed half-words
    // The counter runs on across the stores. If the first took 256 operations, the second adds
    // none and the third adds 257, ending at 513.
    EXPECT_EQ(sim::flash_op_count() - blank_ops, blank_ops + 1);
    EXPECT_NE(image::page_copy(), first);
}
