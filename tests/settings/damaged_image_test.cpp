// A valid marker over damaged words: values that would later divide by zero or
// make NaN/inf fall back to their built-in values; unusual values are kept.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "Command_delta.h"
#include "planner.h"
#include "settings_image.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Word numbers of the image.
enum : unsigned {
    // Enumerators without a number go on from the one above, so W_JERK_Y is 14 and W_STEPS_E is
    // 31. The numbers index image::BUILTIN and the result of stored_fields too, so they have to
    // follow the stored layout.
    W_KP0 = 0,
    W_ACCEL = 12,
    W_JERK_X = 13,
    W_JERK_Y,
    W_JERK_Z,
    W_JERK_E,
    W_FEED_X = 17,
    W_FEED_E = 20,
    W_MIN_FEED = 21,
    W_MIN_TRAVEL = 22,
    W_AMAX_Z = 25,
    W_RETRACT = 27,
    W_STEPS_X = 28,
    W_STEPS_Y,
    W_STEPS_Z,
    W_STEPS_E,
    W_MIN_POS_X = 32,
    W_MAX_POS_Z = 37,
    W_HOME_SPEED_Y = 42,
    W_DIR_E2 = 49,
    W_OFP_MIN = 62,
    W_OFP_MAX = 63,
    // A gradient takes four words, which puts the one with index 3 at 64 + 3 * 4 = 76. Words +2
    // and +3 of each are its start and end height.
    W_CUSTOM0 = 64,
    W_CUSTOM3 = 76,
    W_Z_OFFSET = 88,
    W_SEGMENTS = 89,
    W_ROD = 90,
    W_SMOOTH = 91,
    W_EFFECTOR = 92,
    W_CARRIAGE = 93,
    W_RADIUS = 94,
    W_RADIUS_ERROR = 95,
    W_PRINTABLE = 96,
    W_ADJ_Z = 99,
};

// One word of the image replaced by a float, also where the field it loads into is an integer.
struct Write {
    unsigned word;
    float value;
};
// A word listed in writes but not in fall_back has to load exactly as written, and a word in
// neither list has to keep its counting value. A NaN therefore needs an entry in fall_back, since
// it compares unequal even to itself.
struct Case {
    const char *what;
    std::vector<Write> writes;
    std::vector<unsigned> fall_back;  // words expected at their built-in values
};

// These words fall back as a group: one unusable value among them replaces all seven, because they
// only make sense together.
const std::vector<unsigned> GEOMETRY = {W_ROD,    W_SMOOTH,       W_EFFECTOR, W_CARRIAGE,
                                        W_RADIUS, W_RADIUS_ERROR, W_PRINTABLE};

