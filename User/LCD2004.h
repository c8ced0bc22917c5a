// The 20x4 character LCD (HD44780-compatible controller, 4-bit, write-only) and
// the system tick timer that drives it.
//
// The text and number operations do not talk to the controller: they write a 20x4
// shadow of its display memory, with a cursor that runs on as the controller's
// address counter does (row 0 continues on row 2, row 2 on row 1, row 1 on row 3,
// row 3 on row 0). The writer, LCD_Writer_tick(), runs at the end of every system
// tick and sends the controller at most one byte per tick (two nibbles, each with a
// 1 us enable pulse): the set-cursor command or the character of the next cell
// whose shadow differs from what the controller holds. A tick is 100 us, longer
// than any instruction but a clear takes, so no tick waits for the controller and
// the busy flag is never needed. LCD_Clear is a shadow clear plus, when that is
// cheaper than blanking the cells one by one, one clear command (2 ms, ticks
// skipped meanwhile).
//
// Contexts: the output operations and the writer run in the system tick only (the
// menu and the status screen draw there); LCD_2004_Init runs once at start-up,
// before the system tick starts, and is the only code that waits for the display.
// PD8 is D4 here and the SPI-mode card's chip select: the writer leaves it high.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board.h"

constexpr uint8_t LCD_ROWS = 4;
constexpr uint8_t LCD_COLUMNS = 20;
constexpr uint8_t LCD_CELLS = LCD_ROWS * LCD_COLUMNS;

// Pins: RS (0 = command, 1 = data), E (latched on its falling edge), D7..D4.
constexpr Pin LCD_RS = PE6;
constexpr Pin LCD_E = PE14;
constexpr Pin LCD_D7 = PE15;
constexpr Pin LCD_D6 = PD10;
constexpr Pin LCD_D5 = PD9;
constexpr Pin LCD_D4 = PD8;

// Instructions.
constexpr uint8_t LCD_CMD_CLEAR = 0x01;
constexpr uint8_t LCD_CMD_ENTRY_INCREMENT = 0x06;
constexpr uint8_t LCD_CMD_DISPLAY_ON = 0x0C;     // cursor off, blink off
constexpr uint8_t LCD_CMD_FUNCTION_4BIT = 0x28;  // 4-bit interface, 2 lines, 5x8 dots
constexpr uint8_t LCD_CMD_CGRAM_ADDRESS = 0x40;
constexpr uint8_t LCD_CMD_DDRAM_ADDRESS = 0x80;
// Display-memory address of the first cell of each row.
inline constexpr uint8_t LCD_ROW_START[LCD_ROWS] = {0x00, 0x40, 0x14, 0x54};

// The eight glyphs of LCD_UI_Table, loaded as character codes 0..7.
enum Lcd_Glyph : uint8_t {
    GLYPH_THERMOMETER = 0,
    GLYPH_BED = 1,
    GLYPH_FEEDRATE = 2,
    GLYPH_CLOCK = 3,
    GLYPH_DEGREE = 4,
    GLYPH_BACK = 5,
    GLYPH_RIGHT_ARROW = 6,
    GLYPH_FOLDER = 7,
};
constexpr uint8_t LCD_GLYPHS = 8;
constexpr uint8_t LCD_GLYPH_ROWS = 8;
extern const uint8_t LCD_UI_Table[LCD_GLYPHS * LCD_GLYPH_ROWS];
// Character 0x7E of the controller's character set: a right arrow.
constexpr char LCD_CHAR_RIGHT_ARROW = 0x7E;

// ------------------------------------------------------------ pins and start-up
void LCD_GPIO_Config();          // ports D and E; six push-pull outputs; RS and D7 high
void ValueOutput(uint8_t data);  // low four bits on D7..D4 (bit 3 -> D7 ... bit 0 -> D4)
// One byte, high nibble first, and the instruction's execution time; start-up only.
void WriteCommand(uint8_t command);
void WriteData(uint8_t data);
void UI_Define();      // the 64 glyph bytes into character memory; start-up only
void LCD_2004_Init();  // the controller brought into step from any state, set up, cleared
void LCD_Init();       // LCD_2004_Init, then Display_Update_Timer_Config
void Display_Update_Timer_Config();  // TIM5: 9986.13 Hz, at IRQ_SYSTEM_TICK

// ------------------------------------------------------------ output operations (shadow)
// x is the row (taken modulo 4), y the column (modulo 20 where the cursor is set).
void Set_XY(uint8_t x, uint8_t y);
void LCD_Put(uint8_t data);  // one character at the cursor, which then moves on
void LCD_Put_run(const uint8_t *data, size_t n);  // n characters the same way
void Show_Char(uint8_t x, uint8_t y, uint8_t data);
void Show_UI(uint8_t x, uint8_t y, uint8_t ui_num);
// From (x, y); after 20 characters counted from column y it goes on at column y of
// the next row (row 3 -> 0), so a text started past column 0 runs past the row end.
void Show_String(uint8_t x, uint8_t y, const char *str);
// Ends at column y - 1: the cursor goes to column y - strlen(str) (8-bit arithmetic).
void Show_String_right(uint8_t x, uint8_t y, const char *str);
// At most len characters (at least one when str is not empty), never a row change.
void Show_String_len(uint8_t x, uint8_t y, const char *str, uint8_t len);
// Number formats "%[0][width][.precision]d" and "...f" (see LCD_format_int).
void Show_Int(uint8_t x, uint8_t y, const char *format, int32_t value);
void Show_Int_right(uint8_t x, uint8_t y, const char *format, int32_t value);
void Show_Float(uint8_t x, uint8_t y, const char *format, float value);
void Show_Float_right(uint8_t x, uint8_t y, const char *format, float value);
void LCD_Clear();

// ------------------------------------------------------------ number texts
// printf's text for one conversion "%[0][width][.precision]d" (int) or "...f" (the
// float's exact value, rounded to nearest with ties to even as printf rounds),
// written without the C library, whose float conversion keeps state that two
// interrupt levels must not share. Any other format gives "". Returns the length;
// `out` always holds the whole text when size >= LCD_NUMBER_CHARS.
constexpr size_t LCD_NUMBER_CHARS = 64;  // the longest float ("%.9f" of 3.4e38) fits
size_t LCD_format_int(char *out, size_t size, const char *format, int32_t value);
size_t LCD_format_float(char *out, size_t size, const char *format, float value);

// ------------------------------------------------------------ the writer
// System tick: at most one byte to the controller. The usual tick, with nothing
// drawn since the writer last found nothing to send, is the inline test alone.
extern bool LCD_maybe_work;  // set by the output operations, cleared by the writer
void LCD_Writer_step();
inline void LCD_Writer_tick() {
    if (LCD_maybe_work) LCD_Writer_step();
}
bool LCD_Writer_idle();  // the controller shows the shadow (nothing left to send)
// Shadow contents at (row, column) as the operations left them (tests, the menu).
uint8_t LCD_shadow_at(uint8_t row, uint8_t column);
