// Planner arithmetic in cheap forms that give exactly the results of the stated
// double-precision forms, for every input (part of the planner module).
//
// The core has no FPU: a double division costs about 585 instructions, a double
// square root about 840, ceil about 115, while a float division costs about 157,
// sqrtf about 324 and the integer forms below 10 to 20. Each replacement here is
// checked against the form it replaces by tests/planner/arith_test.cpp: over every
// float (2^32 values) where the input is one float, over every rate for the timer
// periods, by a large randomised comparison with the proof beside the function
// where the input is two floats.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "planner.h"

inline uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// Bit patterns of the IEEE single format.
constexpr uint32_t FLOAT_SIGN = 0x80000000u;
constexpr uint32_t FLOAT_INFINITY = 0x7F800000u;  // magnitudes above it are NaNs
constexpr uint32_t FLOAT_2_POW_31 = 0x4F000000u;
constexpr uint32_t FLOAT_2_POW_32 = 0x4F800000u;
constexpr int FLOAT_MANTISSA_BITS = 23;
constexpr int FLOAT_EXPONENT_BIAS = 127;

inline float float_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// static_cast<float>(v): below 2^24 every whole number is a float, so moving the
// leading bit to the hidden-bit position and setting the exponent is the exact
// conversion; larger values, which round, take the library conversion.
inline float float_of_u32(uint32_t v) {
    if (v >= (1u << 24)) return static_cast<float>(v);
    if (v == 0) return 0.0f;
    const int leading_zeros = __builtin_clz(v);  // 8..31
    const uint32_t mantissa = v << (leading_zeros - 8);
    return float_from_bits((static_cast<uint32_t>(158 - leading_zeros) << 23) +
                           (mantissa - 0x800000u));
}

inline float float_of_i32(int32_t v) {
    const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    if (magnitude >= (1u << 24)) return static_cast<float>(v);
    const float f = float_of_u32(magnitude);
    return v < 0 ? -f : f;
}

// floor and ceiling of a float magnitude below 2^32, given as its bit pattern
// (non-negative, not NaN): integer work on the mantissa, no rounding anywhere.
inline uint32_t magnitude_floor(uint32_t magnitude) {
    const int e = static_cast<int>(magnitude >> FLOAT_MANTISSA_BITS) - FLOAT_EXPONENT_BIAS;
    if (e < 0) return 0;  // below 1
    const uint32_t m = (magnitude & 0x7FFFFFu) | 0x800000u;
    if (e >= FLOAT_MANTISSA_BITS) return m << (e - FLOAT_MANTISSA_BITS);
    return m >> (FLOAT_MANTISSA_BITS - e);
}

inline uint32_t magnitude_ceil(uint32_t magnitude) {
    if (magnitude == 0) return 0;
    const int e = static_cast<int>(magnitude >> FLOAT_MANTISSA_BITS) - FLOAT_EXPONENT_BIAS;
    if (e < 0) return 1;  // (0, 1)
    const uint32_t m = (magnitude & 0x7FFFFFu) | 0x800000u;
    if (e >= FLOAT_MANTISSA_BITS) return m << (e - FLOAT_MANTISSA_BITS);
    const int shift = FLOAT_MANTISSA_BITS - e;
    return (m >> shift) + ((m & ((1u << shift) - 1u)) != 0 ? 1u : 0u);
}

// ceil(double(x)) converted to unsigned 32-bit, saturating; NaN and everything up
// to 0 give 0 (the planner's to_u32_sat(ceil(x))).
inline uint32_t ceil_u32_sat(float x) {
    const uint32_t u = float_bits(x);
    if (static_cast<int32_t>(u) <= 0) return 0;  // +0, negatives, negative NaNs
    if (u >= FLOAT_2_POW_32) return u > FLOAT_INFINITY ? 0 : UINT32_MAX;
    return magnitude_ceil(u);
}

// ceil(double(x)) and floor(double(x)) converted to signed 32-bit, saturating, NaN
// giving 0 (the look-ahead's to_i32_sat(ceil(x)) and to_i32_sat(floor(x))).
// Floats from 2^31 on saturate; those below are whole numbers from 2^24 on, so
// neither rounding can reach 2^31 from below.
inline int32_t ceil_i32_sat(float x) {
    const uint32_t u = float_bits(x);
    const uint32_t magnitude = u & ~FLOAT_SIGN;
    if (magnitude > FLOAT_INFINITY) return 0;
    if (magnitude >= FLOAT_2_POW_31) return (u & FLOAT_SIGN) ? INT32_MIN : INT32_MAX;
    // ceil(-m) = -floor(m)
    return (u & FLOAT_SIGN) ? -static_cast<int32_t>(magnitude_floor(magnitude))
                            : static_cast<int32_t>(magnitude_ceil(magnitude));
}