// Integer fields are judged after conversion: 0.5 and -0.5 truncate to 0, and 65536 or 256 become
// 0 once narrowed to 16 or 8 bits. Gradient heights fall back in pairs, so a NaN in word 79 alone
// also restores word 78.
const Case damaged[] = {
    {"steps_per_mm zero", {{W_STEPS_X, 0}}, {W_STEPS_X}},
    {"steps_per_mm negative", {{W_STEPS_Y, -80}}, {W_STEPS_Y}},
    {"steps_per_mm NaN", {{W_STEPS_E, NaN}}, {W_STEPS_E}},
    {"steps_per_mm beyond 32-bit step targets", {{W_STEPS_Z, 1e9f}}, {W_STEPS_Z}},
    {"acceleration zero", {{W_ACCEL, 0}}, {W_ACCEL}},
    {"acceleration inf", {{W_ACCEL, INF}}, {W_ACCEL}},
    {"retract acceleration negative", {{W_RETRACT, -3000}}, {W_RETRACT}},
    {"retract acceleration huge", {{W_RETRACT, 1e12f}}, {W_RETRACT}},
    {"jerks zero, NaN, negative, inf",
     {{W_JERK_X, 0}, {W_JERK_Y, NaN}, {W_JERK_Z, -1}, {W_JERK_E, INF}},
     {W_JERK_X, W_JERK_Y, W_JERK_Z, W_JERK_E}},
    {"max feed rate zero and narrowing to zero",
     {{W_FEED_X, 0}, {W_FEED_E, 65536}},
     {W_FEED_X, W_FEED_E}},
    {"max feed rate NaN converts to zero", {{W_FEED_X, NaN}}, {W_FEED_X}},
    {"feed-rate floors zero",
     {{W_MIN_FEED, 0.5f}, {W_MIN_TRAVEL, 256}},
     {W_MIN_FEED, W_MIN_TRAVEL}},
    {"max acceleration zero", {{W_AMAX_Z, 0}}, {W_AMAX_Z}},
    {"homing speed zero", {{W_HOME_SPEED_Y, -0.5f}}, {W_HOME_SPEED_Y}},
    {"segments per second zero", {{W_SEGMENTS, 0}}, {W_SEGMENTS}},
    {"segments per second huge", {{W_SEGMENTS, 1e7f}}, {W_SEGMENTS}},
    {"gain, offset, limit and adjustment not finite",
     {{W_KP0, NaN}, {W_Z_OFFSET, -INF}, {W_MIN_POS_X, NaN}, {W_MAX_POS_Z, INF}, {W_ADJ_Z, NaN}},
     {W_KP0, W_Z_OFFSET, W_MIN_POS_X, W_MAX_POS_Z, W_ADJ_Z}},
    {"gradient of zero height",
     {{W_CUSTOM0 + 2, 5}, {W_CUSTOM0 + 3, 5}},
     {W_CUSTOM0 + 2, W_CUSTOM0 + 3}},
    {"gradient height NaN", {{W_CUSTOM3 + 3, NaN}}, {W_CUSTOM3 + 2, W_CUSTOM3 + 3}},
    {"tiny steps_per_mm", {{W_STEPS_Y, 1e-30f}}, {W_STEPS_Y}},
    {"gradient heights whose difference overflows",
     {{W_CUSTOM3 + 2, -3e38f}, {W_CUSTOM3 + 3, 3e38f}},
     {W_CUSTOM3 + 2, W_CUSTOM3 + 3}},
    {"rod shorter than the radius", {{W_ROD, 0.5f}}, GEOMETRY},
    {"rod negative", {{W_ROD, -460}}, GEOMETRY},
    {"radius error NaN", {{W_RADIUS_ERROR, NaN}}, GEOMETRY},
    {"offsets whose sum overflows", {{W_SMOOTH, 3e38f}, {W_RADIUS_ERROR, 3e38f}}, GEOMETRY},
};

// With fall_back empty, expect_case demands every written value back unchanged. The values of
// 10000 and 100000 sit exactly on the bounds that expect_safe_for_the_firmware allows, so a loader
// that excluded its own limit would fail here.
const Case unusual[] = {
    {"negative offsets, limits and gains",
     {{W_Z_OFFSET, -2.5f}, {W_MIN_POS_X, -1000}, {W_KP0, -3}, {W_ADJ_Z, -9}},
     {}},
    {"fine steps and high accelerations at their limits",
     {{W_STEPS_X, 10000}, {W_ACCEL, 100000}, {W_RETRACT, 100000}, {W_SEGMENTS, 10000}},
     {}},
    {"slow machine", {{W_FEED_X, 1}, {W_MIN_FEED, 1}, {W_JERK_X, 0.01f}, {W_STEPS_E, 0.5f}}, {}},
    {"mixing limits crossed and above 100", {{W_OFP_MIN, 60}, {W_OFP_MAX, 250}}, {}},
    {"gradient running downwards", {{W_CUSTOM0 + 2, 30}, {W_CUSTOM0 + 3, 10}}, {}},
    {"odd motor direction value", {{W_DIR_E2, 7}}, {}},
    {"geometry with negative radius error",
     {{W_ROD, 300}, {W_SMOOTH, 200}, {W_EFFECTOR, 30}, {W_CARRIAGE, 20}, {W_RADIUS_ERROR, -40}},
     {}},
};

