// Simulated thermal plant.
#include "thermal.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "adc.h"
#include "board.h"

namespace thermal {
namespace {

// Integrates block and thermistor temperatures up to the current virtual time and turns them into
// converter readings. The physical state sits in one global plant, which attach() resets before
// hooking analog_source() to the converter and beeper_edge() to the beeper pin. A converter sample
// goes through advance(), which calls step() for the time gone by, and then through the supply or
// thermistor conversion with noise. Setters that affect the physics advance first, so time already
// past is integrated under the old settings. Planned faults are copied in by apply() and injected
// from a simulator event through the same setters.
constexpr double PWM_COUNTS = 4096.0;  // a compare v is high for v of 4096 counts
constexpr double ADC_FULL = 4095.0;
constexpr double ADC_REF_V = 3.3;
constexpr double SUPPLY_DIVIDER = 0.1163;  // supply divider: pin volts per supply volt
constexpr sim::Tick MIN_STEP = sim::MS;    // integrate once at least this much has passed
constexpr sim::Tick MAX_STEP = 10 * sim::MS;
// A fallen-out thermistor still sees a little of its block's heat through the air.
constexpr double LOOSE_COUPLING = 0.05;
constexpr double DEFAULT_NOISE_COUNTS = 1.0;

// block_c is the true temperature and sensor_c what the thermistor has caught up to; thermistor
// readings come from sensor_c, while peak_c follows the block.
struct Heater {
    HeaterModel model;
    double block_c;
    double sensor_c;
    double peak_c;
    SensorFault fault;
    bool disconnected;
    bool loose;
};

struct Plant {
    Heater heater[HEATERS];
    double ambient_c;
    double supply_v;
    double noise_counts;
    double peak_fan[FANS];
    // Virtual time up to which the temperatures are integrated.
    sim::Tick last;
    uint64_t rng;
    unsigned beeps;
    sim::Tick beeper_since;  // when it last went on
    bool beeper_on;
    sim::Tick beeper_total;
} plant;

// xorshift64*: deterministic for a given seed.
double uniform() {
    plant.rng ^= plant.rng >> 12;
    plant.rng ^= plant.rng << 25;
    plant.rng ^= plant.rng >> 27;
    const uint64_t r = plant.rng * 0x2545F4914F6CDD1Dull;
    // Dropping 11 bits leaves 53, and 9007199254740992 is 2^53, so the result is at least 0 and
    // below 1.
    return (double)(r >> 11) * (1.0 / 9007199254740992.0);
}

// Approximately normal (sum of four uniforms), unit standard deviation.
double gaussian() {
    // The sum runs from 0 to just below 4, so the noise is bounded too: about 3.46 deviations
    // either way.
    const double sum = uniform() + uniform() + uniform() + uniform();
    return (sum - 2.0) * 1.7320508075688772;  // sqrt(12 / 4)
}

double heater_duty_now(uint8_t h) {
    if (!sim::timer_running(Timer::TIM3)) return 0;
    // Compare 1024 gives 0.25; anything above 4096 counts as fully on.
    const double d = timer_compare(Timer::TIM3, HEATER_PWM_CHANNEL[h]) / PWM_COUNTS;
    return d > 1.0 ? 1.0 : d;
}

double fan_duty_now(uint8_t f) {
    if (!sim::timer_running(Timer::TIM4)) return 0;
    const double d = timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[f]) / PWM_COUNTS;
    return d > 1.0 ? 1.0 : d;
}

void step(double dt_s) {
    const double fan0 = fan_duty_now(0);
    for (uint8_t f = 0; f < FANS; f++) {
        const double d = fan_duty_now(f);
        if (d > plant.peak_fan[f]) plant.peak_fan[f] = d;
    }
    for (uint8_t h = 0; h < HEATERS; h++) {
        Heater &x = plant.heater[h];
        const HeaterModel &m = x.model;
        // Power goes with the square of the supply: 12 V on a 24 V, 40 W heater gives 10 W.
        const double v = plant.supply_v / m.rated_volts;
        const double watts = x.disconnected ? 0.0 : m.rated_watts * v * v * heater_duty_now(h);
        const double loss = m.loss_w_per_k + (h == NOZZLE0 ? m.fan_loss_w_per_k * fan0 : 0.0);
        x.block_c += dt_s * (watts - loss * (x.block_c - plant.ambient_c)) / m.capacity_j_per_k;
        // With ambient 25 C and a block at 225 C, a loose thermistor heads for 25 + 0.05 * 200 =
        // 35 C.
        const double seen =
            x.loose ? plant.ambient_c + LOOSE_COUPLING * (x.block_c - plant.ambient_c) : x.block_c;
        const double lag = x.loose ? m.loose_sensor_lag_s : m.sensor_lag_s;
        // Uses the block temperature just updated. The exponential form cannot overshoot its
        // target, however long dt_s is against the lag.
        x.sensor_c += (seen - x.sensor_c) * (1.0 - exp(-dt_s / lag));
        if (x.block_c > x.peak_c) x.peak_c = x.block_c;
    }
}

void advance(bool force) {
    const sim::Tick now = sim::now();
    if (now < plant.last) plant.last = now;  // the clock was reset under us
    // Time skipped here is not lost: plant.last stays put, and a later call integrates the whole
    // gap.
    if (!force && now - plant.last < MIN_STEP) return;
    while (plant.last < now) {
        // A gap of 25 ms becomes steps of 10, 10 and 5 ms, which bounds the Euler step and lands
        // exactly on now.
        const sim::Tick dt = now - plant.last < MAX_STEP ? now - plant.last : MAX_STEP;
        step((double)dt / (double)sim::SECOND);
        plant.last += dt;
    }
}

uint16_t clamp_counts(double c) {
    // The negated test also catches NaN, which must not reach lround().
    if (!(c > 0)) return 0;
    if (c > ADC_FULL) return 4095;
    return (uint16_t)lround(c);
}

uint16_t thermistor_sample(uint8_t h) {
    const Heater &x = plant.heater[h];
    // Drawn before the fault is looked at, so injecting a fault does not shift the random sequence
    // for later samples.
    const double noise = plant.noise_counts * gaussian();
    switch (x.fault) {
    // The absolute value turns the noise inwards: a faulty reading wavers just below full scale,
    // or just above 0.
    case SensorFault::OPEN: return clamp_counts(ADC_FULL - fabs(noise));
    case SensorFault::SHORTED: return clamp_counts(fabs(noise));
    case SensorFault::NONE: break;
    }
    return clamp_counts(thermistor_counts(x.sensor_c) + noise);
}

uint16_t supply_sample() {
    // At 24 V the pin sees 24 * 0.1163 = 2.7912 V, which is about 3464 counts.
    const double counts = plant.supply_v * SUPPLY_DIVIDER / ADC_REF_V * ADC_FULL;
    return clamp_counts(counts + plant.noise_counts * gaussian());
}

uint16_t analog_source(uint8_t channel, void *) {
    advance(false);
    for (uint8_t i = 0; i < ADC_INPUTS; i++) {
        if (ADC_CHANNELS[i] != channel) continue;
        // The input's position doubles as the heater number, so the thermistor entries of
        // ADC_CHANNELS must keep heater order.
        return i == ADC_SUPPLY_INPUT ? supply_sample() : thermistor_sample(i);
    }
    return 0;
}

void beeper_edge(Pin, bool level, void *) {
    const sim::Tick now = sim::now();
    // Acts on changes of level only; a repeated high neither counts another beep nor restarts the
    // running one.
    if (level && !plant.beeper_on) {
        plant.beeps++;
        plant.beeper_since = now;
    } else if (!level && plant.beeper_on) {
        plant.beeper_total += now - plant.beeper_since;
    }
    plant.beeper_on = level;
}

bool valid(uint8_t h) { return h < HEATERS; }

// ------------------------------------------------------------ planned faults
PlannedFault planned[MAX_PLANNED_FAULTS];
uint8_t planned_count;
bool planned_done[MAX_PLANNED_FAULTS];
int fault_slot = -1;

const char *const HEATER_NAMES[HEATERS] = {"T0", "T1", "T2", "bed"};
// Indexed by FaultKind, and parse_fault() casts the index back, so the order must match the enum.
const char *const FAULT_NAMES[] = {"heater-off", "thermistor-loose", "sensor-open", "sensor-short"};

void inject(const PlannedFault &f) {
    switch (f.kind) {
    case FaultKind::HEATER_OFF: set_heater_disconnected(f.heater, true); break;
    case FaultKind::THERMISTOR_LOOSE: set_thermistor_loose(f.heater, true); break;
    case FaultKind::SENSOR_OPEN: set_sensor_fault(f.heater, SensorFault::OPEN); break;
    case FaultKind::SENSOR_SHORT: set_sensor_fault(f.heater, SensorFault::SHORTED); break;
    }
}

// Applies every planned fault that is due, then waits for the next one.
void on_fault_time(void *) {
    // UINT64_MAX stands for nothing left. With faults at 0, 40 and 90 s, the pass at 0 injects the
    // first and picks 40 s as the next event; after the last fault the slot is not armed again.
    sim::Tick next = UINT64_MAX;
    for (uint8_t i = 0; i < planned_count; i++) {
        // Keeps a later pass from injecting a fault again after a setter has cleared it.
        if (planned_done[i]) continue;
        if (planned[i].at <= sim::now()) {
            inject(planned[i]);
            planned_done[i] = true;
        } else if (planned[i].at < next) {
            next = planned[i].at;
        }
    }
    if (next != UINT64_MAX) sim::event_at(fault_slot, next);
}

}  // namespace

