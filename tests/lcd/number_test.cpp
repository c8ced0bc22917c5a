// Number texts of the display against the C library's printf: every format the
// screens use, over edge values and a large sample of random floats.
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "LCD2004.h"

namespace {

// Besides giving the text, each call checks that the returned count is the length of what was
// written. EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
// void.
std::string ours_float(const char *format, float v) {
    char out[LCD_NUMBER_CHARS];
    const size_t n = LCD_format_float(out, sizeof out, format, v);
    EXPECT_EQ(n, strlen(out));
    return out;
}

std::string ours_int(const char *format, int32_t v) {
    char out[LCD_NUMBER_CHARS];
    const size_t n = LCD_format_int(out, sizeof out, format, v);
    EXPECT_EQ(n, strlen(out));
    return out;
}

std::string printf_float(const char *format, float v) {
    // Ample for the longest text of these tests: "%.9f" of -3.4028235e38 takes a sign, 39 digits,
    // the point and 9 decimals, 50 characters.
    char out[256];
    // A double holds every float exactly, so printf rounds the very value the display code was
    // given.
    snprintf(out, sizeof out, format, static_cast<double>(v));
    return out;
}

std::string printf_int(const char *format, int32_t v) {
    char out[256];
    // int32_t may be a long on some toolchains, while "%d" takes an int.
    snprintf(out, sizeof out, format, static_cast<int>(v));
    return out;
}

// Copies the bit pattern, so subnormals, infinities and NaNs can come up as well.
float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// The formats the screens use, and a few more of the same forms.
const char *const FLOAT_FORMATS[] = {"%0.0f", "%0.1f", "%0.2f",  "%07.2f",  "%0.01f",
                                     "%f",    "%.9f",  "%12.3f", "%012.3f", "%.0f"};
// Precision matters here: "%.0d" of 0 is an empty text, and in "%08.3d" it cancels the zero flag,
// so 42 becomes five spaces and "042".
const char *const INT_FORMATS[] = {"%d", "%3d", "%4d", "%5d", "%05d", "%.3d", "%.0d", "%08.3d"};

// Some of these only look like ties: 0.005f lies just below 0.005 and gives "0.00" with two
// decimals, while 0.125f is a true tie. 4294967296 and 1.8446744e19 (2^32 and 2^64) no longer fit
// an unsigned integer of 32 or 64 bits.
const float EDGE_FLOATS[] = {
    0.0f,          -0.0f,          0.5f,          1.5f,        2.5f,
    -2.5f,         0.125f,         0.375f,        0.005f,      0.015f,
    0.045f,        1.005f,         22.2f,         22.21f,      180.0f,
    65535.0f,      65535.5f,       65534.5f,      -65535.0f,   0.049999997f,
    0.05f,         99.995f,        999.995f,      1e-45f,      1.17549435e-38f,
    3.4028235e38f, -3.4028235e38f, 16777216.0f,   16777217.0f, 1e10f,
    4294967296.0f, 9.2233720e18f,  1.8446744e19f, 123.456f,    -0.004f,
    -0.005f,       INFINITY,       -INFINITY,     NAN,         -NAN,
};

TEST(LcdNumber, FloatsMatchPrintfAtTheEdges) {
    for (const char *format : FLOAT_FORMATS)
        for (float v : EDGE_FLOATS)
            EXPECT_EQ(ours_float(format, v), printf_float(format, v)) << format << " of " << v;
}

// Halfway cases with two decimals: x.xx5 exactly representable (quarters and
// eighths), where printf rounds to even.
TEST(LcdNumber, FloatsRoundHalfwayCasesToEven) {
    for (int i = -4096; i <= 4096; i++) {
        // Dividing by 8 is exact. With two decimals 0.125 gives "0.12" and 0.375 gives "0.38";
        // 0.25 is the tie for one decimal, 0.5 for none.
        const float v = static_cast<float>(i) / 8.0f;
        for (const char *format : {"%0.0f", "%0.1f", "%0.2f"})
            EXPECT_EQ(ours_float(format, v), printf_float(format, v)) << format << " of " << v;
    }
}

TEST(LcdNumber, RandomFloatsMatchPrintf) {
    std::mt19937 rng(7);
    for (int i = 0; i < 300000; i++) {
        const uint32_t bits = static_cast<uint32_t>(rng());
        const float v = from_bits(bits);
        const char *format = FLOAT_FORMATS[i % (sizeof FLOAT_FORMATS / sizeof *FLOAT_FORMATS)];
        // ASSERT ends the test at the first mismatch instead of reporting thousands; the bits
        // identify the value exactly, NaNs included.
        ASSERT_EQ(ours_float(format, v), printf_float(format, v)) << format << " of bits " << bits;
    }
    // Values of the size the screens show: positions, heights, coefficients.
    std::uniform_real_distribution<float> screen(-70000.0f, 70000.0f);
    for (int i = 0; i < 300000; i++) {
        const float v = screen(rng);
        for (const char *format : {"%0.2f", "%07.2f", "%0.1f"})
            ASSERT_EQ(ours_float(format, v), printf_float(format, v)) << format << " of " << v;
    }
}

TEST(LcdNumber, IntegersMatchPrintf) {
    // INT32_MIN has no positive counterpart in int32_t, and -99999 is wider than "%5d", which must
    // not cut it.
    const int32_t values[] = {0,   1,   -1,   5,     42,     -42,       99,        100,
                              255, 300, 1000, 99999, -99999, INT32_MAX, INT32_MIN, 123456789};
    for (const char *format : INT_FORMATS)
        for (int32_t v : values)
            EXPECT_EQ(ours_int(format, v), printf_int(format, v)) << format << " of " << v;
}

TEST(LcdNumber, OtherFormatsGiveNothing) {
    for (const char *format : {"", "%", "d", "%x", "%s", "%3", "%3.2", "x%d", "%d ", "%+d", "%-3d",
                               "%ld", "%99d", "%.99d"})
        EXPECT_EQ(ours_int(format, 42), "") << format;
    for (const char *format : {"%d", "%e", "%g", "%.2", "%0.2fx", "%.99f"})
        EXPECT_EQ(ours_float(format, 1.5f), "") << format;
}

// A buffer too short keeps the text's start and its terminator, as snprintf does.
TEST(LcdNumber, ShortBufferIsCutAndTerminated) {
    char out[4];
    memset(out, 'x', sizeof out);
    // The count is of characters stored, 3, where snprintf would return the full length of
    // "1234.50", 7.
    EXPECT_EQ(LCD_format_float(out, sizeof out, "%0.2f", 1234.5f), 3u);
    EXPECT_STREQ(out, "123");
    EXPECT_EQ(LCD_format_int(out, sizeof out, "%5d", 42), 3u);
    EXPECT_STREQ(out, "   ");
}

}  // namespace
