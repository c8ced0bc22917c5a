// Step pulses of the step timer's ticks (step generation and homing alike).
//
// Every tick lowers, at its start, the step pins the last tick raised
// (step_pulses_fall), does its work, and raises, at its end, the pins of the motors
// that step in it (step_pulses_rise). A pulse is therefore high from the end of one
// tick to the start of the next (at least a step period less a tick), and low for
// the tick's own work. The drivers' times (STEP_PULSE_HIGH_US, STEP_PULSE_LOW_US,
// STEP_DIR_SETUP_US) are checked on the pulse clock at each edge, and a wait covers
// only what the tick has not already spent: the high time before the fall (it waits
// only when a tick starts right after the last one ended, e.g. after an overrun),
// the low time and the direction set-up before the rise (it waits when the work
// between the fall and the rise is shorter than 2 us). Correct at any step rate:
// every edge waits for its time, the step rate only decides how often.
//
// Direction pins change only between a fall and the next rise, and every writer
// says so (step_pulses_direction_written), so that the rise waits for the set-up.
//
// Only the step timer's handler and the homing start (with the timer stopped) use
// these; the state lives in Step_state (raised_at, low_since).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>

#include "board.h"
#include "step_motor.h"
#include "types.h"

// ---- pins by port
// Pins written together, one store per port: the ports that carry the pins
// pin_of(0 .. count-1), in order, and for every set of those motors (bit m: motor m)
// one word per such port, the OR of word_of(m, m in the set) over its motors.
struct port_list_t {
    unsigned count;
    unsigned port[BOARD_PORTS];
};
template <typename PinOf>
constexpr port_list_t ports_of(unsigned count, PinOf pin_of) {
    port_list_t list{};
    for (unsigned p = 0; p < BOARD_PORTS; p++) {
        bool carries = false;
        for (unsigned m = 0; m < count; m++) carries = carries || pin_port(pin_of(m)) == p;
        if (carries) list.port[list.count++] = p;
    }
    return list;
}
template <unsigned Motors, unsigned Ports, typename Word, typename PinOf, typename WordOf>
constexpr std::array<std::array<Word, Ports>, 1u << Motors> port_words(const port_list_t &ports, PinOf pin_of,
                                                                        WordOf word_of) {
    std::array<std::array<Word, Ports>, 1u << Motors> table{};
    for (unsigned set = 0; set < table.size(); set++)
        for (unsigned m = 0; m < Motors; m++)
            for (unsigned k = 0; k < Ports; k++)
                if (ports.port[k] == pin_port(pin_of(m)))
                    table[set][k] = static_cast<Word>(table[set][k] | word_of(m, (set >> m) & 1u));
    return table;
}

// The motors that step in a tick: a set, bit m for motor m.
using motor_set_t = uint32_t;
constexpr Pin step_pin(unsigned m) { return Motor_Pins[m].step; }
constexpr port_list_t STEP_PORTS = ports_of(NUM_MOTORS, step_pin);
// For every set of motors, the pins to raise on each port that carries step pins.
inline constexpr auto STEP_RAISE = port_words<NUM_MOTORS, STEP_PORTS.count, uint16_t>(
    STEP_PORTS, step_pin, [](unsigned m, bool steps) {
        return static_cast<uint16_t>(steps ? 1u << pin_number(step_pin(m)) : 0u);
    });

// ---- timing
// A clock reading times the edge that follows it; the stores of an edge reach the
// pins a few cycles after their instructions (the write buffer and the bus bridge),
// and the rise's four stores follow the reading that times them: the margins cover
// both. The readings themselves wait for earlier stores (the cycle counter is
// strongly ordered).
constexpr uint32_t PULSE_EDGE_MARGIN_CYCLES = 8;
constexpr uint32_t PULSE_RISE_MARGIN_CYCLES = 16;
constexpr uint32_t PULSE_HIGH_CYCLES = STEP_PULSE_HIGH_US * PULSE_CLOCK_PER_US + PULSE_RISE_MARGIN_CYCLES;
constexpr uint32_t PULSE_LOW_CYCLES = STEP_PULSE_LOW_US * PULSE_CLOCK_PER_US + PULSE_EDGE_MARGIN_CYCLES;
constexpr uint32_t PULSE_DIR_CYCLES = STEP_DIR_SETUP_US * PULSE_CLOCK_PER_US + PULSE_EDGE_MARGIN_CYCLES;
static_assert(PULSE_DIR_CYCLES <= PULSE_LOW_CYCLES, "a direction write moves the low time's start forward only");

template <size_t... K>
__attribute__((always_inline)) inline void lower_step_pins(std::index_sequence<K...>) {
    constexpr motor_set_t ALL = (1u << NUM_MOTORS) - 1;
    (port_reset(STEP_PORTS.port[K], STEP_RAISE[ALL][K]), ...);
}
// Makes the compiler have `v` in a register here (an empty asm that may change it).
__attribute__((always_inline)) inline void loaded_here(uint16_t &v) { __asm volatile("" : "+r"(v)); }

template <size_t... K>
__attribute__((always_inline)) inline void raise_step_pins(motor_set_t motors, std::index_sequence<K...>) {
    const auto &raise = STEP_RAISE[motors & ((1u << NUM_MOTORS) - 1)];
    // The masks are loaded before the wait, so that only the stores follow it.
    std::array<uint16_t, STEP_PORTS.count> masks{raise[K]...};
    (loaded_here(masks[K]), ...);
    Step_state.raised_at = pulse_wait(Step_state.low_since, PULSE_LOW_CYCLES);
    (port_set(STEP_PORTS.port[K], masks[K]), ...);
}

// Ends the last tick's pulses: once they have been high for STEP_PULSE_HIGH_US
// (usually long since), all six step pins go low.
__attribute__((always_inline)) inline void step_pulses_fall() {
    pulse_wait(Step_state.raised_at, PULSE_HIGH_CYCLES);
    lower_step_pins(std::make_index_sequence<STEP_PORTS.count>{});
    Step_state.low_since = pulse_clock();
}

// Raises the step pins of `motors` once they have been low for STEP_PULSE_LOW_US
// and every direction written since the fall has been settled STEP_DIR_SETUP_US.
// Nothing (and no wait) for an empty set.
__attribute__((always_inline)) inline void step_pulses_rise(motor_set_t motors) {
    if (motors != 0) raise_step_pins(motors, std::make_index_sequence<STEP_PORTS.count>{});
}

// A direction pin has just been written: the next rise waits STEP_DIR_SETUP_US from
// now (it waits STEP_PULSE_LOW_US from low_since, so low_since moves forward).
inline void step_pulses_direction_written() {
    const uint32_t start = pulse_clock() + PULSE_DIR_CYCLES - PULSE_LOW_CYCLES;
    if (static_cast<int32_t>(start - Step_state.low_since) > 0) Step_state.low_since = start;
}

// One whole pulse of `motors` now, between a fall and the next rise (a second step
// of a motor in the same tick): rise, high time, fall.
void step_pulses_now(motor_set_t motors);