HeaterModel default_model(uint8_t heater) {
    if (heater == BED) return {200.0, 24.0, 600.0, 1.5, 0.0, 2.0, 60.0};
    return {40.0, 24.0, 12.0, 0.1, 0.05, 3.0, 20.0};
}

double thermistor_counts(double celsius) {
    const uint16_t *t = Temperature_Table_B3950;
    double c;
    if (celsius <= 0) {
        c = t[0] + (t[0] - t[1]) * -celsius;
    } else if (celsius >= TEMPERATURE_TABLE_MAX_C) {
        const uint16_t last = TEMPERATURE_TABLE_MAX_C;
        c = t[last] - (t[last - 1] - t[last]) * (celsius - last);
    } else {
        const unsigned i = (unsigned)celsius;
        // Linear between whole degrees: 25.5 C gives the midpoint of t[25] and t[26]. The branch
        // above takes the top end, so i + 1 never passes the table's last degree.
        c = t[i] - (t[i] - t[i + 1]) * (celsius - i);
    }
    return c < 0 ? 0 : (c > ADC_FULL ? ADC_FULL : c);
}

void attach(uint64_t seed) {
    // Wipes settings and injected faults too, so setter calls made before attach() are lost.
    plant = Plant{};
    planned_count = 0;
    plant.ambient_c = DEFAULT_AMBIENT_C;
    plant.supply_v = DEFAULT_SUPPLY_V;
    plant.noise_counts = DEFAULT_NOISE_COUNTS;
    // An xorshift state of 0 would yield 0 forever; with the added 1, seed 0 starts from state 1.
    plant.rng = seed * 0x9E3779B97F4A7C15ull + 1;  // never 0
    plant.last = sim::now();
    for (uint8_t h = 0; h < HEATERS; h++) {
        plant.heater[h].model = default_model(h);
        plant.heater[h].block_c = plant.heater[h].sensor_c = plant.heater[h].peak_c =
            plant.ambient_c;
    }
    sim::adc_set_source(analog_source, nullptr);
    sim::pin_hook(BEEPER_PIN, beeper_edge, nullptr);
}

