// The planner's cheap arithmetic (planner_arith.h and the functions built on it)
// against the plain double-precision forms it replaces, bit for bit: over every
// float where the input is one float, over every rate up to 2^24 for the timer
// periods, and over a large random sample (uniform bit patterns, realistic
// ranges, and quotients constructed to lie next to a midpoint between floats,
// where a second rounding would show) where the input is two or three floats.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>

#include "planner.h"
#include "planner_arith.h"
#include "reference_planner.h"

namespace {

using reference::to_i32_sat;
using reference::to_u32_sat;

float double_root(float x) { return static_cast<float>(sqrt(static_cast<double>(x))); }
float double_quotient(float a, float b) {
    return static_cast<float>(static_cast<double>(a) / static_cast<double>(b));
}
// Same value, or both NaN (the NaN's payload is not a result anyone reads).
bool same(float a, float b) { return float_bits(a) == float_bits(b) || (a != a && b != b); }

constexpr uint32_t SLICES = 16;

class EveryFloat : public ::testing::TestWithParam<uint32_t> {};

// One pass over a sixteenth of all 2^32 bit patterns per test case (ctest runs
// them side by side), every one-float replacement against its double form, and
// the whole-number conversions for the same patterns read as 32-bit integers.
TEST_P(EveryFloat, OneFloatFormsMatchTheDoubleForms) {
    const uint64_t slice = (1ull << 32) / SLICES;
    const uint64_t first = GetParam() * slice;
    struct Count {
        const char *what;
        uint64_t mismatches;
        uint32_t first_bits;
    } counts[] = {{"ceil_u32_sat", 0, 0},      {"ceil_i32_sat", 0, 0}, {"floor_i32_sat", 0, 0},
                  {"planner_rate_ceil", 0, 0}, {"lround_i32", 0, 0},   {"root_of_float", 0, 0},
                  {"float_of_u32", 0, 0},      {"float_of_i32", 0, 0}};
    auto note = [&](Count &c, bool ok, uint32_t bits) {
        if (!ok && c.mismatches++ == 0) c.first_bits = bits;
    };
    for (uint64_t b = first; b < first + slice; b++) {
        const uint32_t bits = static_cast<uint32_t>(b);
        const float x = float_from_bits(bits);
        const double d = static_cast<double>(x);
        note(counts[0], ceil_u32_sat(x) == to_u32_sat(ceil(d)), bits);
        note(counts[1], ceil_i32_sat(x) == to_i32_sat(ceil(d)), bits);
        note(counts[2], floor_i32_sat(x) == to_i32_sat(floor(d)), bits);
        note(counts[3], planner_rate_ceil(x) == planner_step_rate(ceil(d)), bits);
        if (fabsf(x) < 2147483648.0f)  // lround's result is a 32-bit position there
            note(counts[4], lround_i32(x) == static_cast<int32_t>(lround(d)), bits);
        note(counts[5], same(root_of_float(x), double_root(x)), bits);
        note(counts[6], float_bits(float_of_u32(bits)) == float_bits(static_cast<float>(bits)),
             bits);
        const int32_t i = static_cast<int32_t>(bits);
        note(counts[7], float_bits(float_of_i32(i)) == float_bits(static_cast<float>(i)), bits);
    }
    for (const Count &c : counts)
        EXPECT_EQ(c.mismatches, 0u)
            << c.what << ": first mismatch at float bits 0x" << std::hex << c.first_bits;
}

INSTANTIATE_TEST_SUITE_P(AllSlices, EveryFloat, ::testing::Range(0u, SLICES));

TEST(PlannerArith, PeriodFloorIsTheFloorOfTheDoubleQuotientForEveryRate) {
    uint32_t mismatches = 0, first_bad = 0;
    for (uint32_t rate = 1; rate <= (1u << 24); rate++) {
        const double plain = floor(8000000.0 / static_cast<double>(static_cast<float>(rate)));
        if (planner_period_floor(rate) != static_cast<uint32_t>(plain) && mismatches++ == 0)
            first_bad = rate;
    }
    EXPECT_EQ(mismatches, 0u) << "first at rate " << first_bad;
}

// Random operands of the two-float forms: any bit pattern; floats of whole
// step rates and accelerations as the trapezoid uses them; speeds, accelerations
// and lengths as the look-ahead uses them; and quotients placed within a unit of
// the midpoint between two floats (a = b x midpoint, rounded), where a second
// rounding would differ from one if it ever could.
struct Operands {
    std::mt19937_64 rng{20260101};
    uint32_t any() { return static_cast<uint32_t>(rng()); }
    float any_float() { return float_from_bits(any()); }
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    // a / b close to a midpoint between two floats.
    void near_midpoint(float &a, float &b) {
        b = float_from_bits((any() & 0x807FFFFFu) | ((100u + below(56)) << 23));
        const float q = float_from_bits((any() & 0x007FFFFFu) | ((100u + below(56)) << 23));
        const double midpoint = static_cast<double>(q) + ldexp(static_cast<double>(q), -24);
        a = static_cast<float>(midpoint * b);
    }
};

TEST(PlannerArith, FloatQuotientEqualsTheRoundedDoubleQuotient) {
    Operands op;
    uint64_t mismatches = 0;
    for (int n = 0; n < 60000000; n++) {
        float a, b;
        switch (n % 3) {
        case 0:
            a = op.any_float();
            b = op.any_float();
            break;
        case 1:
            a = static_cast<float>(op.any() >> op.below(32));
            b = static_cast<float>(op.any() >> op.below(32));
            break;
        default: op.near_midpoint(a, b); break;
        }
        if (!same(quotient_of_floats(a, b), double_quotient(a, b)) && mismatches++ < 5)
            ADD_FAILURE() << std::hexfloat << a << " / " << b;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(PlannerArith, DistanceAndSpeedFunctionsMatchTheDoubleForms) {
    Operands op;
    uint64_t mismatches = 0;
    for (int n = 0; n < 30000000; n++) {
        float vi, vt, a, v, d;
        if (n % 2) {  // whole rates and accelerations (trapezoids), realistic look-ahead values
            vi = static_cast<float>(op.below(200000));
            vt = static_cast<float>(op.below(200000));
            a = static_cast<float>(static_cast<int32_t>(op.any()) >> op.below(31));
            v = op.uniform(0, 500);
            d = op.uniform(0, 50);
        } else {
            vi = op.any_float();
            vt = op.any_float();
            a = op.any_float();
            v = op.any_float();
            d = op.any_float();
        }
        const bool ok = same(estimate_acceleration_distance(vi, vt, a),
                             reference::estimate_acceleration_distance(vi, vt, a)) &&
                        same(max_allowable_speed(-fabsf(a), v, d),
                             reference::max_allowable_speed(-fabsf(a), v, d));
        if (!ok && mismatches++ < 5)
            ADD_FAILURE() << std::hexfloat << vi << " " << vt << " " << a << " " << v << " " << d;
    }
    EXPECT_EQ(mismatches, 0u);
    // Accelerations whose double 2a would overflow as a float keep the double form.
    EXPECT_EQ(estimate_acceleration_distance(1.0f, 3e30f, 3e38f),
              reference::estimate_acceleration_distance(1.0f, 3e30f, 3e38f));
    EXPECT_GT(estimate_acceleration_distance(1.0f, 3e30f, 3e38f), 0.0f);
}

// The per-axis acceleration test without its division: whole-number operands of
// every size, realistic ones (acceleration x axis steps, step count, axis limit),
// and products within a few floats of the boundary p = midpoint x e.
TEST(PlannerArith, QuotientTestEqualsTheFloatDivisionAndComparison) {
    Operands op;
    auto whole = [&](unsigned bits) {
        return static_cast<float>(op.rng() & ((uint64_t{1} << op.below(bits + 1)) - 1u));
    };
    uint64_t mismatches = 0;
    for (int n = 0; n < 40000000; n++) {
        float p, e, l;
        switch (n % 3) {
        case 0:
            p = whole(63);
            e = whole(32);
            l = whole(32);
            break;
        case 1:
            p = static_cast<float>(op.below(20000000)) * static_cast<float>(op.below(100000));
            e = static_cast<float>(1 + op.below(100000));
            l = static_cast<float>(op.below(5000000));
            break;
        default: {
            e = whole(32);
            l = whole(32);
            const double m = (static_cast<double>(l) + nextafterf(l, INFINITY)) / 2;
            p = static_cast<float>(floor(m * (e < 1 ? 1 : e)));
            for (int k = static_cast<int>(op.below(5)) - 2; k != 0; k += k > 0 ? -1 : 1)
                p = nextafterf(p, k > 0 ? INFINITY : 0.0f);
            p = floorf(p);
            break;
        }
        }
        if (e < 1) e = 1;
        if (quotient_exceeds(p, e, l) != (p / e > l) && mismatches++ < 5)
            ADD_FAILURE() << std::hexfloat << p << " / " << e << " > " << l;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(PlannerArith, SquaresOfRatesAreTheFloatSquares) {
    uint64_t mismatches = 0;
    for (uint32_t v = 0; v < (1u << 24); v++) {
        const float f = static_cast<float>(v);
        if (float_square(v) != static_cast<uint64_t>(f * f) && mismatches++ < 5)
            ADD_FAILURE() << "rate " << v;
    }
    EXPECT_EQ(mismatches, 0u);
}

// The crossing point of a trapezoid's ramps as first written: the plain double
// form, its ceiling and the two clamps.
int32_t double_intersection_steps(uint32_t vi, uint32_t vt, int32_t a, int32_t d) {
    int32_t steps = to_i32_sat(
        ceil(reference::intersection_distance(static_cast<float>(vi), static_cast<float>(vt),
                                              static_cast<float>(a), static_cast<float>(d))));
    if (steps < 1) steps = 0;
    if (steps >= d) steps = d;
    return steps;
}

// Every small case (where exact quotients and ties are frequent), random cases of
// the sizes the planner meets, and arguments outside the integer form's range.
TEST(PlannerArith, IntersectionStepsEqualTheDoubleForm) {
    uint64_t mismatches = 0;
    auto check = [&](uint32_t vi, uint32_t vt, int32_t a, int32_t d) {
        if (planner_intersection_steps(vi, vt, a, d) != double_intersection_steps(vi, vt, a, d) &&
            mismatches++ < 5)
            ADD_FAILURE() << vi << " " << vt << " " << a << " " << d;
    };
    for (uint32_t vi = 0; vi < 48; vi++)
        for (uint32_t vt = 0; vt < 48; vt++)
            for (int32_t a = -2; a < 48; a++)
                for (int32_t d = -2; d < 48; d++) check(vi, vt, a, d);
    Operands op;
    // Exact ties x = Q + u/2 (u the float spacing at Q) and their neighbours:
    // with a = 2^j w^2, d = 2Q, vi = 0 and vt = w, x = Q + 2^-(j+2), the midpoint
    // above Q for Q in [2^(22-j), 2^(23-j)).
    for (int j = 1; j <= 22; j++)
        for (int n = 0; n < 20000; n++) {
            const uint32_t w = 1 + op.below(n % 2 ? 8 : 1u << ((24 - j) / 2));
            const uint64_t a = (uint64_t{1} << j) * w * w;
            if (a >= (1u << 24)) continue;
            const uint32_t Q = (1u << (22 - j)) + op.below(1u << (22 - j));
            for (int dw = -1; dw <= 1; dw++)
                check(0, w + dw, static_cast<int32_t>(a), static_cast<int32_t>(2 * Q));
        }
    for (int n = 0; n < 30000000; n++) {
        const uint32_t vi = op.below(n % 2 ? 100001 : 1u << 25);
        const uint32_t vt = op.below(n % 2 ? 100001 : 1u << 25);
        const int32_t a = static_cast<int32_t>(op.any() >> op.below(32));
        const int32_t d =
            static_cast<int32_t>(op.any() >> (n % 2 ? 20 + op.below(12) : op.below(32)));
        check(vi, vt, a, d);
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
