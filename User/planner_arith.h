// Planner arithmetic in cheap forms that give exactly the results of the plain
// double-precision forms they replace, for every input (part of the planner
// module). The core has no FPU; a double division costs about 585 instructions on
// it, the forms here 10 to 160. docs/arithmetic.md has the proof of each form and
// the test in tests/planner/arith_test.cpp that compares it with its plain form.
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

// static_cast<float>(v), exactly: integer work below 2^24, the library conversion
// above (docs/arithmetic.md).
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
// (non-negative, not NaN), in integer work on the mantissa.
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

// planner_step_rate(ceil(double(x))) for every float (docs/arithmetic.md).
inline uint32_t planner_rate_ceil(float x) { return planner_rate_clamp(ceil_u32_sat(x)); }

// lround(double(x)) to signed 32-bit, halves away from zero, for every float;
// saturating beyond the 32-bit range and 0 for NaN, as on the chip
// (docs/arithmetic.md). Callers keep positions within POSITION_STEPS_MOST.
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

// floor(8,000,000.0 / double(float(rate))) for every rate 1..2^24: the integer
// quotient (docs/arithmetic.md). Stored rates lie in 123..100000.
inline uint32_t planner_period_floor(uint32_t rate) { return STEP_TIMER_HZ / rate; }

// float(double(a) / double(b)): the float quotient is the same value, as is the
// float root of a float for the double one (docs/arithmetic.md, double rounding).
inline float quotient_of_floats(float a, float b) { return a / b; }

// sqrtf(x), the correctly rounded float root, in integer operations: about 70
// instructions on the chip against 320. Arguments that are not positive normal
// floats take sqrtf itself (docs/arithmetic.md).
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

// static_cast<float>(p) / e > l without the division, for whole-number floats
// p >= 0, e >= 1 and l >= 0: the per-axis acceleration test, as a comparison of
// p / e with the midpoint above l in 64-bit integers (docs/arithmetic.md).
inline bool quotient_exceeds(float p, float e, float l) {
    const uint32_t pb = float_bits(p), eb = float_bits(e), lb = float_bits(l);
    if (pb == 0) return false;
    if (lb == 0) return true;
    const uint64_t mp = (pb & 0x7FFFFFu) | 0x800000u;
    const uint64_t me = (eb & 0x7FFFFFu) | 0x800000u;
    const uint64_t ml = (lb & 0x7FFFFFu) | 0x800000u;
    const int shift = static_cast<int>(pb >> 23) - static_cast<int>(eb >> 23) -
                      static_cast<int>(lb >> 23) + FLOAT_EXPONENT_BIAS + FLOAT_MANTISSA_BITS + 1;
    // mp 2^shift against rhs in [2^47, 2^49): only shifts of 24 to 26 compare.
    const uint64_t rhs = (2u * ml + 1u) * me;
    if (shift > 26) return true;
    if (shift < 24) return false;
    const uint64_t lhs = mp << shift;
    return lhs > rhs || (lhs == rhs && (ml & 1u));
}

// static_cast<float>(v) * static_cast<float>(v) as a whole number, for v < 2^24:
// the exact square rounded to 24 significant bits, halves to even.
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

// The trapezoid's accelerate_steps where its ramps cross: ceil of the float
// intersection_distance, 0 below 1, d from d on. Integer work for a, vi, vt below
// 2^24 and d below 2^23, the float form elsewhere (docs/arithmetic.md).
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
