// The test as the LCD's driver: pins written directly, time advanced with
// sim::wait_until, so each case controls every edge and every wait.
#pragma once

#include <stdint.h>

#include <sstream>
#include <string>

#include "lcd.h"
#include "sim.h"

namespace bus {

// Time between one pin step and the next: well above every setup time.
constexpr sim::Tick STEP = 2 * sim::US;
// Wait after a byte: above 37 us at the slowest clock the tests use.
constexpr sim::Tick BYTE_WAIT = 60 * sim::US;
constexpr sim::Tick CLEAR_WAIT = 2500 * sim::US;

inline void wait(sim::Tick t) { sim::wait_until(sim::now() + t); }

// The six pins as outputs, all low (E low: no edge).
inline void pins() {
    for (Pin p : {lcd::PIN_RS, lcd::PIN_E, lcd::PIN_D7, lcd::PIN_D6, lcd::PIN_D5, lcd::PIN_D4}) {
        pin_reset(p);
        pin_mode(p, PinMode::OUT_PP_50MHZ);
    }
}

inline void put(bool rs, uint8_t nibble) {
    pin_write(lcd::PIN_RS, rs);
    pin_write(lcd::PIN_D7, nibble & 8);
    pin_write(lcd::PIN_D6, nibble & 4);
    pin_write(lcd::PIN_D5, nibble & 2);
    pin_write(lcd::PIN_D4, nibble & 1);
}

// RS and data, wait, E high, wait, E low (the latch), wait.
inline void nibble(bool rs, uint8_t n) {
    put(rs, n);
    wait(STEP);
    pin_set(lcd::PIN_E);
    wait(STEP);
    pin_reset(lcd::PIN_E);
    wait(STEP);
}

inline void byte(bool rs, uint8_t b, sim::Tick after = BYTE_WAIT) {
    nibble(rs, static_cast<uint8_t>(b >> 4));
    nibble(rs, b & 15);
    wait(after);
}

inline void command(uint8_t b) { byte(false, b, b <= 0x03 ? CLEAR_WAIT : BYTE_WAIT); }
inline void data(uint8_t b) { byte(true, b); }
inline void text(const std::string &s) {
    for (char c : s) data(static_cast<uint8_t>(c));
}

// Pin steps one by one, for cases about timing: "rs1" / "rs0", "d5" (data nibble
// 0x5), "d4=1" (one data line), "e1" / "e0", and waits "200ns", "2us".
inline void script(const std::string &steps) {
    std::istringstream in(steps);
    std::string s;
    while (in >> s) {
        if (s == "rs0" || s == "rs1") {
            pin_write(lcd::PIN_RS, s[2] == '1');
        } else if (s == "e0" || s == "e1") {
            pin_write(lcd::PIN_E, s[1] == '1');
        } else if (s.compare(0, 3, "d4=") == 0) {
            pin_write(lcd::PIN_D4, s[3] == '1');
        } else if (s[0] == 'd') {
            put(pin_read(lcd::PIN_RS), static_cast<uint8_t>(std::stoul(s.substr(1), nullptr, 16)));
        } else {
            const sim::Tick amount = std::stoul(s);
            wait(s.find("ns") != std::string::npos ? amount * sim::US / 1000 : amount * sim::US);
        }
    }
}

// Initialisation by instruction: brings the controller into 4-bit step from any
// state (three 8-bit function sets, then the switch to 4 bits).
inline void reset_by_instruction() {
    wait(20 * sim::MS);
    nibble(false, 0x3);
    wait(5 * sim::MS);
    nibble(false, 0x3);
    wait(150 * sim::US);
    nibble(false, 0x3);
    wait(BYTE_WAIT);
    nibble(false, 0x2);
    wait(BYTE_WAIT);
}

// Two lines, display on, cleared, entry increment.
inline void init() {
    pins();
    reset_by_instruction();
    command(0x28);
    command(0x08);
    command(0x01);
    command(0x06);
    command(0x0C);
}

inline std::string screen() {
    std::string s;
    for (unsigned r = 0; r < lcd::ROWS; r++)
        s += lcd::row_codes(r) + (r + 1 < lcd::ROWS ? "\n" : "");
    return s;
}

// Four rows, each padded with blanks to 20 cells.
inline std::string rows(const std::string &r0, const std::string &r1 = "",
                        const std::string &r2 = "", const std::string &r3 = "") {
    std::string s;
    for (const std::string *r : {&r0, &r1, &r2, &r3}) {
        std::string row = *r;
        row.resize(lcd::COLS, ' ');
        s += row;
        if (r != &r3) s += "\n";
    }
    return s;
}

}  // namespace bus
