// Thermal runaway protection.
//
// A heater that is given power but does not warm up (its power no longer reaches
// the block, or its thermistor has left the block and measures the air) would, on
// a firmware that trusts its readings, heat without limit. The control pass hands
// every decision to Thermal_runaway_watch, which keeps two checks per heater:
//
//   heating:  while the pass gives full power, the reading must rise by
//             WATCH_RISE_C above its lowest value within the heater's watch
//             period; each rise restarts the period, and any pass below full
//             power closes the window;
//   holding:  once the reading has reached the band around the target, it must
//             not stay more than the heater's hysteresis below the target for
//             longer than its holding period. Raising the target re-arms this.
//
// The periods are long enough for the slowest normal case (a nozzle near its
// maximum in a cold room with the part fan at full speed, whose reading first
// sags for some seconds after the regulator has cut the power at the band edge,
// then climbs a few tenths of a degree per second; a fan switching on at the
// target costs about a degree, far inside the hysteresis) and short enough that a
// dead heater or a loose thermistor is caught within a minute on the nozzle.
//
// A trip is final until reset: every heater off (Set_Hotend_Power gives 0 from
// then on), targets 0, and the printer halted (halt.h: motors off, a heat-and-wait
// or card print ended, motion refused, the host told with an "Error:" line).
#include "adc.h"
#include "halt.h"
#include "main.h"
#include "serial_print.h"
#include "setting.h"
#include "step_motor.h"

volatile uint8_t Thermal_runaway_heater = NO_RUNAWAY;

constexpr uint32_t TICKS_PER_SECOND = 986;  // temperature ticks (73000/72 us each)
constexpr float WATCH_RISE_C = 2.0f;

struct runaway_limits_t {
    uint32_t watch_ticks;    // full power without a rise of WATCH_RISE_C
    float hysteresis_c;      // how far below a reached target is a fault ...
    uint32_t holding_ticks;  // ... once it lasts this long
};
constexpr runaway_limits_t NOZZLE_LIMITS = {40 * TICKS_PER_SECOND, 15.0f, 40 * TICKS_PER_SECOND};
constexpr runaway_limits_t BED_LIMITS = {90 * TICKS_PER_SECOND, 10.0f, 90 * TICKS_PER_SECOND};

static const runaway_limits_t &limits_of(uint8_t h) {
    return h == BED ? BED_LIMITS : NOZZLE_LIMITS;
}

struct runaway_watch_t {
    float target;              // target seen at the last pass
    bool reached;              // reading has reached the band around the target
    bool heating;              // full-power window open
    bool below;                // reached, now more than the hysteresis below
    float window_temperature;  // reading at the start of the window (or its last rise)
    uint32_t window_start;
    uint32_t below_start;
};

static runaway_watch_t watch[HEATER_SLOTS];
static volatile uint32_t runaway_clock;  // temperature ticks since power-up

void Thermal_runaway_tick() { runaway_clock = runaway_clock + 1; }

void Thermal_runaway_watch(uint8_t h, bool regulated, float reading, uint16_t power) {
    if (h >= HEATER_SLOTS) return;
    runaway_watch_t &w = watch[h];
    const float target = Setting.targe_temperature[h];
    if (!regulated) {
        w = runaway_watch_t{};
        w.target = target;
        return;
    }
    if (target > w.target) w.reached = false;  // a new climb: holding re-arms on arrival
    w.target = target;
    const runaway_limits_t &lim = limits_of(h);
    const uint32_t now = runaway_clock;

    if (power == PWM_FULL) {
        if (!w.heating || reading >= w.window_temperature + WATCH_RISE_C) {
            w.heating = true;
            w.window_temperature = reading;
            w.window_start = now;
        } else {
            // The rise counts from the lowest reading of the window: after a pass
            // without full power the reading may still fall for a while (the heat
            // has to reach the thermistor) before it climbs.
            if (reading < w.window_temperature) w.window_temperature = reading;
            if (now - w.window_start >= lim.watch_ticks) {
                Thermal_runaway_trip(h);
                return;
            }
        }
    } else {
        w.heating = false;
    }

    if (reading >= target - (float)Setting.pid_adjust_range) w.reached = true;
    const bool below = w.reached && reading < target - lim.hysteresis_c;
    if (below && !w.below) w.below_start = now;
    w.below = below;
    if (below && now - w.below_start >= lim.holding_ticks) Thermal_runaway_trip(h);
}

void Thermal_trip(uint8_t h, HaltCause cause) {
    if (Thermal_runaway_heater != NO_RUNAWAY || h >= HEATER_SLOTS) return;
    Thermal_runaway_heater = h;
    for (uint8_t i = 0; i < HEATER_SLOTS; i++) {
        Setting.targe_temperature[i] = 0;
        Set_Hotend_Power(i, 0);
    }
    Printer_halt(cause, h);
}

void Thermal_runaway_trip(uint8_t h) { Thermal_trip(h, HaltCause::THERMAL_RUNAWAY); }

bool Thermal_runaway_refuses_heating() {
    if (Thermal_runaway_heater >= HEATER_SLOTS) return false;
    serial_printf("Error: Heating refused after %s, reset to clear\n", Printer_halt_text());
    return true;
}
