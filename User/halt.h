// Printer halt: after a heater trip the machine does nothing but report until reset.
//
// A trip (thermal runaway, a failed sensor, a reading above the heater's maximum:
// adc_runaway.cpp, in the temperature tick) halts the printer: every heater off,
// the motor drivers off, homing abandoned, a running card print ended. From then on
// moves, extrusion, homing, driver enables and heating are refused with an "Error:"
// line naming the trip; reports (M105, M114, M115, M119) still answer. Only a reset
// (the 100-NUL request on the link, or power) clears it.
//
// Who consults it: the dispatcher's motion and heat commands, the card print job
// (at every step; a trip also ends it through Halt_end_card_print) and the menu
// (to show the trip and offer no motion). Printer_halt_cause is written once, by
// the trip, in the temperature tick; every other context only reads it (one byte).
#pragma once

#include <stdint.h>

enum class HaltCause : uint8_t {
    NONE = 0,         // running
    THERMAL_RUNAWAY,  // a heater given power did not warm up, or fell away from its target
    SENSOR_FAILED,    // a heater with a target read below SENSOR_FAILED_BELOW_C (open sensor)
    ABOVE_MAXIMUM,    // a heater with a target read above its maximum for several passes
};

// NONE while the printer runs; otherwise what halted it (the heater: Printer_halt_heater).
HaltCause Printer_halt_cause();
inline bool Printer_halted() { return Printer_halt_cause() != HaltCause::NONE; }
uint8_t Printer_halt_heater();  // Hotend_Enum of the tripped heater; meaningless while running

// The trip's own words, e.g. "thermal runaway on nozzle T0" (empty while running).
const char *Printer_halt_text();

// Halts the printer (first trip only; later ones change nothing). Temperature tick.
void Printer_halt(HaltCause cause, uint8_t heater);

// True, after sending "Error: <What> refused: printer halted by <trip>, reset to
// clear", when the printer is halted; false (nothing sent) while it runs. `what`
// names the refused command for the host ("Move", "Homing", ...).
bool Halt_refuses(const char *what);

// Ends a running card print on a trip: the job reads system_status 0 as "the
// print is to end" at its next step and ends as after the menu's "Stop Print".
// Called by Printer_halt in the temperature tick; it only sets flags.
void Halt_end_card_print();
