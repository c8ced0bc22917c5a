// Simulated 20x4 character LCD: an HD44780-compatible controller on the board's
// six pins, write-only, 4-bit wiring (RS PE6, E PE14, D7 PE15, D6 PD10, D5 PD9,
// D4 PD8; R/W tied low, D3..D0 unconnected and read as 0).
//
// The model acts on E's edges only: it latches RS and D7..D4 when E falls, so
// other traffic on these pins with E idle (the SPI card's select on PD8) does
// nothing. It starts as a controller just powered on: 8-bit interface, one-line
// mode, display off, busy for POWER_ON_BUSY. A byte is one latch in 8-bit mode
// and two (high nibble first) in 4-bit mode. Instructions and data take their
// execution time (37 us, clear and home 1.52 ms, at fosc 270 kHz, scaled by
// 270 / fosc); DDRAM follows the two-line address map (0x00-0x27, 0x40-0x67,
// rows at 0x00, 0x40, 0x14, 0x54) with its wrap, CGRAM holds 8 glyphs.
//
// Violations are counted and the first MAX_LOGGED kept, so a test sees a driver
// that breaks the controller's rules:
//   BUSY           a nibble latched while an instruction still executes; the byte
//                  it belongs to is lost (not executed), the nibble phase advances
//   ENABLE_PULSE   E high shorter than 230 ns
//   ENABLE_CYCLE   E rises again less than 500 ns after its last rise
//   ADDRESS_SETUP  RS changed less than 40 ns before E rose, or while E was high
//   DATA_SETUP     D7..D4 changed less than 80 ns before E fell
//   RS_SPLIT       the two nibbles of one byte latched with different RS (the
//                  byte goes where the second nibble's RS sends it)
//   NO_SUCH_ADDRESS a data byte for a DDRAM address the mode does not have (lost)
// The setup times are the 5 V column of the controller's write timing. Firmware
// takes no virtual time between waits, so pins written one after the other with
// no wait between change at the same tick: 0 ns. The 10 ns hold times after E
// falls are taken as met by program order (a later store comes at least one bus
// cycle, 14 ns, after), so writing the next nibble right after E falls is fine.
//
// Reading it in tests (after world_power_on() or attach()):
//   lcd::row_codes(r)       the 20 character codes row r shows (spaces when the
//                           display is off or the row is not driven)
//   lcd::row_text(r)        the same as UTF-8 look-alikes (lcd_text.h);
//   lcd::screen_text()      all four, joined by '\n'
//   lcd::cgram() / glyph(c) the character generator's 64 bytes / code c's 8 rows
//   lcd::state()            interface mode, flags, address counter, shift
//   lcd::violation_count(), violations(), violation_report()
//   lcd::view_version()     changes of what the display shows (text), for polling
//   lcd::picture(), write_png(path)  the display as a picture (lcd_picture.cpp)
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim.h"

namespace lcd {

constexpr unsigned ROWS = 4;
constexpr unsigned COLS = 20;
constexpr unsigned CGRAM_BYTES = 64;
constexpr uint8_t ROW_ADDRESS[ROWS] = {0x00, 0x40, 0x14, 0x54};

// The board's wiring, as the panel's connector carries it.
constexpr Pin PIN_RS = PE6;
constexpr Pin PIN_E = PE14;
constexpr Pin PIN_D7 = PE15;
constexpr Pin PIN_D6 = PD10;
constexpr Pin PIN_D5 = PD9;
constexpr Pin PIN_D4 = PD8;

// Busy from power-on until the supply has settled and the internal reset has run
// (the datasheet asks drivers to wait more than 15 ms after VCC reaches 4.5 V).
constexpr sim::Tick POWER_ON_BUSY = 15 * sim::MS;

// Where the controller stands when the chip starts.
enum class Start : uint8_t {
    POWER_ON,              // just powered: 8-bit, as described above
    FOUR_BIT,              // kept its power through a chip reset, 4-bit, in step
    FOUR_BIT_OUT_OF_STEP,  // the same, but a high nibble already latched
};

struct Options {
    double fosc_khz = 270;  // controller clock; slower clocks execute slower
    Start start = Start::POWER_ON;
};

// After sim::reset() and before the firmware starts (world_power_on() calls it).
void attach(const Options &options = Options());

// ------------------------------------------------------------ what the display shows
std::string row_codes(unsigned row);
std::string row_text(unsigned row);
std::string screen_text();
bool row_lit(unsigned row);  // display on and the row driven (rows 1, 3 need two-line mode)
uint8_t code_at(unsigned row, unsigned col);     // DDRAM code at the cell, lit or not
uint8_t address_at(unsigned row, unsigned col);  // DDRAM address shown at the cell
const uint8_t *cgram();
const uint8_t *glyph(uint8_t code);  // code & 7: its 8 pattern rows, bit 4 = leftmost dot
uint64_t view_version();             // +1 at every change of row_codes() or row_lit()
uint64_t glyph_version();            // +1 at every CGRAM write
// Called after each change of what the display shows (at most one observer).
using Observer = void (*)(void *ctx);
void set_observer(Observer observer, void *ctx);

// ------------------------------------------------------------ the display as a picture
// Dots as the glass shows them: ROM characters in the sim's own 5x8 font, CGRAM
// codes from the model's CGRAM, the cursor line where the cursor is on (blink is
// not drawn), every dot off while the display is off or a row not driven.
struct Picture {
    unsigned width, height;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
};
Picture picture();
bool write_png(const std::string &path);
// Whether dot (x, y) of cell (row, col) is lit; x 0..4 from the left, y 0..7 from the top.
bool dot_lit(unsigned row, unsigned col, unsigned x, unsigned y);

// ------------------------------------------------------------ controller state
struct State {
    bool eight_bit;
    bool high_nibble_next;  // 4-bit: the next latch is a byte's high nibble
    bool two_lines, font_5x10;
    bool display_on, cursor_on, blink_on;
    bool increment, shift_on_write;
    bool cgram_selected;  // the address counter points into CGRAM
    uint8_t address;      // address counter
    int shift;            // display shift, positions to the left (0..39)
    sim::Tick busy_until;
};
State state();
uint8_t ddram(uint8_t address);  // 0x20 for addresses the two-line map lacks
uint64_t byte_count();           // bytes executed (instructions and data)
uint64_t nibble_count();         // latches (E falls)

// ------------------------------------------------------------ violations
enum class Violation : uint8_t {
    BUSY,
    ENABLE_PULSE,
    ENABLE_CYCLE,
    ADDRESS_SETUP,
    DATA_SETUP,
    RS_SPLIT,
    NO_SUCH_ADDRESS,
};
constexpr unsigned VIOLATION_KINDS = 7;
struct ViolationRecord {
    sim::Tick at;
    Violation kind;
    uint32_t value;  // BUSY: ticks still to run; timings: ticks measured; else the byte or address
};
constexpr unsigned MAX_LOGGED = 32;
unsigned violation_count();
unsigned violation_count(Violation kind);
const std::vector<ViolationRecord> &violations();  // the first MAX_LOGGED
const char *violation_name(Violation kind);
// "none", or the count and one line per logged violation, for test messages.
std::string violation_report();

}  // namespace lcd