bool parse_fault(const char *text, CliOptions &options) {
    if (options.fault_count >= MAX_PLANNED_FAULTS) return false;
    PlannedFault f{};
    const char *colon = strchr(text, ':');
    if (!colon) return false;
    const size_t kind_len = (size_t)(colon - text);
    bool kind_found = false;
    for (uint8_t k = 0; k < sizeof FAULT_NAMES / sizeof FAULT_NAMES[0]; k++) {
        // Lengths must match as well, so a bare prefix such as "sensor" is not taken for
        // sensor-open.
        if (strlen(FAULT_NAMES[k]) == kind_len && strncmp(text, FAULT_NAMES[k], kind_len) == 0) {
            f.kind = (FaultKind)k;
            kind_found = true;
        }
    }
    if (!kind_found) return false;
    const char *name = colon + 1;
    const char *at = strchr(name, '@');
    const size_t name_len = at ? (size_t)(at - name) : strlen(name);
    f.heater = HEATERS;
    for (uint8_t h = 0; h < HEATERS; h++)
        if (strlen(HEATER_NAMES[h]) == name_len && strncmp(name, HEATER_NAMES[h], name_len) == 0)
            f.heater = h;
    if (f.heater == HEATERS) return false;
    if (at) {
        char *end = nullptr;
        const double seconds = strtod(at + 1, &end);
        // Rejects an empty number, trailing text, negatives and, through the negated test, NaN.
        // The upper limit stops infinity before the cast to ticks.
        if (end == at + 1 || *end != 0 || !(seconds >= 0) || seconds > 1e7) return false;
        f.at = (sim::Tick)(seconds * (double)sim::SECOND);
    }
    // Reached only when everything parsed, so a rejected text leaves options unchanged.
    options.faults[options.fault_count++] = f;
    return true;
}

