// Text and number output into the display shadow (part of the LCD module).
#include <string.h>

#include "LCD2004.h"

void Show_String(uint8_t x, uint8_t y, const char *str) {
    Set_XY(x, y);
    size_t left = strlen(str);
    // Counted from the start column, in 8 bits as the row test does: the row
    // changes each time the count reaches 20.
    uint8_t column = y;
    while (left) {
        if (column == LCD_COLUMNS) {
            x = uint8_t(x + 1);
            Set_XY(x, y);
            column = 0;
        }
        const size_t to_change =
            uint8_t(LCD_COLUMNS - column) ? uint8_t(LCD_COLUMNS - column) : 256u;
        const size_t n = left < to_change ? left : to_change;
        LCD_Put_run(reinterpret_cast<const uint8_t *>(str), n);
        str += n;
        left -= n;
        column = uint8_t(column + n);
    }
}

void Show_String_right(uint8_t x, uint8_t y, const char *str) {
    const size_t n = strlen(str);
    Set_XY(x, uint8_t(y - n));
    LCD_Put_run(reinterpret_cast<const uint8_t *>(str), n);
}

void Show_String_len(uint8_t x, uint8_t y, const char *str, uint8_t len) {
    Set_XY(x, y);
    const size_t most = len ? len : 1;
    LCD_Put_run(reinterpret_cast<const uint8_t *>(str), strnlen(str, most));
}

// A number's text from (x, y), or ending at column y - 1.
template <typename T, size_t (*FORMAT)(char *, size_t, const char *, T)>
static void show_number(uint8_t x, uint8_t y, const char *format, T value, bool right) {
    char text[LCD_NUMBER_CHARS];
    const size_t length = FORMAT(text, sizeof text, format, value);
    Show_String(x, right ? uint8_t(y - length) : y, text);
}

void Show_Int(uint8_t x, uint8_t y, const char *format, int32_t value) {
    show_number<int32_t, LCD_format_int>(x, y, format, value, false);
}

void Show_Int_right(uint8_t x, uint8_t y, const char *format, int32_t value) {
    show_number<int32_t, LCD_format_int>(x, y, format, value, true);
}

void Show_Float(uint8_t x, uint8_t y, const char *format, float value) {
    show_number<float, LCD_format_float>(x, y, format, value, false);
}

void Show_Float_right(uint8_t x, uint8_t y, const char *format, float value) {
    show_number<float, LCD_format_float>(x, y, format, value, true);
}
