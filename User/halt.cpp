// Printer halt after a heater trip.
#include "halt.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "main.h"
#include "planner_home.h"
#include "serial_print.h"
#include "step_motor.h"
#include "types.h"

static volatile HaltCause halt_cause = HaltCause::NONE;
static uint8_t halt_heater;
static char halt_text[48];  // written once, before halt_cause is published

// Host and status-line names, as the temperature report names the heaters.
static const char *const HEATER_NAME[HEATER_SLOTS] = {"nozzle T0", "nozzle T1", "nozzle T2", "bed",
                                                      "heater 4"};
static const char *const HEATER_SHORT_NAME[HEATER_SLOTS] = {"T0", "T1", "T2", "bed", "4"};

HaltCause Printer_halt_cause() { return halt_cause; }
uint8_t Printer_halt_heater() { return halt_heater; }
const char *Printer_halt_text() { return Printer_halted() ? halt_text : ""; }

struct cause_words_t {
    HaltCause cause;
    const char *text;    // printf form with the heater's name
    const char *status;  // status-line prefix, then the short name (at most 20 characters)
};
static constexpr cause_words_t CAUSE_WORDS[] = {
    {HaltCause::THERMAL_RUNAWAY, "thermal runaway on %s", "Thermal runaway "},
    {HaltCause::SENSOR_FAILED, "sensor failure on %s", "Sensor failure "},
    {HaltCause::ABOVE_MAXIMUM, "%s above maximum temperature", "Too hot "},
};

static void set_message(const char *a, const char *b) {
    memset(message, 0, sizeof message);
    snprintf(message, sizeof message, "%s%s", a, b);
}

void Halt_end_card_print() {
    stop_flag = 1;                         // a heat-and-wait returns at its next step
    if (sd_print_flag) system_status = 0;  // the card job ends as after "Stop Print"
}

void Printer_halt(HaltCause cause, uint8_t heater) {
    if (Printer_halted() || cause == HaltCause::NONE || heater >= HEATER_SLOTS) return;
    const cause_words_t *words = &CAUSE_WORDS[0];
    for (const cause_words_t &w : CAUSE_WORDS)
        if (w.cause == cause) words = &w;
    halt_heater = heater;
    snprintf(halt_text, sizeof halt_text, words->text, HEATER_NAME[heater]);
    std::atomic_signal_fence(std::memory_order_release);
    halt_cause = cause;

    // Motors off for good: homing is abandoned (its ticks enable the drivers), and
    // the blocks still queued step drivers that no longer move anything.
    Autohome_abort();
    Disable_all_Axis();
    Halt_end_card_print();
    // The status screen shows the line at its next redraw (the LCD is driven from
    // the system tick only).
    set_message(words->status, HEATER_SHORT_NAME[heater]);
    char first = halt_text[0];
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    serial_printf("Error: %c%s, heaters off until reset\n", first, halt_text + 1);
}

bool Halt_refuses(const char *what) {
    if (!Printer_halted()) return false;
    serial_printf("Error: %s refused: printer halted by %s, reset to clear\n", what, halt_text);
    return true;
}
