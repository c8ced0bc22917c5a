// Text and number output into the display shadow: placement, the cursor running on
// as the controller's address counter does, and the row change of Show_String.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LCD2004.h"
#include "support/lcd_screen.h"

namespace {

// Checks the text and number functions by their result alone. A table pairs one drawing call with
// the four rows it must leave, and a parameterized test clears the shadow, runs the call and
// compares all four rows, so a character that lands on a wrong row fails too. The cases share one
// shadow, which is why the clear comes before the call. A separate test writes into all four rows
// and checks that the clear blanks them.
struct TextCase {
    const char *name;
    std::function<void()> draw;
    // Full 20-column rows, trailing blanks included, because the whole row is compared.
    const char *rows[LCD_ROWS];
};

// 26 letters and 10 digits: 36 characters without a repeat and longer than a row, so a cell's
// content tells which position of the text it came from.
const std::string LONG_TEXT = "abcdefghijklmnopqrstuvwxyz0123456789";

// A right-aligned text starts at y minus its length: "abc" with y 19 starts at 16 and ends at 18,
// and "%5d" makes five characters of 42, from column 14 with the digits in 17 and 18.
const TextCase TEXT_CASES[] = {
    {"Set_XY takes the row modulo 4 and the column modulo 20",
     [] { Show_Char(5, 23, 'A'); },
     {"                    ", "   A                ", "                    ",
      "                    "}},
    {"Show_UI draws a glyph code",
     [] { Show_UI(0, 10, GLYPH_BED); },
     {"          ①         ", "                    ", "                    ",
      "                    "}},
    {"Show_String_right ends in the column before y",
     [] { Show_String_right(1, 19, "abc"); },
     {"                    ", "                abc ", "                    ",
      "                    "}},
    {"Show_Int_right pads with the format's width",
     [] { Show_Int_right(1, 19, "%5d", 42); },
     {"                    ", "                 42 ", "                    ",
      "                    "}},
    {"Show_Float_right",
     [] { Show_Float_right(2, 19, "%07.2f", 22.21f); },
     {"                    ", "                    ", "            0022.21 ",
      "                    "}},
    {"Show_String_len writes at most len and stays on its row",
     [] { Show_String_len(3, 0, LONG_TEXT.c_str(), 20); },
     {"                    ", "                    ", "                    ",
      "abcdefghijklmnopqrst"}},
    {"Show_String_len with len 0 writes one character",
     [] { Show_String_len(0, 2, "xyz", 0); },
     {"  x                 ", "                    ", "                    ",
      "                    "}},
    {"Show_String_len of an empty text writes nothing",
     [] { Show_String_len(0, 2, "", 5); },
     {"                    ", "                    ", "                    ",
      "                    "}},
    // From column 0 a text goes on at column 0 of the next row after 20 characters.
    {"Show_String from column 0 changes row after 20",
     [] { Show_String(3, 0, LONG_TEXT.c_str()); },
     {"uvwxyz0123456789    ", "                    ", "                    ",
      "abcdefghijklmnopqrst"}},
    // From column 15 the row changes after five characters, and the next row then
    // takes 20 from column 15: the fifteen past its end land where the address
    // counter goes from row 1, the start of row 3; from row 2 it goes to row 1.
    {"Show_String from column 15 runs past the row end",
     [] { Show_String(0, 15, LONG_TEXT.c_str()); },
     {"               abcde", "456789         fghij", "               z0123",
      "klmnopqrstuvwxy     "}},
    {"the cursor wraps from the end of row 3 to row 0",
     [] { Show_String_len(3, 18, "abcd", 4); },
     {"cd                  ", "                    ", "                    ",
      "                  ab"}},
    {"Show_String_right takes its start column in 8 bits",  // 2 - 4 = 254, column 14
     [] { Show_String_right(3, 2, "abcd"); },
     {"                    ", "                    ", "                    ",
      "              abcd  "}},
    {"Show_Int formats from the column",
     [] { Show_Int(1, 4, "%3d", 7); },
     {"                    ", "      7             ", "                    ",
      "                    "}},
    {"Show_Float of a long value wraps like Show_String",
     [] { Show_Float(1, 13, "%0.2f", 123456.78f); },
     {"                    ", "             123456.", "             78     ",
      "                    "}},
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of the struct's bytes.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class LcdText : public testing::TestWithParam<TextCase> {};

TEST_P(LcdText, DrawsTheCells) {
    LCD_Clear();
    GetParam().draw();
    // EXPECT lets the loop go on after a mismatch, so a misplaced text shows up both on the row
    // that lacks it and on the row that got it.
    for (uint8_t r = 0; r < LCD_ROWS; r++)
        EXPECT_EQ(lcd_screen::shadow_row(r), GetParam().rows[r]) << "row " << int(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, LcdText, testing::ValuesIn(TEXT_CASES),
                         [](const testing::TestParamInfo<TextCase> &info) {
                             // Test names must be unique and free of spaces, so only letters and
                             // digits are kept: "Show_Float_right" becomes ShowFloatright. Case
                             // names that differ only in spaces or punctuation would collide.
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// TEST derives from testing::Test, not from the class LcdText; the table's cases are registered
// under Cases/LcdText, so the shared name does not clash.
TEST(LcdText, ClearBlanksEveryCell) {
    Show_String(0, 0, LONG_TEXT.c_str());
    // From column 3, 17 characters fill row 2 and 17 go to row 3; the last two wrap to row 0. With
    // the first text on rows 0 and 1, all four rows hold something to clear.
    Show_String(2, 3, LONG_TEXT.c_str());
    LCD_Clear();
    for (uint8_t r = 0; r < LCD_ROWS; r++)
        EXPECT_EQ(lcd_screen::shadow_row(r), std::string(20, ' '));
}

}  // namespace
