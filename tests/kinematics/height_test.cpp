// delta_carriage_height against the plain float(double(z) + sqrt(double(r))),
// bit for bit: every radicand of the two binades the printable volume lies in
// (2^16 .. 2^18; the built-in machine's radicands are about 115 000 .. 195 000)
// for 64 head heights, every positive radicand at height 0, and a large random
// sample of (height, radicand) pairs of any bit pattern or a realistic range.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>

#include "Command_delta.h"
#include "planner_arith.h"

namespace {

float double_height(float z, float r) {
    return static_cast<float>(static_cast<double>(z) + sqrt(static_cast<double>(r)));
}

bool same(float a, float b) { return float_bits(a) == float_bits(b) || (a != a && b != b); }

// Heights: zero, the smallest floats and a subnormal, negatives down to where the
// head would sit below a carriage's reach, layer heights, odd values, the top.
const float HEIGHTS[] = {0.0f,    -0.0f,   1e-30f,  float_from_bits(1),
                         1e-7f,   0.001f,  0.1f,    0.2f,
                         0.25f,   0.3f,    0.45f,   0.5f,
                         0.6f,    0.7f,    0.8f,    1.0f,
                         1.2f,    1.5f,    2.0f,    2.5f,
                         3.3f,    4.75f,   7.0f,    9.9f,
                         10.0f,   12.6f,   15.0f,   20.2f,
                         25.0f,   33.3f,   40.0f,   50.0f,
                         64.0f,   75.5f,   99.9f,   100.0f,
                         127.9f,  128.0f,  150.3f,  175.0f,
                         199.99f, 200.0f,  222.2f,  250.0f,
                         256.0f,  275.1f,  299.9f,  300.0f,
                         350.0f,  400.0f,  512.0f,  1000.0f,
                         1e5f,    1e9f,    -0.2f,   -1.0f,
                         -5.0f,   -25.0f,  -99.0f,  -150.0f,
                         -200.0f, -255.0f, -300.0f, -1e4f};
static_assert(sizeof HEIGHTS / sizeof HEIGHTS[0] == 64, "64 heights");

constexpr uint32_t SLICES = 8;

class EveryPrintableRadicand : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EveryPrintableRadicand, MatchesTheDoubleComputation) {
    const uint32_t first = float_bits(65536.0f), last = float_bits(262144.0f);
    uint64_t mismatches = 0;
    for (unsigned h = GetParam(); h < std::size(HEIGHTS); h += SLICES) {
        const float z = HEIGHTS[h];
        for (uint32_t bits = first; bits < last; bits++) {
            const float r = float_from_bits(bits);
            if (!same(delta_carriage_height(z, r), double_height(z, r)) && mismatches++ < 5)
                ADD_FAILURE() << std::hexfloat << "z " << z << ", radicand " << r;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Heights, EveryPrintableRadicand, ::testing::Range(0u, SLICES));

class EveryRadicandAtZero : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EveryRadicandAtZero, MatchesTheDoubleComputation) {
    const uint64_t slice = 0x7F800000ull / SLICES + 1;
    const uint64_t first = GetParam() * slice, last = first + slice;
    uint64_t mismatches = 0;
    for (uint64_t b = first; b < last && b <= 0x7F800000u; b++) {
        const float r = float_from_bits(static_cast<uint32_t>(b));
        if (!same(delta_carriage_height(0.0f, r), double_height(0.0f, r)) && mismatches++ < 5)
            ADD_FAILURE() << std::hexfloat << "radicand " << r;
    }
    EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Slices, EveryRadicandAtZero, ::testing::Range(0u, SLICES));

TEST(CarriageHeight, RandomPairsMatchTheDoubleComputation) {
    std::mt19937_64 rng(31337);
    std::uniform_real_distribution<float> height(-50.0f, 400.0f), radicand(0.0f, 250000.0f);
    uint64_t mismatches = 0;
    for (int n = 0; n < 40000000; n++) {
        float z, r;
        switch (n % 4) {
        case 0:
            z = float_from_bits(static_cast<uint32_t>(rng()));
            r = float_from_bits(static_cast<uint32_t>(rng()));
            break;
        case 1:
            z = float_from_bits(static_cast<uint32_t>(rng()));
            r = radicand(rng);
            break;
        default:
            z = height(rng);
            r = radicand(rng);
            break;
        }
        if (!same(delta_carriage_height(z, r), double_height(z, r)) && mismatches++ < 5)
            ADD_FAILURE() << std::hexfloat << "z " << z << ", radicand " << r;
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
