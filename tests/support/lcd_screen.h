// The display as text for tests: the shadow of the LCD module, or any 4 x 20 cells,
// with the glyph codes 0..7 as the circled digits U+24EA, U+2460..U+2466 and 0x7E
// as "→", as the display log writes them.
#pragma once

#include <stdint.h>

#include <string>

#include "LCD2004.h"

namespace lcd_screen {

inline std::string cell_text(uint8_t c) {
    static const char *const GLYPHS[8] = {"⓪", "①", "②", "③", "④", "⑤", "⑥", "⑦"};
    if (c < 8) return GLYPHS[c];
    if (c == 0x7E) return "→";
    return std::string(1, static_cast<char>(c));
}

inline std::string shadow_row(uint8_t row) {
    std::string text;
    for (uint8_t c = 0; c < LCD_COLUMNS; c++) text += cell_text(LCD_shadow_at(row, c));
    return text;
}

}  // namespace lcd_screen