inline int32_t floor_i32_sat(float x) {
    const uint32_t u = float_bits(x);
    const uint32_t magnitude = u & ~FLOAT_SIGN;
    if (magnitude > FLOAT_INFINITY) return 0;
    if (magnitude >= FLOAT_2_POW_31) return (u & FLOAT_SIGN) ? INT32_MIN : INT32_MAX;
    // floor(-m) = -ceil(m)
    return (u & FLOAT_SIGN) ? -static_cast<int32_t>(magnitude_ceil(magnitude))
                            : static_cast<int32_t>(magnitude_floor(magnitude));
}

// A stored step rate kept in STEP_RATE_SLOWEST..PLANNER_RATE_FASTEST.
inline uint32_t planner_rate_clamp(uint32_t rate) {
    if (rate < STEP_RATE_SLOWEST) return STEP_RATE_SLOWEST;
    if (rate > PLANNER_RATE_FASTEST) return PLANNER_RATE_FASTEST;
    return rate;
}

// planner_step_rate(ceil(double(x))): ceil_u32_sat maps NaN and values up to 0 to
// 0 and values from 2^32 to UINT32_MAX, which the clamp takes to the same ends of
// the range as planner_step_rate takes NaN, small and large doubles.
inline uint32_t planner_rate_ceil(float x) { return planner_rate_clamp(ceil_u32_sat(x)); }

// lround(double(x)) to signed 32-bit, halves away from zero, for every float:
// adding half a unit to the magnitude and truncating rounds exactly that way.
// Beyond the 32-bit range the result saturates and NaN gives 0, as the chip's
// conversion does: there `long` is 32 bits and lround itself has no defined result
// past 2^31, while a 64-bit `long` would wrap on the cast. Positions the planner
// keeps lie within POSITION_STEPS_MOST (planner.h); callers refuse the rest first.
inline int32_t lround_i32(float x) {
    const uint32_t u = float_bits(x);
    const uint32_t magnitude = u & ~FLOAT_SIGN;
    if (magnitude > FLOAT_INFINITY) return 0;
    if (magnitude >= FLOAT_2_POW_31) return (u & FLOAT_SIGN) ? INT32_MIN : INT32_MAX;
    const int e = static_cast<int>(magnitude >> FLOAT_MANTISSA_BITS) - FLOAT_EXPONENT_BIAS;
    if (e < -1) return 0;  // below one half
    const uint32_t m = (magnitude & 0x7FFFFFu) | 0x800000u;
    uint32_t r;
    if (e >= FLOAT_MANTISSA_BITS) {
        r = m << (e - FLOAT_MANTISSA_BITS);
    } else {
        const int shift = FLOAT_MANTISSA_BITS - e;
        r = (m + (1u << (shift - 1))) >> shift;
    }
    return (u & FLOAT_SIGN) ? -static_cast<int32_t>(r) : static_cast<int32_t>(r);
}

// Step position of `mm` at `steps_per_mm`: lround of the float product, into
// *steps. False (nothing written) when the product is not a number or its steps lie
// beyond POSITION_STEPS_MOST.
inline bool steps_of(float mm, float steps_per_mm, int32_t *steps) {
    const float product = mm * steps_per_mm;
    if (!(fabsf(product) < static_cast<float>(POSITION_STEPS_MOST))) return false;
    *steps = lround_i32(product);
    return true;
}

// floor(8,000,000.0 / double(float(rate))) for every rate 1..2^24: a rate below
// 2^24 is exact as a float, and the double quotient of 8e6 by a whole number
// cannot round up to the next whole number (the distance to it is at least
// 1/rate > 2^-24 while a double near 8e6 is exact to 2^-30), so the floor of the
// double quotient is the integer quotient. Stored rates lie in 123..100000.
inline uint32_t planner_period_floor(uint32_t rate) { return STEP_TIMER_HZ / rate; }

