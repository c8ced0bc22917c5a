// What the sim makes of the display for people: the look-alike text of each
// character code, the display log, the picture and its PNG file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "lcd_bus.h"
#include "lcd_font.h"
#include "lcd_log.h"
#include "lcd_text.h"
#include "png.h"

namespace {

// Gives a test a fresh simulation and a controller that is switched on, cleared and writing left
// to right. The log tests do their own setup: one has to open the log between attach and init, the
// other needs no text.
void power_up_and_init() {
    sim::reset();
    lcd::attach();
    bus::init();
}

std::string utf8(uint32_t cp) {
    std::string s;
    lcd::append_utf8(s, cp);
    return s;
}

// The process id keeps test runs going on at the same time from overwriting each other's files.
std::string temp_path(const char *name) {
    return "/tmp/panel_sim_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode keeps the bytes as written, which the PNG checks depend on. A file that cannot be
// opened yields an empty string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ------------------------------------------------------------ look-alikes
struct CodeCase {
    uint8_t code;
    const char *text;  // UTF-8 of the log's cell
};

class LogCodePoint : public ::testing::TestWithParam<CodeCase> {};

// The code is printed as an int because a uint8_t would come out as a raw character.
TEST_P(LogCodePoint, EachCodeIsOneCodePointLookingLikeItsGlyph) {
    EXPECT_EQ(utf8(lcd::log_code_point(GetParam().code)), GetParam().text) << int(GetParam().code);
}

// The cases sit mostly at the edges of ranges. Codes 0xA1 to 0xDE are expected at a fixed distance
// from U+FF61, so 0xB1 is U+FF71 and 0xDE is U+FF9E, while 0xDF leaves that run for the degree
// sign. Codes with no look-alike, such as 0xE9, become "?".
INSTANTIATE_TEST_SUITE_P(
    Codes, LogCodePoint,
    ::testing::Values(CodeCase{0x00, "\u24EA"}, CodeCase{0x01, "\u2460"}, CodeCase{0x07, "\u2466"},
                      CodeCase{0x08, "\u24EA"},  // aliases of the CGRAM codes
                      CodeCase{0x0F, "\u2466"}, CodeCase{0x10, " "}, CodeCase{0x20, " "},
                      CodeCase{0x41, "A"}, CodeCase{0x5C, "\\"}, CodeCase{0x7D, "}"},
                      CodeCase{0x7E, "\u2192"}, CodeCase{0x7F, "\u2190"}, CodeCase{0x80, " "},
                      CodeCase{0xA1, "\uFF61"}, CodeCase{0xB1, "\uFF71"}, CodeCase{0xDE, "\uFF9E"},
                      CodeCase{0xDF, "\u00B0"}, CodeCase{0xE0, "\u03B1"}, CodeCase{0xE9, "?"},
                      CodeCase{0xF4, "\u03A9"}, CodeCase{0xFA, "?"}, CodeCase{0xFF, "\u2588"}));

// Rows of the log line up only if each code takes one column, hence the bans on control characters
// and wide forms. The half-width forms from U+FF61 lie above the refused range.
TEST(LogCodePoint, EveryCodeHasExactlyOneCodePoint) {
    for (unsigned code = 0; code < 256; code++) {
        const uint32_t cp = lcd::log_code_point(static_cast<uint8_t>(code));
        EXPECT_GE(cp, 0x20u) << code;
        EXPECT_FALSE(cp >= 0x7F && cp < 0xA0) << code;      // no control characters
        EXPECT_FALSE(cp >= 0x3000 && cp < 0xFF00) << code;  // no double-width forms
    }
}

// The terminal draws the pictures it recognises as their look-alike; others
// keep the circled code.
TEST(ScreenCodePoint, RecognisedGlyphPicturesShowAsTheirLookAlike) {
    uint8_t cgram[64] = {};
    const uint8_t degree[8] = {0x0C, 0x12, 0x12, 0x0C, 0, 0, 0, 0};
    // Eight bytes per code, so code 4 starts at byte 32. Its first row is stored as 0xEC and must
    // still be recognised as 0x0C.
    for (unsigned r = 0; r < 8; r++)
        cgram[4 * 8 + r] = static_cast<uint8_t>(0xE0 | degree[r]);  // bits 7..5 ignored
    // A single row set in code 2 matches no known picture, so that code has to fall back to its
    // circled digit.
    cgram[2 * 8] = 0x1C;
    EXPECT_EQ(utf8(lcd::screen_code_point(4, cgram)), "\u00B0");
    // Code 12 is an alias of code 4 (12 & 7), so it reads the same eight rows.
    EXPECT_EQ(utf8(lcd::screen_code_point(12, cgram)), "\u00B0");
    EXPECT_EQ(utf8(lcd::screen_code_point(2, cgram)), "\u2461");
    EXPECT_EQ(utf8(lcd::screen_code_point('x', cgram)), "x");
}

// ------------------------------------------------------------ the log
TEST(DisplayLog, AnEntryAtTheStartAndAfterEveryChangeOfTheText) {
    sim::reset();
    lcd::attach();
    const std::string path = temp_path("log.txt");
    // Opened before init moves the clock on, so that the first entry is the blank screen at time
    // 0.
    ASSERT_TRUE(lcd::log_open(path));
    bus::init();
    // 0xC0 is the start of row 1, so this addresses column 18; H goes there and the arrow 0x7E
    // into the last column.
    bus::command(0xC0 + 18);
    bus::data('H');
    bus::data(0x7E);
    bus::command(0xC0 + 18);
    bus::data('H');  // the same again: no entry
    bus::command(0x40);
    bus::data(0x1F);  // CGRAM only: no entry
    // Returns to display memory. Without it the 3 would be stored as another CGRAM row and never
    // reach the screen.
    bus::command(0x80);
    bus::data(3);
    bus::command(0x08);  // display off
    lcd::log_close();
    const std::string text = read_file(path);
    unlink(path.c_str());

    const std::string blank = "|                    |\n";
    // Group 1 is the time and group 2 all four rows together; the inner repeated group would keep
    // only the last row.
    const std::regex entry("@ ([0-9]+\\.[0-9]{6})\n((\\|[^\n]*\\|\n){4})");
    std::vector<double> times;
    std::vector<std::string> screens;
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        times.push_back(std::stod((*it)[1]));
        screens.push_back((*it)[2]);
    }
    // Five entries: the blank start, H, the arrow, the circled 3 and the display going off. ASSERT
    // guards the indexing that follows.
    ASSERT_EQ(screens.size(), 5u) << text;
    EXPECT_EQ(times[0], 0.0);
    // A byte takes at least 72 us on this bus, so successive stamps differ even after rounding to
    // microseconds.
    for (size_t i = 1; i < times.size(); i++) EXPECT_GT(times[i], times[i - 1]);
    EXPECT_EQ(screens[0], blank + blank + blank + blank);
    EXPECT_EQ(screens[1], blank + "|                  H |\n" + blank + blank);
    EXPECT_EQ(screens[2], blank + "|                  H\u2192|\n" + blank + blank);
    EXPECT_EQ(screens[3],
              "|\u2462                   |\n|                  H\u2192|\n" + blank + blank);
    EXPECT_EQ(screens[4], blank + blank + blank + blank);
    // The whole file is the entries and nothing else.
    std::string rebuilt;
    // The regex iterator silently skips text that does not match, so only rebuilding the file from
    // the entries reveals stray output between them.
    for (size_t i = 0; i < screens.size(); i++) {
        char stamp[32];
        snprintf(stamp, sizeof stamp, "@ %.6f\n", times[i]);
        rebuilt += stamp + screens[i];
    }
    EXPECT_EQ(rebuilt, text);
}

TEST(DisplayLog, AnEntryIsStampedWithVirtualSeconds) {
    sim::reset();
    lcd::attach();
    // Multiplying before dividing keeps the part below a microsecond: 1.001234567 s must round up
    // to 1.001235. Dividing first would leave 1.001234.
    sim::wait_until(sim::SECOND + 1234567 * sim::US / 1000);
    EXPECT_EQ(lcd::log_entry(sim::now()).substr(0, 12), "@ 1.001235\n|");
}

// ------------------------------------------------------------ the picture
// The dots of a cell: ROM characters from the font, CGRAM codes from CGRAM.
TEST(Picture, CellsShowTheFontOrTheLoadedGlyph) {
    power_up_and_init();
    const uint8_t folder[8] = {0x00, 0x1C, 0x1F, 0x11, 0x11, 0x1F, 0x00, 0x00};
    // The shift binds tighter than the OR, giving 0x78: CGRAM address 56, the first row of code 7.
    // The address then advances by itself with each row written.
    bus::command(0x40 | 7 << 3);
    for (uint8_t r : folder) bus::data(r);
    bus::command(0x80 + 2);
    bus::data('A');
    bus::command(0xD4 + 19);
    bus::data(7);
    for (unsigned y = 0; y < 8; y++) {
        for (unsigned x = 0; x < 5; x++) {
            // Bit 4 is the leftmost of the five dots, so column x is bit 4 - x. The folder's row
            // 1, 0x1C, lights x = 0, 1 and 2 and leaves 3 and 4 dark.
            EXPECT_EQ(lcd::dot_lit(0, 2, x, y), ((lcd::font_rows('A')[y] >> (4 - x)) & 1) != 0)
                << x << "," << y;
            EXPECT_EQ(lcd::dot_lit(3, 19, x, y), ((folder[y] >> (4 - x)) & 1) != 0)
                << x << "," << y;
            // The cell right of the A was never written, so dots spilling over from its neighbour
            // would show here.
            EXPECT_FALSE(lcd::dot_lit(0, 3, x, y));
        }
    }
}

TEST(Picture, NoDotsWhileTheDisplayIsOffAndTheCursorLineWhereTheCursorIs) {
    power_up_and_init();
    bus::command(0x80);
    bus::data('_');
    // Switching off keeps both the text and the address, so the later switch-on shows the
    // underscore and the cursor without another write.
    bus::command(0x08);
    EXPECT_FALSE(lcd::dot_lit(0, 0, 0, 6));
    bus::command(0x0E);  // display and cursor on
    // The underscore is drawn on dot row 6 and the cursor on row 7, which lets the test tell them
    // apart.
    EXPECT_TRUE(lcd::dot_lit(0, 0, 0, 6));
    EXPECT_TRUE(lcd::dot_lit(0, 1, 2, 7));  // the cursor stands after the character
    EXPECT_FALSE(lcd::dot_lit(0, 0, 2, 7));
}

TEST(Picture, TheFontDrawsEveryCharacterTheFirmwareUses) {
    // A null pointer stands for a code without a drawing. This has to hold before the pairs below
    // hand the rows to memcmp.
    for (unsigned code = 0x20; code <= 0x7F; code++)
        EXPECT_NE(lcd::font_rows(static_cast<uint8_t>(code)), nullptr) << code;
    EXPECT_NE(lcd::font_rows(0xDF), nullptr);
    // Distinct drawings: no two characters look the same.
    for (unsigned a = 0x21; a <= 0x7F; a++)
        for (unsigned b = a + 1; b <= 0x7F; b++)
            EXPECT_NE(memcmp(lcd::font_rows(static_cast<uint8_t>(a)),
                             lcd::font_rows(static_cast<uint8_t>(b)), 8),
                      0)
                << a << " " << b;
}

// ------------------------------------------------------------ PNG
TEST(Png, ChecksumsMatchTheirCheckValues) {
    // The decoder below checks files with these same two functions, so an error in them would go
    // unnoticed there. Known check values pin them down independently.
    const std::string digits = "123456789";
    EXPECT_EQ(png::crc32(reinterpret_cast<const uint8_t *>(digits.data()), digits.size()),
              0xCBF43926u);
    const std::string word = "Wikipedia";
    EXPECT_EQ(png::adler32(reinterpret_cast<const uint8_t *>(word.data()), word.size()),
              0x11E60398u);
}

// PNG fields and the zlib trailer are big-endian. The casts come before the shifts because a byte
// promotes to signed int, where a shift by 24 could overflow. The caller must leave four readable
// bytes at the offset.
uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Reads the file back as a decoder would: chunks and their CRCs, the zlib
// stream's stored blocks and its Adler-32, the filtered rows.
std::vector<uint8_t> decode_stored(const std::vector<uint8_t> &file, unsigned *width,
                                   unsigned *height) {
    std::vector<uint8_t> idat, raw;
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 8),
              (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    std::string order;
    // A chunk is a 4-byte length, a 4-byte type, n data bytes and a 4-byte CRC, hence 12 bytes
    // beyond the data.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t n = be32(file, at);
        const std::string type(file.begin() + at + 4, file.begin() + at + 8);
        // The CRC covers type and data but not the length field, so it runs over n + 4 bytes from
        // the type on.
        EXPECT_EQ(be32(file, at + 8 + n), png::crc32(&file[at + 4], n + 4)) << type;
        if (type == "IHDR") {
            *width = be32(file, at + 8);
            *height = be32(file, at + 12);
            // Bit depth 8 and colour type 2, that is three bytes of RGB per pixel.
            EXPECT_EQ(file[at + 16], 8);
            EXPECT_EQ(file[at + 17], 2);
        }
        if (type == "IDAT")
            idat.insert(idat.end(), file.begin() + at + 8, file.begin() + at + 8 + n);
        order += type + " ";
        at += 12 + n;
    }
    EXPECT_EQ(order, "IHDR IDAT IEND ");
    EXPECT_EQ((idat[0] << 8 | idat[1]) % 31, 0);  // zlib header check
    // Skips the two bytes of zlib header; from here on the offset counts within the joined IDAT
    // data.
    size_t at = 2;
    for (bool last = false; !last;) {
        // Bit 0 marks the final block and the next two bits are its type, 0 for stored. Stored
        // blocks end on a byte boundary, so each header starts in a fresh byte.
        last = idat[at] & 1;
        EXPECT_EQ(idat[at] >> 1, 0) << "stored block";
        // Block lengths are little-endian, unlike the chunk fields, and are followed by their
        // complement. Sixteen bits allow 65535 bytes a block, so a larger picture needs several.
        const unsigned len = idat[at + 1] | idat[at + 2] << 8;
        const unsigned nlen = idat[at + 3] | idat[at + 4] << 8;
        EXPECT_EQ(len ^ 0xFFFFu, nlen);
        raw.insert(raw.end(), idat.begin() + at + 5, idat.begin() + at + 5 + len);
        at += 5 + len;
    }
    // The Adler-32 is taken over the unpacked bytes and stands right after the last block, with
    // nothing behind it.
    EXPECT_EQ(be32(idat, at), png::adler32(raw.data(), raw.size()));
    EXPECT_EQ(at + 4, idat.size());
    return raw;
}

