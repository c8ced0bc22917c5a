// The LCD as a picture: a yellow-green glass with dark dots, each cell 5x8
// dots, a dot's width of space between cells and two between rows.
#include <stdint.h>

#include "lcd.h"
#include "lcd_font.h"
#include "png.h"

namespace lcd {
namespace {

constexpr unsigned DOT = 3;       // pixels of one dot
constexpr unsigned PITCH = 4;     // pixels from one dot to the next
constexpr unsigned CELL_GAP = 4;  // pixels between two cells
constexpr unsigned ROW_GAP = 8;   // pixels between two rows
constexpr unsigned MARGIN = 16;
constexpr unsigned CELL_W = 5 * PITCH;
constexpr unsigned CELL_H = 8 * PITCH;

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb GLASS = {156, 192, 62};
constexpr Rgb DOT_OFF = {144, 180, 58};
constexpr Rgb DOT_ON = {28, 44, 24};

// A code with no drawing and no blank pattern: a hollow box.
constexpr uint8_t UNDRAWN[8] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F, 0x00};
constexpr uint8_t BLANK_ROWS[8] = {};

const uint8_t *rows_of(uint8_t code) {
    if (code < 0x10) return glyph(code);
    if (const uint8_t *rows = font_rows(code)) return rows;
    return blank_code(code) ? BLANK_ROWS : UNDRAWN;
}

// The cell the address counter points at, if it is shown (-1 otherwise).
int cursor_cell() {
    const State s = state();
    if (!s.cursor_on || s.cgram_selected) return -1;
    for (unsigned r = 0; r < ROWS; r++)
        for (unsigned c = 0; c < COLS; c++)
            if (address_at(r, c) == s.address) return static_cast<int>(r * COLS + c);
    return -1;
}

void fill(Picture &p, unsigned x0, unsigned y0, unsigned w, unsigned h, Rgb colour) {
    for (unsigned y = y0; y < y0 + h; y++) {
        uint8_t *px = &p.rgb[(static_cast<size_t>(y) * p.width + x0) * 3];
        for (unsigned x = 0; x < w; x++, px += 3) {
            px[0] = colour.r;
            px[1] = colour.g;
            px[2] = colour.b;
        }
    }
}

}  // namespace

bool dot_lit(unsigned row, unsigned col, unsigned x, unsigned y) {
    if (!row_lit(row) || x > 4 || y > 7) return false;
    if (y == 7 && cursor_cell() == static_cast<int>(row * COLS + col)) return true;
    return (rows_of(code_at(row, col))[y] >> (4 - x)) & 1u;
}

Picture picture() {
    Picture p;
    p.width = 2 * MARGIN + COLS * CELL_W + (COLS - 1) * CELL_GAP - (PITCH - DOT);
    p.height = 2 * MARGIN + ROWS * CELL_H + (ROWS - 1) * ROW_GAP - (PITCH - DOT);
    p.rgb.assign(static_cast<size_t>(p.width) * p.height * 3, 0);
    fill(p, 0, 0, p.width, p.height, GLASS);
    for (unsigned r = 0; r < ROWS; r++) {
        for (unsigned c = 0; c < COLS; c++) {
            const unsigned x0 = MARGIN + c * (CELL_W + CELL_GAP);
            const unsigned y0 = MARGIN + r * (CELL_H + ROW_GAP);
            for (unsigned y = 0; y < 8; y++)
                for (unsigned x = 0; x < 5; x++)
                    fill(p, x0 + x * PITCH, y0 + y * PITCH, DOT, DOT,
                         dot_lit(r, c, x, y) ? DOT_ON : DOT_OFF);
        }
    }
    return p;
}

bool write_png(const std::string &path) {
    const Picture p = picture();
    return png::write(path, p.width, p.height, p.rgb);
}

}  // namespace lcd
