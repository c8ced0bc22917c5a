// The display log, fed by the LCD model's change observer.
#include "lcd_log.h"

#include <stdio.h>

#include "lcd.h"

namespace lcd {
namespace {

FILE *log_file;
std::string last_rows;  // of the last entry written

std::string rows_now() {
    std::string rows;
    for (unsigned r = 0; r < ROWS; r++) rows += "|" + row_text(r) + "|\n";
    return rows;
}

// The model reports changes of codes and of lit rows; an entry is written when
// the text differs (a blank row switched on reads as before).
void on_change(void *) {
    if (!log_file) return;
    std::string rows = rows_now();
    if (rows == last_rows) return;
    const std::string entry = log_entry(sim::now());
    fwrite(entry.data(), 1, entry.size(), log_file);
    last_rows = std::move(rows);
}

}  // namespace

std::string log_entry(sim::Tick at) {
    char stamp[48];
    snprintf(stamp, sizeof stamp, "@ %.6f\n",
             static_cast<double>(at) / static_cast<double>(sim::CORE_HZ));
    return stamp + rows_now();
}

bool log_open(const std::string &path) {
    log_close();
    log_file = fopen(path.c_str(), "w");
    if (!log_file) return false;
    set_observer(on_change, nullptr);
    last_rows.clear();
    on_change(nullptr);
    return true;
}

void log_close() {
    if (!log_file) return;
    set_observer(nullptr, nullptr);
    fclose(log_file);
    log_file = nullptr;
}

}  // namespace lcd
