// Simulated thermal plant: four heated blocks (three nozzle heaters, the bed), their
// thermistors, the supply-voltage divider, the fans and the beeper.
//
// Each block is a first-order plant: heater power (rated power x (supply / rated
// voltage)^2 x PWM duty, duty = TIM3 compare / 4096 while TIM3 runs) into a heat
// capacity, losses to ambient proportional to the temperature difference (the part
// fan, fan 0, adds loss on nozzle 0 in proportion to its duty). The thermistor
// follows its block with a short lag; its converter value is the firmware's own
// thermistor table at the thermistor's temperature, with seeded noise.
//
// The plant is integrated lazily, whenever the converter samples (every 140 us of
// virtual time once the scan runs), in steps of at most a few milliseconds.
//
// Faults: a sensor can be open (reads full scale) or shorted (reads 0); a heater can
// be disconnected (no power reaches its block); a thermistor can fall out of its
// block (it then measures the air near it and drifts towards ambient).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "sim.h"

namespace thermal {

constexpr uint8_t HEATERS = 4;  // NOZZLE0, NOZZLE1, NOZZLE2, BED
constexpr uint8_t FANS = 3;
constexpr double DEFAULT_AMBIENT_C = 25.0;
constexpr double DEFAULT_SUPPLY_V = 24.0;

struct HeaterModel {
    double rated_watts;  // at rated_volts and full duty
    double rated_volts;
    double capacity_j_per_k;
    double loss_w_per_k;        // to ambient, fan off
    double fan_loss_w_per_k;    // extra loss at full part-fan duty
    double sensor_lag_s;        // thermistor in its block
    double loose_sensor_lag_s;  // thermistor fallen out, in the air
};

// Built-in models: a nozzle of 40 W into 12 J/K (200 C in about 75 s at full power),
// a bed of 200 W into 600 J/K (60 C in about two minutes).
HeaterModel default_model(uint8_t heater);

enum class SensorFault : uint8_t { NONE, OPEN, SHORTED };

// Connects the plant to the board (converter source, beeper pin): call after
// sim::reset(), before the firmware starts. Everything starts at ambient, with the
// built-in models, no faults, 24 V supply.
void attach(uint64_t seed);

// World settings (any time; ambient with `settle` also puts every block there).
void set_ambient(double celsius, bool settle = true);
double ambient();
void set_supply_volts(double volts);
void set_model(uint8_t heater, const HeaterModel &model);
void set_sensor_noise(double counts);  // standard deviation of the converter noise

// Fault injection (any time; clearing a fault restores the normal path).
void set_sensor_fault(uint8_t heater, SensorFault fault);
void set_heater_disconnected(uint8_t heater, bool disconnected);
void set_thermistor_loose(uint8_t heater, bool loose);

// State, brought up to the current virtual time first.
double block_temperature(uint8_t heater);
double sensor_temperature(uint8_t heater);
double peak_block_temperature(uint8_t heater);
double heater_duty(uint8_t heater);  // PWM duty reaching the heater output, 0..1
double fan_duty(uint8_t fan);        // 0..1 from the TIM4 compare
double peak_fan_duty(uint8_t fan);
unsigned beep_count();        // rising edges of the beeper pin
sim::Tick beeper_on_ticks();  // total time the beeper sounded

// Converter value a thermistor gives at `celsius` (no noise): the inverse of the
// firmware's conversion, continued with the end slopes outside 0..300 C and
// limited to 0..4095.
double thermistor_counts(double celsius);

// ------------------------------------------------------------ printer-sim
// A fault from the command line, "KIND:HEATER[@SECONDS]": KIND one of heater-off
// (no power reaches the block), thermistor-loose, sensor-open, sensor-short;
// HEATER one of T0, T1, T2, bed; SECONDS of virtual time after power-on (0 if
// omitted) at which it happens.
enum class FaultKind : uint8_t { HEATER_OFF, THERMISTOR_LOOSE, SENSOR_OPEN, SENSOR_SHORT };
struct PlannedFault {
    FaultKind kind;
    uint8_t heater;
    sim::Tick at;
};
constexpr uint8_t MAX_PLANNED_FAULTS = 8;
struct CliOptions {
    double ambient_c = DEFAULT_AMBIENT_C;
    double supply_v = DEFAULT_SUPPLY_V;
    PlannedFault faults[MAX_PLANNED_FAULTS] = {};
    uint8_t fault_count = 0;
};
constexpr const char *FAULT_SYNTAX = "KIND:HEATER[@SECONDS]";
constexpr const char *FAULT_HELP =
    "inject a fault, KIND heater-off|thermistor-loose|sensor-open|sensor-short, HEATER "
    "T0|T1|T2|bed, at SECONDS of virtual time (default 0); may be repeated";
bool parse_fault(const char *text, CliOptions &options);  // false: not valid, or too many
// After attach(): ambient and supply set, faults scheduled.
void apply(const CliOptions &options);
// Per heater: peak and final block temperature; the runaway trip if one happened.
void print_summary(FILE *out);

}  // namespace thermal
