// The printer's panel on the terminal, for the interactive links: the 20x4
// display drawn in a frame at the top, the serial console (or, with the link on
// a pseudo-terminal, the program's messages) scrolling below it, and keys for
// the knob.
//
//   left / up arrow      one detent backwards     right / down arrow  one forwards
//   Enter on an empty line   a press of the knob
//   Ctrl-\ (its signal)      the card out of its slot, or back in (card_cli.cpp)
// Everything else is the serial terminal as before: typed characters are echoed
// and edited on the input line (Backspace, Ctrl-U), Enter sends the line to the
// printer, Ctrl-D on an empty line ends the input, Ctrl-C stops the program.
//
// The terminal is put into non-canonical mode without echo (signals kept) and
// given a scroll region below the frame; both are undone by stop(). The frame
// is redrawn when the display or the knob's tally changes, at most 20 times a
// wall-clock second. Cells show the look-alikes of lcd_text.h (screen form).
#pragma once

#include <stddef.h>

#include <string>

namespace terminal_panel {

// Takes over the terminal (stdin and stdout must be terminals); false when it
// cannot (too small, or not a terminal) and the terminal is left as it was.
// Without `console` (the serial link is elsewhere) only the knob's keys count:
// Enter always presses. Times are wall-clock seconds (any fixed origin).
bool start(double wall_s, bool console);
void stop();
bool active();

struct Typed {
    std::string to_chip;  // complete lines for the printer
    bool end_of_input;    // Ctrl-D on an empty line
};
// Keys as they arrive from stdin.
Typed typed(const char *bytes, size_t n);
// Output of the printer, shown in the console area (the input line kept below it).
void show(const std::string &text);
// Called often from the link: redraws the frame when something changed.
void service(double wall_s);

}  // namespace terminal_panel
