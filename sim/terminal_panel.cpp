// The panel on the terminal: frame drawing, console below it, key decoding.
#include "terminal_panel.h"

#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "encoder.h"
#include "lcd.h"
#include "lcd_text.h"

namespace terminal_panel {
namespace {

// Draws the display in a frame at the top of the terminal, keeps a scrolling console below it and
// turns key bytes into knob turns, pushes and lines for the printer. After start has switched the
// terminal mode and laid out the screen, typed consumes input, show prints text and service
// redraws, until stop restores the saved settings. They share one Panel, whose unfinished input
// line is printed again whenever other output displaces it.
constexpr unsigned FRAME_ROWS = lcd::ROWS + 2;
constexpr unsigned FIRST_CONSOLE_ROW = FRAME_ROWS + 1;
constexpr unsigned MIN_COLUMNS = lcd::COLS + 2;
constexpr unsigned MIN_ROWS = FRAME_ROWS + 4;
constexpr double REDRAW_INTERVAL_S = 0.05;

constexpr char ESC = 0x1B;
constexpr char CTRL_D = 0x04;
constexpr char CTRL_U = 0x15;
constexpr char BACKSPACE = 0x08;
constexpr char DEL = 0x7F;

// What the frame shows, to tell when it must be drawn again.
struct Shown {
    uint64_t view = UINT64_MAX, glyphs = UINT64_MAX;
    int64_t detents = INT64_MIN;
    uint64_t presses = UINT64_MAX;
    bool display_on = false;
    // Compares versions and counters instead of screen contents, so checking for a change is
    // cheap.
    bool operator!=(const Shown &o) const {
        return view != o.view || glyphs != o.glyphs || detents != o.detents ||
               presses != o.presses || display_on != o.display_on;
    }
};

struct Panel {
    bool active = false;
    bool console = false;  // typed lines go to the printer
    termios saved{};
    unsigned rows = 0, columns = 0;
    std::string line;  // the input line being typed
    // Kept between calls of typed, so an arrow key whose bytes arrive in two reads still decodes.
    int escape = 0;    // 0 none, 1 after ESC, 2 inside ESC [ or ESC O
    Shown shown;
    double drawn_at = 0;
};
Panel p;

volatile sig_atomic_t resized;
// Only sets a flag; measuring and drawing wait for service, outside the signal handler.
void on_resize(int) { resized = 1; }

void out(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string at(unsigned row, unsigned col) {
    return "\033[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

bool measure() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return false;
    p.rows = ws.ws_row;
    p.columns = ws.ws_col;
    return p.rows >= MIN_ROWS && p.columns >= MIN_COLUMNS;
}

std::string repeat(const char *s, unsigned n) {
    std::string r;
    for (unsigned i = 0; i < n; i++) r += s;
    return r;
}

// The help and tally to the right of the frame, cut to the terminal's width.
std::string side_text(unsigned row, const Shown &now) {
    std::string text;
    switch (row) {
    case 0: text = "  \u2190\u2192 \u2191\u2193 turn the knob"; break;
    case 1: text = p.console ? "  Enter on an empty line: press" : "  Enter: press"; break;
    case 2: {
        char tally[64];
        snprintf(tally, sizeof tally, "  turned %+lld, pressed %llu",
                 static_cast<long long>(now.detents), static_cast<unsigned long long>(now.presses));
        text = tally;
        break;
    }
    case 3: text = now.display_on ? "  Ctrl-\\: card out / in" : "  (display off)"; break;
    }
    // Every character of these texts is one column wide; count code points.
    std::string cut;
    // Starts at the frame's width because the text is printed right after the frame's edge.
    unsigned width = MIN_COLUMNS;
    for (size_t i = 0; i < text.size(); i++) {
        // UTF-8 continuation bytes take no column and are never cut from their character: an arrow
        // is three bytes but counts as one.
        if ((text[i] & 0xC0) != 0x80) {
            if (width >= p.columns) break;
            width++;
        }
        cut += text[i];
    }
    // Erasing to the end of the line removes what a longer earlier text left behind.
    return cut + "\033[K";
}

void draw(const Shown &now, double wall_s) {
    // Saves the cursor, restored at the end, so a redraw does not disturb the line being typed.
    std::string s = "\0337";
    s += at(1, 1) + "\u250C" + repeat("\u2500", lcd::COLS) + "\u2510\033[K";
    const uint8_t *cgram = lcd::cgram();
    for (unsigned r = 0; r < lcd::ROWS; r++) {
        s += at(2 + r, 1) + "\u2502";
        for (char c : lcd::row_codes(r))
            lcd::append_utf8(s, lcd::screen_code_point(static_cast<uint8_t>(c), cgram));
        s += "\u2502" + side_text(r, now);
    }
    s += at(FRAME_ROWS, 1) + "\u2514" + repeat("\u2500", lcd::COLS) + "\u2518\033[K";
    s += "\0338";
    out(s);
    p.shown = now;
    p.drawn_at = wall_s;
}

Shown current() {
    Shown s;
    s.view = lcd::view_version();
    s.glyphs = lcd::glyph_version();
    s.detents = encoder::detents_done();
    s.presses = encoder::presses_done();
    s.display_on = lcd::state().display_on;
    return s;
}

// Console below the frame: the scroll region, the cursor at its last row.
void lay_out(double wall_s) {
    // Limits scrolling to the rows below the frame. Setting the region moves the cursor home, so
    // it must be placed on the last row afterwards.
    out("\033[H\033[2J\033[" + std::to_string(FIRST_CONSOLE_ROW) + ";" + std::to_string(p.rows) +
        "r" + at(p.rows, 1));
    draw(current(), wall_s);
    out(p.line);
}

void key(char c, Typed &t) {
    if (p.escape == 1) {
        // Any other byte after ESC ends the sequence and is handled below as an ordinary key.
        p.escape = (c == '[' || c == 'O') ? 2 : 0;
        if (p.escape) return;
    } else if (p.escape == 2) {
        // Skips until the final byte: in ESC [ 1 ; 5 C, the 1, ; and 5 are dropped and C turns the
        // knob by one.
        if (c < 0x40 || c > 0x7E) return;  // parameters of the sequence
        p.escape = 0;
        // Up and left turn back one detent, down and right turn forward one.
        if (c == 'A' || c == 'D') encoder::turn(-1);
        if (c == 'B' || c == 'C') encoder::turn(1);
        return;
    }
    if (c == ESC) {
        p.escape = 1;
    } else if (!p.console) {
        if (c == '\n' || c == '\r') encoder::press();
    } else if (c == '\n' || c == '\r') {
        if (p.line.empty()) {
            encoder::press();
            return;
        }
        // The line leaves only on Enter, so edits before that never reach the printer.
        t.to_chip += p.line + "\n";
        p.line.clear();
        out("\n");
    } else if (c == BACKSPACE || c == DEL) {
        if (p.line.empty()) return;
        // Drops continuation bytes first, then the lead byte below: a two-byte character goes
        // whole, matching the single column erased.
        while (!p.line.empty() && (p.line.back() & 0xC0) == 0x80)
            p.line.pop_back();  // a whole UTF-8 character
        p.line.pop_back();
        out("\b \b");
    } else if (c == CTRL_U) {
        p.line.clear();
        out("\r\033[K");
    } else if (c == CTRL_D) {
        // Ends the input only on an empty line; the |= keeps the result when more bytes follow in
        // the same batch.
        t.end_of_input |= p.line.empty();
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
        // A tab becomes one space, so that backspace can erase it as one column.
        p.line += c == '\t' ? ' ' : c;
        out(std::string(1, c == '\t' ? ' ' : c));
    }
}

}  // namespace

bool start(double wall_s, bool console) {
    // Refusing a second start keeps the saved settings from being overwritten by the changed ones.
    if (p.active || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
    if (!measure() || tcgetattr(STDIN_FILENO, &p.saved) != 0) return false;
    termios t = p.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_lflag |= ISIG;
    t.c_iflag |= ICRNL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sigaction(SIGWINCH, &sa, nullptr);
    p.active = true;
    p.console = console;
    lay_out(wall_s);
    return true;
}

void stop() {
    if (!p.active) return;
    p.active = false;
    // Gives scrolling back to the whole screen and leaves the cursor under the old contents.
    out("\033[r" + at(p.rows, 1) + "\n");
    tcsetattr(STDIN_FILENO, TCSANOW, &p.saved);
    signal(SIGWINCH, SIG_DFL);
}

bool active() { return p.active; }

Typed typed(const char *bytes, size_t n) {
    Typed t{{}, false};
    for (size_t i = 0; i < n; i++) key(bytes[i], t);
    return t;
}

void show(const std::string &text) {
    if (text.empty()) return;
    // Wipes the half-typed line so the text starts in its place; the line is then printed again
    // after it.
    if (!p.line.empty()) out("\r\033[K");
    out(text);
    out(p.line);
}

void service(double wall_s) {
    if (!p.active) return;
    if (resized) {
        // Cleared before measuring, so a resize arriving meanwhile is handled on the next call.
        resized = 0;
        if (measure()) lay_out(wall_s);
        return;
    }
    const Shown now = current();
    // A change within 0.05 s of the last draw is not lost: p.shown stays old, so a later call
    // still sees the difference.
    if (now != p.shown && wall_s - p.drawn_at >= REDRAW_INTERVAL_S) draw(now, wall_s);
}

}  // namespace terminal_panel
