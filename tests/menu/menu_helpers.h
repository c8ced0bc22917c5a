// Driving the menu as the encoder does (a detent or a press, then the refresh the
// system tick runs for it), without the tick, and reading what it drew.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness.h"
#include "main.h"
#include "menu.h"
#include "rotary_encoder.h"
#include "setting.h"
#include "support/lcd_screen.h"
#include "support/menu_rows.h"

namespace menu_test {

// The system ticks after a redraw: the list rows' values, one row a tick.
inline void later_ticks() {
    while (value_rows_pending) Value_rows_draw();
}

inline void refresh() {
    display_refresh();
    later_ticks();
}

// The tick that takes the press, then the one that draws the page it leaves.
inline void press() {
    decoder_press();
    display_refresh();
    refresh();
}

inline void turn(int detents) {
    for (; detents > 0; detents--) {
        decoder_inc();
        refresh();
    }
    for (; detents < 0; detents++) {
        decoder_dec();
        refresh();
    }
}

using menu_rows::row_of;

// Turns to the item and presses it; false when the shown list has no such item.
inline bool choose(const char *label) {
    const int row = row_of(label);
    if (row < 0) return false;
    turn(row - decoder.pointer_index);
    press();
    return true;
}

// From the status screen: a press opens "Main", then each label of the path.
inline bool open_path(const std::vector<const char *> &path) {
    page_go_info();
    press();
    for (const char *label : path)
        if (!choose(label)) return false;
    return true;
}

inline std::vector<std::string> list_shown() {
    std::vector<std::string> items;
    for (int i = 0; i < PAGE_BUF_ROWS && page_buf[i] && page_buf[i][0]; i++)
        items.push_back(page_buf[i]);
    return items;
}

inline std::vector<std::string> screen() {
    std::vector<std::string> rows;
    for (uint8_t r = 0; r < 4; r++) rows.push_back(lcd_screen::shadow_row(r));
    return rows;
}

// The lines waiting in the main loop's menu queue, oldest first.
inline std::vector<std::string> queued_lines() {
    std::vector<std::string> lines;
    for (uint8_t k = 0; const char *line = Command_queue_line(k); k++) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> titles() {
    std::vector<std::string> t;
    for (int i = 0; i <= page_stack_index; i++) t.push_back(page_stack[i]);
    return t;
}

// The board powered and the built-in settings loaded; the firmware's loop is not
// run, so whatever the menu queues stays in the menu queue to be read.
class OnTheBoard : public testing::Test {
protected:
    void SetUp() override {
        harness::boot(false);
        Get_Printer_Base_Setting();
        page_init();
        page_go_info();
    }
};

}  // namespace menu_test
