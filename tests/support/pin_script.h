// Input pins driven at given times of virtual time, as the world would drive them
// (edges on routed pin-change lines raise their interrupt). For tests of the
// encoder before and beside the simulated encoder.
#pragma once

#include <algorithm>
#include <vector>

#include "board.h"
#include "sim.h"

namespace pin_script {

struct Step {
    sim::Tick at;
    Pin pin;
    bool level;
};

struct Script {
    std::vector<Step> steps;
    size_t next = 0;
    int slot = -1;
};

inline Script &script() {
    static Script s;
    return s;
}

inline void fire(void *) {
    Script &s = script();
    while (s.next < s.steps.size() && s.steps[s.next].at <= sim::now()) {
        sim::pin_drive(s.steps[s.next].pin, s.steps[s.next].level);
        s.next++;
    }
    if (s.next < s.steps.size()) sim::event_at(s.slot, s.steps[s.next].at);
}

// Replaces the script; `steps` at absolute times, in any order.
inline void play(std::vector<Step> steps) {
    Script &s = script();
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step &a, const Step &b) { return a.at < b.at; });
    s.steps = std::move(steps);
    s.next = 0;
    s.slot = sim::event_slot(fire, nullptr);
    if (!s.steps.empty()) sim::event_at(s.slot, s.steps[0].at);
}

inline sim::Tick end_time() {
    const Script &s = script();
    return s.steps.empty() ? sim::now() : s.steps.back().at;
}

}  // namespace pin_script
