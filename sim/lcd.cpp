// Simulated character LCD controller: pin decoding, instruction set, view.
#include "lcd.h"

#include <stdio.h>
#include <string.h>

#include "lcd_text.h"

namespace lcd {
namespace {

// Write timing, 5 V column, rounded up to whole core ticks.
constexpr sim::Tick ticks_of_ns(unsigned ns) { return (ns * sim::US + 999) / 1000; }
// The checks use < on whole ticks, so rounding up keeps a pulse just under the limit from passing.
// At 72 ticks per microsecond, for example, 230 ns is 16.56 ticks: 17 passes and 16 is reported.
constexpr sim::Tick ENABLE_PULSE_MIN = ticks_of_ns(230);
constexpr sim::Tick ENABLE_CYCLE_MIN = ticks_of_ns(500);
constexpr sim::Tick ADDRESS_SETUP_MIN = ticks_of_ns(40);
constexpr sim::Tick DATA_SETUP_MIN = ticks_of_ns(80);

constexpr double NOMINAL_FOSC_KHZ = 270;
constexpr double SHORT_EXEC_US = 37;    // every instruction and data write but these two:
constexpr double CLEAR_HOME_US = 1520;  // clear display, return home

constexpr unsigned LINE_CHARS = 40;  // two-line mode: each line 40 characters
constexpr unsigned DDRAM_BYTES = 80;
constexpr uint8_t BLANK = 0x20;

// The index is the bit's place in the nibble, which on_fall() relies on when it puts the nibble
// together.
constexpr Pin DATA_PINS[4] = {PIN_D4, PIN_D5, PIN_D6, PIN_D7};  // bit 0 .. bit 3

// The whole controller in one object, so attach() can start afresh with a single assignment.
struct Model {
    Options options;
    sim::Tick short_exec, long_exec;
    Observer observer;
    void *observer_ctx;

    bool e_high;
    // Keeps the first rise from being measured against a rise that never happened.
    bool e_has_risen;
    sim::Tick e_rose_at;
    uint8_t high_nibble;  // 4-bit: the byte's first half, waiting for the second
    bool high_rs;
    bool high_lost;  // the first half came while busy: the byte is lost

    State st;
    uint8_t ddram[DDRAM_BYTES];
    uint8_t cgram[CGRAM_BYTES];

    // The characters last shown, kept so refresh_view() can tell whether a byte changed anything
    // visible.
    uint8_t view[ROWS][COLS];
    bool lit[ROWS];
    uint64_t view_version, glyph_version;
    uint64_t bytes, nibbles;

