// Character codes of the LCD as Unicode look-alikes, one code point per cell.
//
// log_code_point: the form of the display log and of lcd::row_text. CGRAM codes
// (0..7 and their aliases 8..15) as the circled digits U+24EA, U+2460..U+2466,
// 0x20..0x7D as ASCII, above that what the controller's A00 character set shows
// where one code point that fits one cell looks like it (0x7E right arrow, 0x7F
// left arrow, 0xDF degree sign, katakana as their half-width forms, Greek and
// other symbols); codes the set leaves blank as a space; anything else '?'.
//
// screen_code_point: the terminal's form. As the log, but a CGRAM glyph whose
// picture is one the sim recognises (degree sign, return arrow, right arrow) is
// drawn as that character instead of its code digit.
#pragma once

#include <stdint.h>

#include <string>

namespace lcd {

uint32_t log_code_point(uint8_t code);
uint32_t screen_code_point(uint8_t code, const uint8_t *cgram);
void append_utf8(std::string &out, uint32_t code_point);

}  // namespace lcd
