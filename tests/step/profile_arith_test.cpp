// The step tick's cheap profile arithmetic against the arithmetic it replaces:
//     rate   = floor(double(float(time) * acceleration_rate))   (uint32)
//     period = lround(8000000.0 / double(float(rate)))           (16-bit register)
// Every product the tick forms is a float, so the floor replacement is checked for
// every float the product can be; the period replacement for every rate whose
// period is a valid register value. Together they cover every input the tick sees.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "step_motor.h"

namespace {

float float_of_bits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t double_floor(float p) { return static_cast<uint32_t>(floor(static_cast<double>(p))); }

long double_period(uint32_t rate) {
    return lround(8000000.0 / static_cast<double>(static_cast<float>(rate)));
}

// The non-negative floats below 2^32 are the bit patterns 0 .. 0x4F7FFFFF (positive
// floats order like their bit patterns). Split into slices so that ctest can run
// them side by side.
constexpr uint32_t FLOAT_LIMIT_BITS = 0x4F800000u;  // 2^32
constexpr uint32_t FLOAT_SLICES = 8;

class FloorOfEveryFloat : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FloorOfEveryFloat, TruncationEqualsDoubleFloor) {
    const uint32_t slice = (FLOAT_LIMIT_BITS + FLOAT_SLICES - 1) / FLOAT_SLICES;
    const uint32_t first = GetParam() * slice;
    const uint32_t last = first + slice < FLOAT_LIMIT_BITS ? first + slice : FLOAT_LIMIT_BITS;
    uint64_t mismatches = 0;
    uint32_t first_bad = 0;
    for (uint32_t bits = first; bits < last; bits++) {
        const float p = float_of_bits(bits);
        if (step_floor_u32(p) != double_floor(p)) {
            if (mismatches++ == 0) first_bad = bits;
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first mismatch at float bits 0x" << std::hex << first_bad;
}

INSTANTIATE_TEST_SUITE_P(AllSlices, FloorOfEveryFloat, ::testing::Range(0u, FLOAT_SLICES));

TEST(StepFloor, ProductsTheDoubleArithmeticCannotConvertSaturate) {
    EXPECT_EQ(step_floor_u32(4294967296.0f), UINT32_MAX);
    EXPECT_EQ(step_floor_u32(float_of_bits(0x4F7FFFFFu)), 4294967040u);  // largest below 2^32
    EXPECT_EQ(step_floor_u32(INFINITY), UINT32_MAX);
    EXPECT_EQ(step_floor_u32(NAN), UINT32_MAX);
    EXPECT_EQ(step_floor_u32(-0.0f), 0u);
    EXPECT_EQ(step_floor_u32(-5.5f), 0u);
}

// The conversion of the time to float, for every 32-bit value, bit for bit.
constexpr uint32_t TIME_SLICES = 8;

class FloatOfEveryTime : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FloatOfEveryTime, SameBitsAsTheConversion) {
    const uint64_t slice = (uint64_t{1} << 32) / TIME_SLICES;
    const uint64_t first = GetParam() * slice, last = first + slice;
    uint64_t mismatches = 0;
    uint32_t first_bad = 0;
    for (uint64_t t = first; t < last; t++) {
        const float mine = step_float_of(static_cast<uint32_t>(t));
        const float plain = static_cast<float>(static_cast<uint32_t>(t));
        if (memcmp(&mine, &plain, sizeof mine) != 0) {
            if (mismatches++ == 0) first_bad = static_cast<uint32_t>(t);
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first mismatch at " << first_bad;
}

INSTANTIATE_TEST_SUITE_P(AllSlices, FloatOfEveryTime, ::testing::Range(0u, TIME_SLICES));

// Every rate whose double-precision period fits the register: 123 .. 16,000,000.
TEST(StepPeriod, IntegerDivisionEqualsDoubleLroundForEveryValidRate) {
    uint64_t mismatches = 0;
    uint32_t first_bad = 0;
    for (uint32_t rate = STEP_RATE_SLOWEST; rate <= STEP_RATE_FASTEST; rate++) {
        const long plain = double_period(rate);
        if (plain < 1 || plain > 65535 || step_period(rate) != plain) {
            if (mismatches++ == 0) first_bad = rate;
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first mismatch at rate " << first_bad;
}

// The range is exactly the valid one: just outside it the double-precision period would be
// written wrapped (low 16 bits of 65574...) or as 0, which stops the timer.
TEST(StepPeriod, RatesOutsideTheRegisterRangeAreClamped) {
    for (uint32_t rate = 1; rate < STEP_RATE_SLOWEST; rate++) {
        EXPECT_GT(double_period(rate), 65535) << rate;
        EXPECT_EQ(step_period(rate), STEP_PERIOD_LONGEST) << rate;
    }
    EXPECT_EQ(step_period(0), STEP_PERIOD_LONGEST);  // a rate of 0 would divide by zero
    for (uint32_t rate : {16000001u, 16777216u, 16777217u, 100000000u, UINT32_MAX}) {
        EXPECT_EQ(double_period(rate), 0) << rate;
        EXPECT_EQ(step_period(rate), 1u) << rate;
    }
}

// The integer floor of the ramp's product against the float multiply it replaces.
// Its result depends on t, the significand of a and the exponent of a: every t that
// takes the integer path for a set of accelerations (the planner's, and significands
// that make many ties and carries), and every significand of a at each exponent for a
// set of times; the exponents cover both edges of the integer path and the library
// path beyond them.
// The reference: the float product, floored as the tick floors it (checked above
// against the double floor, and saturating where that has no value).
uint32_t double_product_floor(uint32_t t, float a) {
    return step_floor_u32(static_cast<float>(t) * a);
}

TEST(StepFloorProduct, EveryRampTimeForASetOfAccelerations) {
    std::vector<float> accelerations;
    for (uint32_t steps_per_s2 : {1u, 7u, 1000u, 54321u, 231705u, 401325u, 2000000u, 3999999u})
        accelerations.push_back(static_cast<float>(steps_per_s2 / 8000000.0));
    // Significands 1.0, 1.0 + 2^-23, 1.5, 1.5 + 2^-23 and all ones, at 2^-5 and 2^-2.
    for (uint32_t exponent : {122u, 125u})
        for (uint32_t m : {0x000000u, 0x000001u, 0x400000u, 0x400001u, 0x7FFFFFu})
            accelerations.push_back(float_of_bits(exponent << 23 | m));
    for (float a : accelerations) {
        uint64_t mismatches = 0;
        uint32_t first_bad = 0;
        for (uint32_t t = 0; t < (1u << 24); t++) {
            if (step_floor_product(t, a) != double_product_floor(t, a)) {
                if (mismatches++ == 0) first_bad = t;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "a = " << a << ", first mismatch at t = " << first_bad;
    }
}

// Exponent fields: subnormals and zero, the smallest normals, the integer path's
// typical range, its last exponent (2^-2) and the first beyond it (2^-1 .. 1), and
// large ones.
class FloorProductAtExponent : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FloorProductAtExponent, EverySignificand) {
    // Times with few and many significant bits, odd and even, below and above 2^24
    // (where the library path takes over).
    const uint32_t times[] = {1,        3,         927,       65535,      0x800001,  0xAAAAAB,
                              0xFFFFFF, 0x1000000, 0x1000001, 0x7654321u, UINT32_MAX};
    const uint32_t exponent = GetParam();
    uint64_t mismatches = 0;
    uint32_t first_bad = 0;
    for (uint32_t t : times) {
        for (uint32_t m = 0; m < (1u << 23); m++) {
            const float a = float_of_bits(exponent << 23 | m);
            if (step_floor_product(t, a) != double_product_floor(t, a)) {
                if (mismatches++ == 0) first_bad = m;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first mismatch at significand 0x" << std::hex << first_bad;
}

INSTANTIATE_TEST_SUITE_P(Exponents, FloorProductAtExponent,
                         ::testing::Values(0u, 1u, 2u, 86u, 101u, 102u, 110u, 118u, 120u, 124u,
                                           125u, 126u, 127u, 140u, 200u));

// Inputs no ramp has take the library multiply: negative, infinite or NaN a.
TEST(StepFloorProduct, OddAccelerationsFollowTheFloatMultiply) {
    for (float a : {-0.0f, -0.03f, -INFINITY, INFINITY, NAN, 0.5f, 1e30f})
        for (uint32_t t : {0u, 1u, 1000u, 0xFFFFFFu, UINT32_MAX})
            EXPECT_EQ(step_floor_product(t, a), double_product_floor(t, a)) << a << " " << t;
}

// The combined rate formulas over a long ramp (2^24 ticks = 2.1 s of 8 MHz time) for
// accelerations from the gentlest possible (1 step/s^2) to far above any machine's.
TEST(StepRate, AccelAndDecelMatchTheDoubleFormulaOverLongRamps) {
    const float rates[] = {
        static_cast<float>(1 / 8000000.0),
        static_cast<float>(231705 / 8000000.0),  // the planner's worked example
        static_cast<float>(401325 / 8000000.0),  // built-in tower limit
        static_cast<float>(1.5),
    };
    const uint32_t initial = 927, nominal = 60000, final_rate = 500, from = 60000;
    uint64_t mismatches = 0;
    for (float a : rates) {
        for (uint32_t t = 0; t < (1u << 24); t++) {
            const float p = static_cast<float>(t) * a;
            uint32_t acc = double_floor(p) + initial;
            if (acc > nominal) acc = nominal;
            const uint32_t d = double_floor(p);
            uint32_t dec = from >= d ? from - d : final_rate;
            if (dec < final_rate) dec = final_rate;
            if (step_accel_rate(t, a, initial, nominal) != acc) mismatches++;
            if (step_decel_rate(t, a, from, final_rate) != dec) mismatches++;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Where the plain sum would wrap past 2^32 the rate is capped, not wrapped.
TEST(StepRate, HugeProductsCapInsteadOfWrapping) {
    EXPECT_EQ(step_accel_rate(UINT32_MAX, 1.0f, 1000, 5000), 5000u);
    EXPECT_EQ(step_accel_rate(4294966000u, 1.0f, 2000, 5000), 5000u);
    EXPECT_EQ(step_decel_rate(UINT32_MAX, 1e30f, 5000, 927), 927u);
    EXPECT_EQ(step_decel_rate(0, 1.0f, 5000, 927), 5000u);
}

}  // namespace

namespace {

// The direction flips' byte test against one compare per byte: every value of each
// byte with the other three bytes at 0, 1, 0x81 or 0xFF, and every pair of values
// of the two low bytes (the extruder word).
uint32_t bytes_other_than_one_plainly(uint32_t word) {
    uint32_t bits = 0;
    for (unsigned i = 0; i < 4; i++)
        bits |= static_cast<uint32_t>(((word >> (8 * i)) & 0xFFu) != 1) << i;
    return bits;
}

TEST(DirectionFlips, ByteTestMatchesACompareOfEachByte) {
    uint64_t mismatches = 0;
    for (uint32_t others : {0x00000000u, 0x01010101u, 0x81818181u, 0xFFFFFFFFu})
        for (unsigned i = 0; i < 4; i++)
            for (uint32_t b = 0; b < 256; b++) {
                const uint32_t word = (others & ~(0xFFu << (8 * i))) | b << (8 * i);
                mismatches += bytes_other_than_one(word) != bytes_other_than_one_plainly(word);
            }
    for (uint32_t word = 0; word < 0x10000u; word++)
        mismatches += bytes_other_than_one(word) != bytes_other_than_one_plainly(word);
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
