// Look-alikes of the LCD's character codes.
#include "lcd_text.h"

namespace lcd {
namespace {

constexpr uint32_t UNKNOWN = '?';
constexpr uint32_t CIRCLED_ZERO = 0x24EA;
constexpr uint32_t CIRCLED_ONE = 0x2460;
constexpr uint32_t HALFWIDTH_IDEOGRAPHIC_STOP = 0xFF61;  // 0xA1..0xDE follow in order

// 0xE0..0xFF. Two-character pictures (superscript -1, x bar) and the three
// ideographs (two cells wide on a terminal) have none.
constexpr uint32_t SYMBOLS_E0[32] = {
    0x03B1,  0x00E4,  0x03B2,  0x03B5,
    0x03BC,  0x03C3,  0x03C1,  'g',  // alpha a-umlaut beta epsilon mu sigma rho g
    0x221A,  UNKNOWN, 'j',     0x02E3,
    0x00A2,  0x00A3,  0x00F1,  0x00F6,  // root ^-1 j ^x cent pound n-tilde o-umlaut
    'p',     'q',     0x03B8,  0x221E,
    0x03A9,  0x00FC,  0x03A3,  0x03C0,  // p q theta infinity Omega u-umlaut Sigma pi
    UNKNOWN, 'y',     UNKNOWN, UNKNOWN,
    UNKNOWN, 0x00F7,  ' ',     0x2588,  // x-bar y (3 ideographs) divide blank block
};

// Pictures the sim recognises in CGRAM, with the character that looks like them.
struct Picture {
    uint8_t rows[8];
    uint32_t code_point;
};
constexpr Picture PICTURES[] = {
    {{0x0C, 0x12, 0x12, 0x0C, 0x00, 0x00, 0x00, 0x00}, 0x00B0},  // degree sign
    {{0x04, 0x0E, 0x1F, 0x04, 0x1C, 0x00, 0x00, 0x00}, 0x21B0},  // up, then left
    {{0x00, 0x04, 0x02, 0x1F, 0x02, 0x04, 0x00, 0x00}, 0x2192},  // right arrow
};

}  // namespace

uint32_t log_code_point(uint8_t code) {
    if (code < 0x10) return (code & 7u) == 0 ? CIRCLED_ZERO : CIRCLED_ONE + (code & 7u) - 1;
    if (code < 0x20) return ' ';  // no pattern in the set
    if (code < 0x7E) return code;
    if (code == 0x7E) return 0x2192;
    if (code == 0x7F) return 0x2190;
    if (code <= 0xA0) return ' ';
    if (code == 0xDF) return 0x00B0;
    if (code < 0xDF) return HALFWIDTH_IDEOGRAPHIC_STOP + (code - 0xA1u);
    return SYMBOLS_E0[code - 0xE0];
}

uint32_t screen_code_point(uint8_t code, const uint8_t *cgram) {
    if (code < 0x10) {
        const uint8_t *rows = cgram + (code & 7u) * 8;
        for (const Picture &p : PICTURES) {
            bool same = true;
            for (unsigned r = 0; r < 8; r++) same &= (rows[r] & 0x1F) == p.rows[r];
            if (same) return p.code_point;
        }
    }
    return log_code_point(code);
}

void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace lcd
