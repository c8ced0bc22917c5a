// Trace of handler entries and exits with their virtual times, shared by the
// interrupt-controller tests.
#pragma once

#include <stdio.h>

#include <string>

#include "sim/sim.h"

namespace trace {

inline std::string &log() {
    static std::string text;
    return text;
}

inline void note(const char *what) {
    char line[64];
    snprintf(line, sizeof line, "%s@%llu ", what, static_cast<unsigned long long>(sim::now()));
    log() += line;
}

// Channel priorities in one call, channel enabled.
inline void channel(Irq irq, uint8_t preempt, uint8_t sub, sim::IrqHandler handler) {
    nvic_set_priority(irq, preempt, sub);
    nvic_enable(irq);
    sim::irq_set_handler(irq, handler);
}

}  // namespace trace