TEST(Png, ThePictureReadsBackPixelForPixel) {
    power_up_and_init();
    bus::command(0x80);
    bus::text("Main");
    // Taken just before the file is written, with no bus traffic or waiting between, so both show
    // the same display.
    const lcd::Picture p = lcd::picture();
    const std::string path = temp_path("screen.png");
    ASSERT_TRUE(lcd::write_png(path));
    const std::string bytes = read_file(path);
    unlink(path.c_str());
    unsigned w = 0, h = 0;
    const std::vector<uint8_t> raw =
        decode_stored(std::vector<uint8_t>(bytes.begin(), bytes.end()), &w, &h);
    ASSERT_EQ(w, p.width);
    ASSERT_EQ(h, p.height);
    // Each row is one filter byte plus three bytes per pixel. The picture in memory has no filter
    // byte, which is why the two row offsets below differ.
    ASSERT_EQ(raw.size(), static_cast<size_t>(h) * (w * 3 + 1));
    for (unsigned y = 0; y < h; y++) {
        // Filter 0 means the row is stored unchanged, so it can be compared directly with the
        // picture.
        EXPECT_EQ(raw[y * (w * 3 + 1)], 0) << y;  // filter byte
        ASSERT_EQ(memcmp(&raw[y * (w * 3 + 1) + 1], &p.rgb[y * w * 3], w * 3), 0) << y;
    }
    // Lit dots are dark: the picture of "Main" has some, a blank display none.
    auto dark_pixels = [](const lcd::Picture &pic) {
        size_t n = 0;
        // Tests only the green byte of each pixel; the comparison adds 1 for a dark one.
        for (size_t i = 0; i < pic.rgb.size(); i += 3) n += pic.rgb[i + 1] < 100;
        return n;
    };
    EXPECT_GT(dark_pixels(p), 0u);
    bus::command(0x01);
    EXPECT_EQ(dark_pixels(lcd::picture()), 0u);
}

TEST(Png, ASmallImageIsOneStoredBlock) {
    const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0};
    unsigned w = 0, h = 0;
    // Two pixels in one row make 7 bytes, the filter byte and twice three colour bytes, so a
    // single block holds them.
    const std::vector<uint8_t> raw = decode_stored(png::encode(2, 1, rgb), &w, &h);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(raw, (std::vector<uint8_t>{0, 255, 0, 0, 0, 255, 0}));
}

}  // namespace
