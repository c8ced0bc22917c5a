// The operator at the booted printer's panel: turns and presses through the
// simulated knob (contact bounce included), screens read from the simulated
// controller.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "encoder.h"
#include "harness.h"
#include "lcd.h"
#include "menu.h"
#include "rotary_encoder.h"

namespace knob {

using Rows = std::vector<std::string>;

inline Rows shown() {
    Rows rows;
    for (unsigned r = 0; r < lcd::ROWS; r++) rows.push_back(lcd::row_text(r));
    return rows;
}

// Until the knob has done what was queued, and `after` more.
inline void settle(sim::Tick after = 50 * sim::MS) {
    harness::run_until([] { return encoder::idle(); }, 60 * sim::SECOND);
    harness::run_for(after);
}

inline void turn(int detents) {
    encoder::turn(detents);
    settle();
}

inline void press() {
    encoder::press();
    settle();
}

inline int row_of(const char *label) {
    for (int i = 0; i < PAGE_BUF_ROWS && page_buf[i] && page_buf[i][0]; i++)
        if (strcmp(page_buf[i], label) == 0) return i;
    return -1;
}

// Turns to the item of the shown list and presses it; false when it is not listed.
inline bool choose(const char *label) {
    const int row = row_of(label);
    if (row < 0) return false;
    turn(row - decoder.pointer_index);
    press();
    return true;
}

// From the status screen: a press opens "Main", then each label in turn.
inline bool open(const std::vector<const char *> &path) {
    if (page_stack_index != 0) return false;
    press();
    for (const char *label : path)
        if (!choose(label)) return false;
    return true;
}

// Back to the status screen by the back entries.
inline void to_status() {
    while (page_stack_index != 0) {
        turn(-int(decoder.pointer_index) - 1);
        press();
    }
}

// Runs until the controller shows `rows` (or the limit); whether it did.
inline bool run_until_shown(const Rows &rows, sim::Tick limit = 2 * sim::SECOND) {
    return harness::run_until([&] { return shown() == rows; }, limit);
}

}  // namespace knob
