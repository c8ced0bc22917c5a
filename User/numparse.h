// Decimal integer reading as the chip's 32-bit strtol does it (base 10, leading
// blanks, optional sign, saturating at the 32-bit limits), on both builds.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

inline int32_t strtol32(const char *text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

// Double to 32-bit integer, truncating toward zero and saturating as the chip's
// conversion does (NaN gives 0), so an out-of-range value has one defined result
// on both builds.
inline int32_t double_to_int32(double value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return (int32_t)value;
}