class DamagedImage : public SettingsTest {
protected:
    // Builds the expected words in three layers, each overriding the one before: counting values,
    // the writes of the case, then the built-in values. For a zero in W_STEPS_X, word 28 goes from
    // 29 to 0 to BUILTIN[28]. Comparing all words also catches a repair that touches a
    // neighbouring field.
    static void expect_case(const Case &c) {
        image::write_counting_image();
        std::array<float, image::WORDS> expected{};
        for (unsigned k = 0; k < image::WORDS; k++) expected[k] = static_cast<float>(k + 1);
        for (const Write &w : c.writes) {
            image::put_word(w.word, w.value);
            expected[w.word] = w.value;
        }
        // Has to come after the writes, as most words that fall back were also written and would
        // otherwise be expected at their damaged value.
        for (unsigned k : c.fall_back) expected[k] = image::BUILTIN[k];
        Get_Printer_Base_Setting();
        const auto got = image::stored_fields(Setting);
        for (unsigned k = 0; k < image::WORDS; k++)
            EXPECT_EQ(got[k], expected[k]) << c.what << ", word " << k;
    }
};

// What the motion, homing and mixing code divides by or takes roots of.
void expect_safe_for_the_firmware(const char *what) {
    SCOPED_TRACE(what);
    // A failed ASSERT returns from this helper only, so the calling test carries on with its next
    // case or has to look at HasFailure itself.
    for (float v : image::stored_fields(Setting)) ASSERT_TRUE(isfinite(v));
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_GT(Setting.steps_per_mm[i], 0.0f);
        EXPECT_LE(Setting.steps_per_mm[i], 10000.0f);
        EXPECT_NE(Setting.max_feedrate[i], 0);
        EXPECT_NE(Setting.max_acceleration[i], 0);
        EXPECT_GT(Setting.axis_steps_per_sqr_second[i], 0u);
        // UINT32_MAX itself is refused, so a rate clamped to the top of the range counts as a
        // failure.
        EXPECT_LT(Setting.axis_steps_per_sqr_second[i], UINT32_MAX);
    }
    for (float a : {Setting.acceleration, Setting.retract_acceleration}) {
        EXPECT_GT(a, 0.0f);
        EXPECT_LE(a, 100000.0f);
    }
    for (float j :
         {Setting.max_x_jerk, Setting.max_y_jerk, Setting.max_z_jerk, Setting.max_e_jerk}) {
        EXPECT_GT(j, 0.0f);
    }
    EXPECT_TRUE(isfinite(Setting.max_jerk));
    EXPECT_GT(Setting.min_rate, 0u);
    EXPECT_NE(Setting.min_feedrate, 0);
    EXPECT_NE(Setting.min_travel_feedrate, 0);
    for (unsigned t = 0; t < 3; t++) {
        EXPECT_NE(Setting.home_speed[t], 0);
        // A positive steps_per_mm is not enough by itself: at a homing speed of 1, a value of
        // 1e-34 would give 1e39, which is past the largest float and becomes inf.
        EXPECT_TRUE(isfinite(100000.0f / (Setting.home_speed[t] * Setting.steps_per_mm[t])));
    }
    EXPECT_GT(Setting.delta_segments_per_sec, 0.0f);
    for (unsigned j = 0; j < 6; j++) {
        const float thickness =
            Setting.custom_conf_end_height[j] - Setting.custom_conf_start_height[j];
        // Two finite heights can still give an unusable difference: -3e38 and 3e38 overflow to
        // inf, and equal heights give 0. A negative thickness passes, since a gradient may run
        // downwards.
        EXPECT_TRUE(isfinite(thickness) && thickness != 0.0f) << j;
    }
    // The kinematics reach the centre of the bed, and a move plans to finite speeds.
    Delta_Init();
    const float centre[3] = {0, 0, 0};
    // The result is left in the global delta, which the check below and the planned move both
    // read, so a failure has to stop here.
    ASSERT_TRUE(calculate_delta(centre));
    for (float h : delta) EXPECT_TRUE(isfinite(h));
    // Earlier cases of the same test have each queued a move, so the planner is set up afresh
    // before this one.
    plan_init();
    Plan_buffer_line(delta[0] + 10, delta[1] + 10, delta[2] + 10, 5, 50, 0);
    // The block at the tail is read next and means nothing if the move was not queued.
    ASSERT_NE(block_buffer_head, block_buffer_tail);
    const block_t &b = block_buffer[block_buffer_tail];
    for (float v : {b.nominal_speed, b.entry_speed, b.safe_speed, b.acceleration, b.millimeters})
        EXPECT_TRUE(isfinite(v));
    EXPECT_GT(b.nominal_timer, 0);
    EXPECT_GT(b.first_timer, 0);
}

}  // namespace

