// The last line `printer-sim --send` writes on stderr, read back by the tests
// that run the program.
#pragma once

#include <regex>
#include <string>

struct Summary {
    bool found = false;
    long sent = 0, ok = 0, resends = 0, errors = 0;
    double virtual_s = 0, wall_s = 0;
    std::string card;  // how a card print ended ("done", "stopped", ...); empty: none ran
    double card_s = 0;
};

inline Summary summary_of(const std::string &err) {
    static const std::regex format(
        "sent=([0-9]+) ok=([0-9]+) resends=([0-9]+) errors=([0-9]+) virtual_s=([0-9.]+) "
        "wall_s=([0-9.]+)"
        "(?: card=([a-z-]+) card_s=([0-9.]+))?\n$");
    std::smatch m;
    Summary s;
    if (!std::regex_search(err, m, format)) return s;
    s.found = true;
    s.sent = std::stol(m[1]);
    s.ok = std::stol(m[2]);
    s.resends = std::stol(m[3]);
    s.errors = std::stol(m[4]);
    s.virtual_s = std::stod(m[5]);
    s.wall_s = std::stod(m[6]);
    if (m[7].matched) {
        s.card = m[7];
        s.card_s = std::stod(m[8]);
    }
    return s;
}
