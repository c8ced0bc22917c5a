// Number texts for the display, as printf writes them for the formats the screens
// use, without the C library (part of the LCD module).
//
// A float is m * 2^e exactly (m < 2^24). Its text with p decimals is the integer
// N = round(|value| * 10^p) with the point put p digits from the right. For e < 0,
// N = (m * 10^p) / 2^-e rounded to nearest, ties to even, in 64 bits; for e >= 0 it
// is m * 10^p * 2^e, up to 48 digits, kept in base-10^9 limbs. Checked against the
// C library's printf by tests/lcd/number_test.cpp.
#include <string.h>

#include "LCD2004.h"
#include "planner_arith.h"

namespace {

constexpr uint8_t MAX_PRECISION = 9;
constexpr uint8_t MAX_WIDTH = LCD_NUMBER_CHARS - 1;

struct Conversion {
    bool zero_pad;
    uint8_t width;
    int8_t precision;  // -1: none given
    char kind;         // 'd' or 'f'
};

bool parse_digits(const char *&p, uint8_t limit, uint8_t *value) {
    unsigned v = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + unsigned(*p++ - '0');
        if (v > limit) return false;
        any = true;
    }
    *value = uint8_t(v);
    return any;
}

// "%[0...][width][.precision](d|f)" and nothing after it.
bool parse(const char *format, char kind, Conversion *c) {
    const char *p = format;
    if (*p++ != '%') return false;
    c->zero_pad = false;
    while (*p == '0') {
        c->zero_pad = true;
        p++;
    }
    c->width = 0;
    if (*p >= '1' && *p <= '9' && !parse_digits(p, MAX_WIDTH, &c->width)) return false;
    c->precision = -1;
    if (*p == '.') {
        p++;
        uint8_t precision = 0;
        if (*p >= '0' && *p <= '9' && !parse_digits(p, MAX_PRECISION, &precision)) return false;
        c->precision = int8_t(precision);
    }
    return *p == kind && p[1] == 0;
}

// Decimal digits of a 64-bit value into `out` (most significant first); returns
// the count. Zero gives no digits.
// The core divides 32 bits in hardware, 64 in a library call: the low part goes
// by 32-bit steps once the value fits.
size_t u64_digits(uint64_t v, char *out) {
    char reversed[20];
    size_t n = 0;
    for (; v > UINT32_MAX; v /= 10) reversed[n++] = char('0' + v % 10);
    for (uint32_t w = uint32_t(v); w; w /= 10) reversed[n++] = char('0' + w % 10);
    for (size_t i = 0; i < n; i++) out[i] = reversed[n - 1 - i];
    return n;
}

// n * 2^shift in decimal digits (n < 2^54, shift <= 104).
size_t shifted_digits(uint64_t n, int shift, char *out) {
    constexpr uint32_t LIMB = 1000000000u;
    constexpr int LIMBS = 6;  // 10^54 > 2^(54 + 104)
    uint32_t limb[LIMBS] = {};
    int used = 0;
    for (; n; n /= LIMB) limb[used++] = uint32_t(n % LIMB);
    while (shift > 0) {
        const int step = shift > 29 ? 29 : shift;  // limb * 2^29 + carry fits 64 bits
        uint64_t carry = 0;
        for (int i = 0; i < used; i++) {
            const uint64_t v = (uint64_t(limb[i]) << step) + carry;
            limb[i] = uint32_t(v % LIMB);
            carry = v / LIMB;
        }
        while (carry && used < LIMBS) {
            limb[used++] = uint32_t(carry % LIMB);
            carry /= LIMB;
        }
        shift -= step;
    }
    if (used == 0) return 0;
    size_t count = u64_digits(limb[used - 1], out);
    for (int i = used - 2; i >= 0; i--) {
        for (int d = 8; d >= 0; d--, limb[i] /= 10)
            out[count + size_t(d)] = char('0' + limb[i] % 10);
        count += 9;
    }
    return count;
}