    unsigned violations_by_kind[VIOLATION_KINDS];
    unsigned violation_total;
    std::vector<ViolationRecord> logged;
};
Model m;

// The counters go on rising after the log has filled up at MAX_LOGGED. A value too large for the
// record's 32 bits is stored as UINT32_MAX.
void violation(Violation kind, uint64_t value) {
    m.violations_by_kind[static_cast<unsigned>(kind)]++;
    m.violation_total++;
    if (m.logged.size() < MAX_LOGGED)
        m.logged.push_back(
            {sim::now(), kind, static_cast<uint32_t>(value > UINT32_MAX ? UINT32_MAX : value)});
}

// ------------------------------------------------------------ addresses
// Index into the 80 bytes of DDRAM, or -1 when the mode has no such address.
int ddram_index(uint8_t address, bool two_lines) {
    // One-line mode maps 0 to 79 straight through. In two-line mode 0x27 is index 39, 0x40 is 40
    // and 0x67 is 79, while 0x28 to 0x3F and 0x68 to 0x7F give -1.
    if (!two_lines) return address < DDRAM_BYTES ? address : -1;
    if (address < LINE_CHARS) return address;
    if (address >= 0x40 && address < 0x40 + LINE_CHARS) return address - 0x40 + LINE_CHARS;
    return -1;
}

// Next or previous address in the mode's map. In two-line mode the ends of the lines join up, 0x27
// to 0x40 and 0x67 to 0x00. An address set inside a gap just counts on, 0x28 to 0x29, until it
// reaches a line again.
uint8_t step_ddram(uint8_t a, bool up) {
    if (!m.st.two_lines) {
        if (up) return a >= DDRAM_BYTES - 1 ? 0 : static_cast<uint8_t>(a + 1);
        return a == 0 ? DDRAM_BYTES - 1 : static_cast<uint8_t>(a - 1);
    }
    if (up) {
        if (a == 0x27) return 0x40;
        if (a == 0x67) return 0x00;
        return static_cast<uint8_t>((a + 1) & 0x7F);
    }
    if (a == 0x40) return 0x27;
    if (a == 0x00) return 0x67;
    return static_cast<uint8_t>((a - 1) & 0x7F);
}

// Adding CGRAM_BYTES - 1 before the modulo is a step back that never goes negative: from 0 it
// gives 63.
void step_address(bool up) {
    if (m.st.cgram_selected)
        m.st.address =
            static_cast<uint8_t>((m.st.address + (up ? 1 : CGRAM_BYTES - 1)) % CGRAM_BYTES);
    else
        m.st.address = step_ddram(m.st.address, up);
}

// Adding 79 modulo 80 is one step right without a negative value, so shift stays within 0 to 79.
// From 0 a right shift gives 79, which shown_index() reduces to 39 in two-line mode.
void shift_display(bool left) {
    m.st.shift = (m.st.shift + (left ? 1 : static_cast<int>(DDRAM_BYTES) - 1)) %
                 static_cast<int>(DDRAM_BYTES);
}

// ------------------------------------------------------------ the view
// DDRAM index shown at (row, col): rows 0 and 2 are line 1, rows 1 and 3 line 2,
// each line 40 positions rotated by the display shift. One-line mode drives line
// 1 only, its 80 positions in one ring.
int shown_index(unsigned row, unsigned col) {
    const unsigned position = (row >> 1) * COLS + col;
    if (!m.st.two_lines)
        return static_cast<int>((position + static_cast<unsigned>(m.st.shift)) % DDRAM_BYTES);
    const unsigned in_line = (position + static_cast<unsigned>(m.st.shift)) % LINE_CHARS;
    return static_cast<int>((row & 1u) * LINE_CHARS + in_line);
}

bool row_driven(unsigned row) { return m.st.display_on && (m.st.two_lines || (row & 1u) == 0); }

// Rebuilds all cells from DDRAM, shift and flags and compares them with the last view. However
// many cells differ, the version rises by one and the observer is called once. A row going lit or
// dark counts even if it holds only spaces.
void refresh_view() {
    bool changed = false;
    for (unsigned r = 0; r < ROWS; r++) {
        const bool lit = row_driven(r);
        changed |= lit != m.lit[r];
        m.lit[r] = lit;
        for (unsigned c = 0; c < COLS; c++) {
            const uint8_t code = lit ? m.ddram[shown_index(r, c)] : BLANK;
            changed |= code != m.view[r][c];
            m.view[r][c] = code;
        }
    }
    if (!changed) return;
    m.view_version++;
    // Comes last, so an observer that reads the rows or the version sees the new state.
    if (m.observer) m.observer(m.observer_ctx);
}

// ------------------------------------------------------------ execution
sim::Tick exec_ticks(double us) {
    // A slower clock stretches the time in proportion: 37 us at 270 kHz becomes 74 us at 135 kHz.
    // The 0.5 rounds to the nearest tick.
    return static_cast<sim::Tick>(
        us * NOMINAL_FOSC_KHZ / m.options.fosc_khz * static_cast<double>(sim::US) + 0.5);
}

void write_data(uint8_t byte) {
    if (m.st.cgram_selected) {
        m.cgram[m.st.address] = byte;
        m.glyph_version++;
    } else {
        // A byte for an address outside the map is dropped, but the shift and the address step
        // below still take place.
        const int index = ddram_index(m.st.address, m.st.two_lines);
        if (index < 0)
            violation(Violation::NO_SUCH_ADDRESS, m.st.address);
        else
            m.ddram[index] = byte;
        // Counting up shifts the display left and counting down shifts it right, so the write
        // position stays at the same place on the glass.
        if (m.st.shift_on_write) shift_display(m.st.increment);
    }
    step_address(m.st.increment);
}

// Returns the execution time of the instruction.
sim::Tick write_instruction(uint8_t byte) {
    // The highest set bit selects the instruction and the bits below it are its arguments, so the
    // tests must run from 0x80 downwards. 0x28 is a function set with two lines, not a display
    // on/off. A zero byte matches nothing and only takes the short time.
    if (byte & 0x80) {  // set DDRAM address
        m.st.address = byte & 0x7F;
        m.st.cgram_selected = false;
    } else if (byte & 0x40) {  // set CGRAM address
        m.st.address = byte & 0x3F;
        m.st.cgram_selected = true;
    } else if (byte & 0x20) {  // function set
        // The switch to 4-bit wiring is a single latch in 8-bit mode: nibble 2 arrives as 0x20,
        // which clears eight_bit and two_lines. A following 0x28, sent as two nibbles, can then
        // set two_lines.
        m.st.eight_bit = byte & 0x10;
        m.st.two_lines = byte & 0x08;
        m.st.font_5x10 = byte & 0x04;
        // The latch after a function set starts a new byte, which gives the first 4-bit transfer a
        // known phase.
        m.st.high_nibble_next = true;
    } else if (byte & 0x10) {  // cursor or display shift
        // Bit 0x04 means right in both cases, but shift_display() takes "left" and step_address()
        // takes "up", hence the negation in only one of them.
        if (byte & 0x08)
            shift_display(!(byte & 0x04));
        else
            step_address(byte & 0x04);
    } else if (byte & 0x08) {  // display on/off
        m.st.display_on = byte & 0x04;
        m.st.cursor_on = byte & 0x02;
        m.st.blink_on = byte & 0x01;
    } else if (byte & 0x04) {  // entry mode
        m.st.increment = byte & 0x02;
        m.st.shift_on_write = byte & 0x01;
    } else if (byte & 0x02) {  // return home
        // Unlike clear display, this leaves DDRAM and the entry mode alone.
        m.st.address = 0;
        m.st.cgram_selected = false;
        m.st.shift = 0;
        return m.long_exec;
    } else if (byte & 0x01) {  // clear display
        memset(m.ddram, BLANK, sizeof m.ddram);
        m.st.address = 0;
        m.st.cgram_selected = false;
        m.st.shift = 0;
        // Clearing also puts the address direction back to counting up; shift_on_write keeps its
        // setting.
        m.st.increment = true;
        return m.long_exec;
    }
    return m.short_exec;
}

// The byte takes effect at once and only the busy time runs on from now. A CGRAM write leaves the
// view as it is, so it shows up in glyph_version and not in view_version.
void execute(uint8_t byte, bool rs) {
    m.bytes++;
    sim::Tick exec = m.short_exec;
    if (rs)
        write_data(byte);
    else
        exec = write_instruction(byte);
    m.st.busy_until = sim::now() + exec;
    refresh_view();
}

// Takes one nibble at each fall of E. In 4-bit mode the phase advances even while busy, so a lost
// byte does not put the following ones out of step.
void latch(uint8_t nibble, bool rs) {
    m.nibbles++;
    const sim::Tick now = sim::now();
    const bool busy = now < m.st.busy_until;
    if (busy) violation(Violation::BUSY, m.st.busy_until - now);
    if (m.st.eight_bit) {
        // The lower four data lines are unconnected and read as 0, so nibble 3 is executed as
        // 0x30.
        if (!busy) execute(static_cast<uint8_t>(nibble << 4), rs);
        return;
    }
    if (m.st.high_nibble_next) {
        m.high_nibble = nibble;
        m.high_rs = rs;
        m.high_lost = busy;
        m.st.high_nibble_next = false;
        return;
    }
    m.st.high_nibble_next = true;
    if (rs != m.high_rs)
        violation(Violation::RS_SPLIT, static_cast<uint64_t>(m.high_nibble << 4 | nibble));
    // Both halves must have come while the controller was idle; high_lost remembers the first
    // half's case.
    if (!busy && !m.high_lost) execute(static_cast<uint8_t>(m.high_nibble << 4 | nibble), rs);
}

// ------------------------------------------------------------ E's edges
void on_rise(sim::Tick now) {
    if (m.e_has_risen && now - m.e_rose_at < ENABLE_CYCLE_MIN)
        violation(Violation::ENABLE_CYCLE, now - m.e_rose_at);
    // Time since RS last changed, which must have reached the setup time when E rises.
    const sim::Tick rs_age = now - sim::pin_changed_at(PIN_RS);
    if (rs_age < ADDRESS_SETUP_MIN) violation(Violation::ADDRESS_SETUP, rs_age);
    m.e_has_risen = true;
    m.e_rose_at = now;
}

void on_fall(sim::Tick now) {
    if (now - m.e_rose_at < ENABLE_PULSE_MIN) violation(Violation::ENABLE_PULSE, now - m.e_rose_at);
    // RS moved after the rise, so the value logged is the time from that change to the fall.
    if (sim::pin_changed_at(PIN_RS) > m.e_rose_at)
        violation(Violation::ADDRESS_SETUP, now - sim::pin_changed_at(PIN_RS));
    uint8_t nibble = 0;
    // The line that changed last decides the setup time for all four.
    sim::Tick last_data_change = 0;
    for (unsigned bit = 0; bit < 4; bit++) {
        if (sim::pin_level(DATA_PINS[bit])) nibble = static_cast<uint8_t>(nibble | 1u << bit);
        const sim::Tick t = sim::pin_changed_at(DATA_PINS[bit]);
        if (t > last_data_change) last_data_change = t;
    }
    if (now - last_data_change < DATA_SETUP_MIN)
        violation(Violation::DATA_SETUP, now - last_data_change);
    // Timing violations are only recorded; the nibble is latched all the same.
    latch(nibble, sim::pin_level(PIN_RS));
}

// Turns level reports into edges. e_high starts false, so a rise comes before the first fall and
// on_fall() has a valid e_rose_at to measure from.
void on_e(Pin, bool level, void *) {
    if (level == m.e_high) return;  // made an output at the level it already had
    m.e_high = level;
    if (level)
        on_rise(sim::now());
    else
        on_fall(sim::now());
}

// Undefined on the chip; a checkerboard here, so a glyph never loaded shows.
void fill_cgram_unloaded() {
    // Even rows are 10101 and odd rows 01010 in the five dot columns.
    for (unsigned i = 0; i < CGRAM_BYTES; i++) m.cgram[i] = (i & 1u) ? 0x0A : 0x15;
}

// Both 4-bit starts describe a controller that is already set up: two lines, display on, not busy.
// Only a power-on start begins in 8-bit mode with the busy time running.
void power_on_state(Start start) {
    m.st = State{};
    m.st.eight_bit = start == Start::POWER_ON;
    // Out of step, the first latch is taken as a low nibble and joined to a high nibble of 0, so a
    // 3 is executed as 0x03.
    m.st.high_nibble_next = start != Start::FOUR_BIT_OUT_OF_STEP;
    m.st.two_lines = start != Start::POWER_ON;
    m.st.display_on = start != Start::POWER_ON;
    m.st.increment = true;
    m.st.busy_until = start == Start::POWER_ON ? POWER_ON_BUSY : 0;
    m.high_nibble = 0;
    m.high_rs = false;
    m.high_lost = false;
}

}  // namespace

// Replaces the whole model, the observer included, so set_observer() has to be called after this.
// The clock must be settled before the execution times are worked out, and the state before the
// view is built.
void attach(const Options &options) {
    m = Model{};
    m.options = options;
    // Written as a negation so that NaN, like zero and negative values, falls back to the nominal
    // clock.
    if (!(m.options.fosc_khz > 0)) m.options.fosc_khz = NOMINAL_FOSC_KHZ;
    m.short_exec = exec_ticks(SHORT_EXEC_US);
    m.long_exec = exec_ticks(CLEAR_HOME_US);
    memset(m.ddram, BLANK, sizeof m.ddram);
    fill_cgram_unloaded();
    power_on_state(options.start);
    for (auto &row : m.view) memset(row, BLANK, sizeof row);
    refresh_view();
    // A 4-bit start lights the rows, which refresh_view() counts as a change; counting is to start
    // from the attached state.
    m.view_version = 0;
    sim::pin_hook(PIN_E, on_e, nullptr);
}

// ------------------------------------------------------------ reading
std::string row_codes(unsigned row) {
    // Row numbers wrap, so 4 means row 0. The length is passed because the view has no terminating
    // zero.
    return std::string(reinterpret_cast<const char *>(m.view[row % ROWS]), COLS);
}

std::string row_text(unsigned row) {
    std::string text;
    for (unsigned c = 0; c < COLS; c++) append_utf8(text, log_code_point(m.view[row % ROWS][c]));
    return text;
}

std::string screen_text() {
    std::string text;
    // The newline goes between rows, with none after the last.
    for (unsigned r = 0; r < ROWS; r++) text += row_text(r) + (r + 1 < ROWS ? "\n" : "");
    return text;
}

bool row_lit(unsigned row) { return m.lit[row % ROWS]; }
uint8_t code_at(unsigned row, unsigned col) { return m.ddram[shown_index(row % ROWS, col % COLS)]; }

uint8_t address_at(unsigned row, unsigned col) {
    const int index = shown_index(row % ROWS, col % COLS);
    if (!m.st.two_lines || index < static_cast<int>(LINE_CHARS)) return static_cast<uint8_t>(index);
    return static_cast<uint8_t>(0x40 + index - static_cast<int>(LINE_CHARS));
}
const uint8_t *cgram() { return m.cgram; }
// Codes 0 to 7 and 8 to 15 share the eight glyphs: 2 and 10 both start at byte 16. The pointer
// goes into the live model, so later CGRAM writes show through it.
const uint8_t *glyph(uint8_t code) { return m.cgram + (code & 7u) * 8; }
uint64_t view_version() { return m.view_version; }
uint64_t glyph_version() { return m.glyph_version; }

// A null observer turns the calls off.
void set_observer(Observer observer, void *ctx) {
    m.observer = observer;
    m.observer_ctx = ctx;
}

State state() { return m.st; }

uint8_t ddram(uint8_t address) {
    // The two-line map is used whatever mode the controller is in, so 0x40 reads byte 40 even in
    // one-line mode.
    const int index = ddram_index(address, true);
    return index < 0 ? BLANK : m.ddram[index];
}

uint64_t byte_count() { return m.bytes; }
uint64_t nibble_count() { return m.nibbles; }

// ------------------------------------------------------------ violations
unsigned violation_count() { return m.violation_total; }
unsigned violation_count(Violation kind) {
    return m.violations_by_kind[static_cast<unsigned>(kind)];
}
const std::vector<ViolationRecord> &violations() { return m.logged; }

const char *violation_name(Violation kind) {
    switch (kind) {
    case Violation::BUSY: return "write while busy";
    case Violation::ENABLE_PULSE: return "E pulse too short";
    case Violation::ENABLE_CYCLE: return "E cycle too short";
    case Violation::ADDRESS_SETUP: return "RS not settled around E high";
    case Violation::DATA_SETUP: return "data not settled before E fell";
    case Violation::RS_SPLIT: return "nibbles of one byte with different RS";
    case Violation::NO_SUCH_ADDRESS: return "data for a DDRAM address that does not exist";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

std::string violation_report() {
    if (m.violation_total == 0) return "none";
    std::string text = std::to_string(m.violation_total) + " violation(s):";
    for (const ViolationRecord &v : m.logged) {
        char line[160];
        const double at_s = static_cast<double>(v.at) / sim::CORE_HZ;
        // Turns ticks into nanoseconds; this has a meaning only for the kinds whose value is a
        // time.
        const double ns = v.value * 1000.0 / sim::US;
        switch (v.kind) {
        case Violation::BUSY:
            snprintf(line, sizeof line, "\n  %.6f s: %s, %.1f us still to run", at_s,
                     violation_name(v.kind), ns / 1000);
            break;
        case Violation::RS_SPLIT:
        // The value is a byte or an address here, so it is printed in hex and ns is not used.
        case Violation::NO_SUCH_ADDRESS:
            snprintf(line, sizeof line, "\n  %.6f s: %s (0x%02X)", at_s, violation_name(v.kind),
                     v.value);
            break;
        default:
            snprintf(line, sizeof line, "\n  %.6f s: %s, %.0f ns", at_s, violation_name(v.kind),
                     ns);
            break;
        }
        text += line;
    }
    // More violations were counted than kept, so the list above holds just the earliest ones.
    if (m.violation_total > m.logged.size()) text += "\n  ...";
    return text;
}

}  // namespace lcd