// A quotient or a square root of floats formed in double and rounded to float,
// as the stated arithmetic does in several places, equals the float operation.
// Rounding the exact result first to q bits and then to p bits gives the result
// of a single rounding to p bits for the quotient and the square root of p-bit
// numbers whenever q >= 2p + 2 (such a result is never a midpoint between two
// p-bit numbers and never closer to one than the first rounding can move it);
// double has q = 53, float p = 24. tests/planner/arith_test.cpp checks the root
// over every float and the quotient over a large random sample.
inline float quotient_of_floats(float a, float b) { return a / b; }

// sqrtf(x), the correctly rounded float root, in integer operations (the library's
// digit-by-digit root costs about 320 instructions on the chip, this about 70).
// A positive normal x is R 2^(2k) with R = mantissa x 2^23 or 2^24, whichever
// leaves an even exponent, so R lies in [2^46, 2^48) and the root is sqrt(R) 2^k
// with sqrt(R) in [2^23, 2^24). Newton steps on the top 32 bits of R (from above,
// with the hardware division) and one correction step on all of R bring an
// estimate within a few units of floor(sqrt(R)); the loops then make it exact
// (s^2 <= R < (s+1)^2, all in 64 bits). Rounding to nearest adds 1 when
// R - s^2 > s: the root is then at least s + 1/2, and never exactly that (R would
// not be a whole number). Zero, negative, subnormal, infinite and NaN arguments
// take sqrtf itself. tests/planner/arith_test.cpp compares it with sqrtf for
// every float.
inline float root_of_float(float x) {
    const uint32_t b = float_bits(x);
    if (b - 0x00800000u >= 0x7F000000u) return sqrtf(x);  // not a positive normal float
    const int biased = static_cast<int>(b >> 23);
    const int shift = (biased & 1) ? 23 : 24;  // the exponent biased - 150 - shift is even
    const int k = (biased - 150 - shift) / 2;
    const uint64_t R = static_cast<uint64_t>((b & 0x7FFFFFu) | 0x800000u) << shift;

    const uint32_t a = static_cast<uint32_t>(R >> 16);  // in [2^30, 2^32)
    uint32_t t = (a >> 31) ? 65536u : 46341u;           // at least sqrt(a)
    for (int step = 0; step < 4; step++) t = (t + a / t) >> 1;
    uint64_t s = static_cast<uint64_t>(t) << 8;
    // s + (R - s^2) / 2s, the difference and the divisor scaled to 32 bits.
    const int64_t difference = static_cast<int64_t>(R - s * s);
    s +=
        static_cast<int64_t>(static_cast<int32_t>(difference >> 10) / static_cast<int32_t>(s >> 9));
    while (s * s > R) s--;
    while ((s + 1) * (s + 1) <= R) s++;
    const uint32_t root = static_cast<uint32_t>(s) + (R - s * s > s ? 1u : 0u);  // 2^23..2^24
    if (root == (1u << 24)) return float_from_bits(static_cast<uint32_t>(k + 151) << 23);
    return float_from_bits((static_cast<uint32_t>(k + 150) << 23) | (root & 0x7FFFFFu));
}

// static_cast<float>(p) / e > l, the per-axis acceleration test, for whole-number
// floats p >= 0, e >= 1 and l >= 0 (products and conversions of step counts and
// accelerations), without the division. Rounding is monotonic, so the rounded
// quotient exceeds the float l exactly when the exact quotient p / e exceeds the
// midpoint m = (l + next float above l) / 2, or equals it and the tie goes up
// (to the even mantissa of the next float, i.e. when l's mantissa is odd). With
// p = mp 2^ep, e = me 2^ee, l = ml 2^el (24-bit mantissas) and m = (2 ml + 1)
// 2^(el-1), p / e > m reads mp 2^ep > (2 ml + 1) me 2^(el - 1 + ee): a 24-bit
// number against a 49-bit one, compared in 64-bit integers. l = 0: any p > 0
// gives a quotient of at least 2^-32, which rounds to a positive float.
inline bool quotient_exceeds(float p, float e, float l) {
    const uint32_t pb = float_bits(p), eb = float_bits(e), lb = float_bits(l);
    if (pb == 0) return false;
    if (lb == 0) return true;
    const uint64_t mp = (pb & 0x7FFFFFu) | 0x800000u;
    const uint64_t me = (eb & 0x7FFFFFu) | 0x800000u;
    const uint64_t ml = (lb & 0x7FFFFFu) | 0x800000u;
    const int shift = static_cast<int>(pb >> 23) - static_cast<int>(eb >> 23) -
                      static_cast<int>(lb >> 23) + FLOAT_EXPONENT_BIAS + FLOAT_MANTISSA_BITS + 1;
    // mp 2^shift (24 bits shifted) against rhs (in [2^47, 2^49)): only shifts of 24
    // to 26 need the comparison itself.
    const uint64_t rhs = (2u * ml + 1u) * me;
    if (shift > 26) return true;
    if (shift < 24) return false;
    const uint64_t lhs = mp << shift;
    return lhs > rhs || (lhs == rhs && (ml & 1u));
}

