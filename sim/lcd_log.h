// The display log: what the LCD shows, written at the start and after every
// change, as
//   @ SECONDS                 virtual seconds since power-on, 6 decimals
//   |<20 cells of row 0>|     the cells as lcd::row_text writes them (UTF-8)
//   ... rows 1, 2, 3
#pragma once

#include <string>

#include "sim.h"

namespace lcd {

std::string log_entry(sim::Tick at);  // the display as it is now, stamped `at`
// Opens (truncates) the file and writes the current display; from then on every
// change is appended. False when the file cannot be written.
bool log_open(const std::string &path);
void log_close();

}  // namespace lcd
