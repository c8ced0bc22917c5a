// The operator at the booted printer's panel: turns and presses through the
// simulated knob (contact bounce included), screens read from the simulated
// controller.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "encoder.h"
#include "harness.h"
#include "lcd.h"
#include "menu.h"
#include "rotary_encoder.h"
#include "support/menu_rows.h"

namespace knob {

using Rows = std::vector<std::string>;

inline Rows shown() {
    Rows rows;
    for (unsigned r = 0; r < lcd::ROWS; r++) rows.push_back(lcd::row_text(r));
    return rows;
}

// Runs for `duration`, ending between two passes of the main loop: a run ended at a
// time limit stops the firmware where it is, in the middle of a command (a move
// that waits for room in the planner), and that command never ends.
inline void wait(sim::Tick duration) {
    const sim::Tick end = sim::now() + duration;
    harness::run_until([end] { return sim::now() >= end; }, duration + 600 * sim::SECOND);
}

// Until the knob has done what was queued, and `after` more.
inline void settle(sim::Tick after = 50 * sim::MS) {
    harness::run_until([] { return encoder::idle(); }, 600 * sim::SECOND);
    wait(after);
}

inline void turn(int detents) {
    encoder::turn(detents);
    settle();
}

inline void press() {
    encoder::press();
    settle();
}

using menu_rows::row_of;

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

// Steps at set times from start(), run by the simulated clock wherever the firmware
// waits: they happen on time also while the main loop is held inside a command (a
// move waiting for a planner that a pause has frozen), when no test code runs.
class Timeline {
public:
    void at(sim::Tick offset, std::function<void()> step) {
        steps_.emplace_back(offset, std::move(step));
    }
    void start() {
        begin_ = sim::now();
        next_ = 0;
        slot_ = sim::event_slot(fire, this);
        schedule();
    }
    bool done() const { return next_ >= steps_.size(); }

private:
    static void fire(void *self) {
        Timeline &t = *static_cast<Timeline *>(self);
        t.steps_[t.next_++].second();
        t.schedule();
    }
    void schedule() {
        if (!done()) sim::event_at(slot_, begin_ + steps_[next_].first);
    }
    std::vector<std::pair<sim::Tick, std::function<void()>>> steps_;
    sim::Tick begin_ = 0;
    size_t next_ = 0;
    int slot_ = -1;
};

}  // namespace knob