void apply(const CliOptions &options) {
    set_ambient(options.ambient_c);
    set_supply_volts(options.supply_v);
    planned_count = options.fault_count;
    for (uint8_t i = 0; i < planned_count; i++) {
        planned[i] = options.faults[i];
        planned_done[i] = false;
    }
    fault_slot = sim::event_slot(on_fault_time, nullptr);
    // Starts with a pass now instead of at the first fault's time; on_fault_time() finds the
    // earliest itself, so faults may be listed in any order.
    if (planned_count > 0) sim::event_at(fault_slot, sim::now());
}

void print_summary(FILE *out) {
    fprintf(out, "thermal:");
    for (uint8_t h = 0; h < HEATERS; h++)
        fprintf(out, " %s peak=%.1f final=%.1f", HEATER_NAMES[h], peak_block_temperature(h),
                block_temperature(h));
    fprintf(out, " ambient=%.1f\n", plant.ambient_c);
    for (uint8_t i = 0; i < planned_count; i++)
        if (planned_done[i])
            fprintf(out, "thermal: fault %s on %s at %.1f s\n", FAULT_NAMES[(int)planned[i].kind],
                    HEATER_NAMES[planned[i].heater], (double)planned[i].at / (double)sim::SECOND);
    // Read once so that the check and the index use the same value; HEATERS or above means no
    // trip.
    const uint8_t tripped = Thermal_runaway_heater;
    if (tripped < HEATERS)
        fprintf(out, "thermal: runaway protection tripped on %s\n", HEATER_NAMES[tripped]);
}

void set_ambient(double celsius, bool settle) {
    advance(true);
    plant.ambient_c = celsius;
    if (!settle) return;
    // Peaks restart as well. Without settle the blocks keep their temperatures and drift towards
    // the new ambient.
    for (Heater &x : plant.heater) x.block_c = x.sensor_c = x.peak_c = celsius;
}

double ambient() { return plant.ambient_c; }

void set_supply_volts(double volts) {
    advance(true);
    plant.supply_v = volts;
}

void set_model(uint8_t heater, const HeaterModel &model) {
    advance(true);
    if (valid(heater)) plant.heater[heater].model = model;
}

// Needs no advance(): noise affects readings only, not the integrated temperatures.
void set_sensor_noise(double counts) { plant.noise_counts = counts; }

void set_sensor_fault(uint8_t heater, SensorFault fault) {
    advance(true);
    if (valid(heater)) plant.heater[heater].fault = fault;
}

// Cuts only the power into the block; heater_duty() goes on reporting the duty set on the timer.
void set_heater_disconnected(uint8_t heater, bool disconnected) {
    advance(true);
    if (valid(heater)) plant.heater[heater].disconnected = disconnected;
}

void set_thermistor_loose(uint8_t heater, bool loose) {
    advance(true);
    if (valid(heater)) plant.heater[heater].loose = loose;
}

// Forces integration even when less than MIN_STEP has passed. An invalid heater reads as 0.
double block_temperature(uint8_t heater) {
    advance(true);
    return valid(heater) ? plant.heater[heater].block_c : 0;
}

double sensor_temperature(uint8_t heater) {
    advance(true);
    return valid(heater) ? plant.heater[heater].sensor_c : 0;
}

double peak_block_temperature(uint8_t heater) {
    advance(true);
    return valid(heater) ? plant.heater[heater].peak_c : 0;
}

double heater_duty(uint8_t heater) { return valid(heater) ? heater_duty_now(heater) : 0; }

double fan_duty(uint8_t fan) { return fan < FANS ? fan_duty_now(fan) : 0; }

double peak_fan_duty(uint8_t fan) {
    advance(true);
    return fan < FANS ? plant.peak_fan[fan] : 0;
}

unsigned beep_count() { return plant.beeps; }

sim::Tick beeper_on_ticks() {
    // beeper_total grows only on a falling edge, so a beep still sounding is added here: 200 ms
    // finished plus 50 ms running gives 250 ms.
    return plant.beeper_total + (plant.beeper_on ? sim::now() - plant.beeper_since : 0);
}

}  // namespace thermal