// Digits of round(|value| * 10^precision) for a finite value.
size_t scaled_digits(uint32_t bits, uint8_t precision, char *out) {
    const uint32_t exponent_field = (bits >> FLOAT_MANTISSA_BITS) & 0xFFu;
    const uint32_t fraction = bits & 0x7FFFFFu;
    const uint64_t m = exponent_field ? (fraction | 0x800000u) : fraction;
    const int e =
        (exponent_field ? int(exponent_field) : 1) - FLOAT_EXPONENT_BIAS - FLOAT_MANTISSA_BITS;
    uint64_t n = m;
    for (uint8_t i = 0; i < precision; i++) n *= 10;  // below 2^24 * 10^9 < 2^54
    if (e >= 0) return shifted_digits(n, e, out);
    const int k = -e;
    if (k >= 63) return 0;  // n / 2^k is below one half
    uint64_t q = n >> k;
    const uint64_t rest = n - (q << k), half = uint64_t(1) << (k - 1);
    if (rest > half || (rest == half && (q & 1))) q++;
    return u64_digits(q, out);
}

// The sign, the padding to the width and the body into `out` (cut to size - 1).
size_t finish(char *out, size_t size, const Conversion &c, bool negative, const char *body,
              size_t length, bool zeros_allowed) {
    char text[LCD_NUMBER_CHARS + 1];
    size_t n = 0;
    const size_t total = length + (negative ? 1 : 0);
    const size_t pad = c.width > total ? c.width - total : 0;
    const bool zeros = c.zero_pad && zeros_allowed;
    if (!zeros)
        for (size_t i = 0; i < pad; i++) text[n++] = ' ';
    if (negative) text[n++] = '-';
    if (zeros)
        for (size_t i = 0; i < pad; i++) text[n++] = '0';
    memcpy(text + n, body, length);
    n += length;
    if (size == 0) return n;
    const size_t kept = n < size ? n : size - 1;
    memcpy(out, text, kept);
    out[kept] = 0;
    return kept;
}

}  // namespace

size_t LCD_format_int(char *out, size_t size, const char *format, int32_t value) {
    Conversion c;
    if (!parse(format, 'd', &c)) return finish(out, size, Conversion{}, false, "", 0, false);
    const bool negative = value < 0;
    const uint32_t magnitude = negative ? 0u - uint32_t(value) : uint32_t(value);
    char digits[LCD_NUMBER_CHARS];
    size_t n = u64_digits(magnitude, digits);
    const size_t minimum = c.precision < 0 ? 1 : size_t(c.precision);
    if (n < minimum) {
        memmove(digits + (minimum - n), digits, n);
        memset(digits, '0', minimum - n);
        n = minimum;
    }
    // As in printf, a precision turns zero padding off.
    return finish(out, size, c, negative, digits, n, c.precision < 0);
}

size_t LCD_format_float(char *out, size_t size, const char *format, float value) {
    Conversion c;
    if (!parse(format, 'f', &c)) return finish(out, size, Conversion{}, false, "", 0, false);
    const uint8_t precision = c.precision < 0 ? 6 : uint8_t(c.precision);
    const uint32_t bits = float_bits(value);
    const bool negative = (bits & FLOAT_SIGN) != 0;
    const uint32_t magnitude = bits & ~FLOAT_SIGN;
    if (magnitude >= FLOAT_INFINITY) {
        const char *word = magnitude == FLOAT_INFINITY ? "inf" : "nan";
        return finish(out, size, c, negative, word, 3, false);
    }
    char digits[LCD_NUMBER_CHARS];
    size_t n = scaled_digits(bits, precision, digits);
    // At least one digit before the point.
    if (n < size_t(precision) + 1) {
        const size_t lead = precision + 1 - n;
        memmove(digits + lead, digits, n);
        memset(digits, '0', lead);
        n += lead;
    }
    char body[LCD_NUMBER_CHARS];
    const size_t whole = n - precision;
    memcpy(body, digits, whole);
    size_t length = whole;
    if (precision) {
        body[length++] = '.';
        memcpy(body + length, digits + whole, precision);
        length += precision;
    }
    return finish(out, size, c, negative, body, length, true);
}