// static_cast<float>(v) * static_cast<float>(v) as a whole number, for v < 2^24:
// the exact square (below 2^48) rounded to 24 significant bits, halves to even,
// as the float multiplication rounds it.
inline uint64_t float_square(uint32_t v) {
    const uint64_t p = static_cast<uint64_t>(v) * v;
    if (p < (1u << 24)) return p;
    const int shift = 64 - __builtin_clzll(p) - 24;  // bits below the 24 kept
    uint64_t kept = p >> shift;
    const uint64_t rest = p & ((uint64_t{1} << shift) - 1u);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (kept & 1u))) kept++;
    return kept << shift;
}

// The trapezoid's accelerate_steps for a block whose ramps cross:
//     ceil(intersection_distance(float(vi), float(vt), float(a), float(d))),
//     0 below 1, d from d on,
// where intersection_distance is float((2.0 a d - vi*vi + vt*vt) / (4.0 a)) with
// the squares in float. For rates and accelerations below 2^24 and d below 2^23
// (every block the built-in machine plans) this is integer work: 2ad (below 2^48)
// and the rounded squares are whole numbers that the double sum holds exactly, so
// the quotient is x = N / 4a with N = 2ad - vi^2 + vt^2 exactly. With N <= 0 the
// result is 0, with N >= 4ad it is d. Otherwise Q = floor(x) < d < 2^23 and the
// remainder R decide: R = 0 gives Q; Q = 0 gives 1 (a positive x below 1 rounds
// to a positive float); else x lies in (Q, Q + 1), where the floats are spaced u
// = 2^(e - 23), e = floor(log2 Q), and rounding gives Q exactly when x <= Q + u/2
// (Q + u/2 itself rounds to Q, whose last mantissa bit is 0). The double rounding
// before cannot move x across Q + u/2: when x exceeds it, it does so by at least
// 2^(e - 24) / 4a > 2^(e - 50), more than half a double unit 2^(e - 53). So the
// result is Q + 1 exactly when R 2^(24 - e) > 4a. Other arguments take the stated
// form. tests/planner/arith_test.cpp compares both over a large random sample.
inline int32_t planner_intersection_steps(uint32_t vi, uint32_t vt, int32_t a, int32_t d) {
    constexpr uint32_t EXACT = 1u << 24;
    if (a < 1 || static_cast<uint32_t>(a) >= EXACT || d < 1 || d >= (1 << 23) || vi >= EXACT ||
        vt >= EXACT) {
        int32_t steps = ceil_i32_sat(intersection_distance(float_of_u32(vi), float_of_u32(vt),
                                                           float_of_i32(a), float_of_i32(d)));
        if (steps < 1) steps = 0;
        if (steps >= d) steps = d;
        return steps;
    }
    const uint64_t twice_a = 2u * static_cast<uint64_t>(a);
    const uint64_t D = 2u * twice_a;
    const int64_t N = static_cast<int64_t>(twice_a * static_cast<uint32_t>(d) + float_square(vt)) -
                      static_cast<int64_t>(float_square(vi));
    if (N <= 0) return 0;
    if (static_cast<uint64_t>(N) >= D * static_cast<uint32_t>(d)) return d;
    const uint32_t Q = static_cast<uint32_t>(static_cast<uint64_t>(N) / D);
    const uint64_t R = static_cast<uint64_t>(N) - Q * D;
    if (R == 0) return static_cast<int32_t>(Q);
    if (Q == 0) return 1;
    const int e = 31 - __builtin_clz(Q);
    return static_cast<int32_t>(Q + ((R << (24 - e)) > D ? 1u : 0u));
}
