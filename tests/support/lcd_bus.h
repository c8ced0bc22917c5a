// The nibbles the firmware latches into the LCD (E falling), with their times and
// RS, for tests of the start-up sequence itself. It interprets nothing; the
// simulated controller (sim/lcd.h) is what tests read for the screen and for
// timing faults. Attach after sim::reset() without the simulated world (both
// watch the same pins).
#pragma once

#include <stdint.h>

#include <vector>

#include "LCD2004.h"
#include "sim.h"

namespace lcd_bus {

struct Nibble {
    sim::Tick at;  // E fell
    bool rs;
    uint8_t value;
};

inline std::vector<Nibble> &nibbles() {
    static std::vector<Nibble> n;
    return n;
}

inline void on_e(Pin, bool level, void *) {
    static bool high;
    if (level) {
        high = true;
        return;
    }
    if (!high) return;  // a pin that becomes an output low is no falling edge
    high = false;
    const uint8_t v = uint8_t((sim::pin_level(LCD_D7) << 3) | (sim::pin_level(LCD_D6) << 2) |
                              (sim::pin_level(LCD_D5) << 1) | sim::pin_level(LCD_D4));
    nibbles().push_back({sim::now(), sim::pin_level(LCD_RS), v});
}

inline void attach() {
    nibbles().clear();
    sim::pin_hook(LCD_E, on_e, nullptr);
}

}  // namespace lcd_bus