// Each case starts from a complete counting image, so no damage carries over. The exact comparison
// comes first, then the check that the firmware can work with the result.
TEST_F(DamagedImage, UnsafeFieldsFallBackOnTheirOwn) {
    for (const Case &c : damaged) {
        expect_case(c);
        expect_safe_for_the_firmware(c.what);
    }
}

TEST_F(DamagedImage, UnusualButSoundValuesAreKept) {
    for (const Case &c : unusual) {
        expect_case(c);
        expect_safe_for_the_firmware(c.what);
    }
}

TEST_F(DamagedImage, AnyImageContentLoadsSafely) {
    // The fixed seed makes a failing round come back under the same number. The generator runs on
    // between rounds, so reproducing one means running those before it as well.
    std::mt19937 rng(12345);
    // Random bits seldom hit the edge patterns of a float, so about a quarter of the words are
    // drawn from this list.
    const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x7FC00000u, 0xFFC00000u, 0x7F800000u,
                                 0xFF800000u, 0x00000001u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x3F800000u};
    for (unsigned round = 0; round < 300; round++) {
        image::write_counting_image();
        for (unsigned k = 0; k < image::WORDS; k++) {
            switch (rng() % 4) {
            case 0: image::put_bits(k, rng()); break;
            case 1: image::put_bits(k, specials[rng() % std::size(specials)]); break;
            case 2:
                // Gives whole numbers from -1000 to 1000. The cast to int comes before the
                // subtraction because the generator's type is unsigned, and a remainder of 0 would
                // otherwise wrap to a huge value.
                image::put_word(k, static_cast<float>(static_cast<int>(rng() % 2001) - 1000));
                break;
            default: break;  // keep the counting value
            }
        }
        // Clears what the previous round loaded, so that a field the loader skips cannot pass with
        // an old good value.
        memset(&Setting, 0, sizeof Setting);
        Get_Printer_Base_Setting();
        expect_safe_for_the_firmware("random image");
        // Also sees the ASSERT failures inside the helper, which do not end this test. Stopping at
        // the first bad round keeps the report to one image.
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

TEST_F(DamagedImage, AllWordsNaNLoadsTheBuiltInValuesButStaysValid) {
    image::write_counting_image();
    for (unsigned k = 0; k < image::WORDS; k++) image::put_word(k, NaN);
    Get_Printer_Base_Setting();
    auto got = image::stored_fields(Setting);
    // Integer words: NaN converts to 0, which only the non-zero fields refuse.
    for (unsigned k = 0; k < image::WORDS; k++) {
        // A NaN left in a float field differs from 0 too, so it reaches the comparison and fails
        // there.
        if (got[k] != 0.0f) {
            EXPECT_EQ(got[k], image::BUILTIN[k]) << k;
        }
    }
    expect_safe_for_the_firmware("all NaN");
}
