// Step pulses of the step timer's ticks (step generation and homing alike).
//
// A tick decides which motors step; their pulses are made at the start of the next
// tick: the step pins rise there and the timer's compare lowers them through the DMA
// (board.h step_falls_*), with no code running. A tick held off too long, or a
// period below STEP_PERIOD_HW_MIN, takes the slow start, which makes the pulse in
// software. A direction pin changes only by the falls' own store, as the steps fall
// (Step_fall_words), or while every step pin is low (step_pulses_steps_low), said so
// (step_pulses_direction_written). Why this keeps the drivers' times, and the tests
// that show it: docs/step_tick.md, "Step pulses".
//
// State in Step_state (pending, rise_limit, falls_on, low_since): written by the step
// tick, and with the timer stopped by the homing start (step_pulses_stop); Queue_wait
// reads `pending` (Step_pulses_pending).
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
constexpr std::array<std::array<Word, Ports>, 1u << Motors> port_words(const port_list_t &ports,
                                                                       PinOf pin_of,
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
constexpr motor_set_t ALL_MOTORS = (1u << NUM_MOTORS) - 1;
constexpr Pin step_pin(unsigned m) { return Motor_Pins[m].step; }
constexpr port_list_t STEP_PORTS = ports_of(NUM_MOTORS, step_pin);
static_assert(STEP_PORTS.count <= 4, "the step falls have four compare channels, one per port");
using step_rise_table_t = std::array<std::array<uint16_t, STEP_PORTS.count>, 1u << NUM_MOTORS>;
// For every set of motors, the pins to raise on each port that carries step pins.
inline constexpr step_rise_table_t STEP_RAISE = port_words<NUM_MOTORS, STEP_PORTS.count, uint16_t>(
    STEP_PORTS, step_pin, [](unsigned m, bool steps) {
        return static_cast<uint16_t>(steps ? 1u << pin_number(step_pin(m)) : 0u);
    });
// The same table in RAM (initialised data; nothing writes it), read at every tick's
// start: a load from flash waits its wait states at 72 MHz.
extern step_rise_table_t Step_rise_masks;
// The word the falls' DMA stores into each port's set/reset register at every compare:
// the port's step pins low (bits 16..31), and the direction pins on it at their levels
// (step_motor.cpp, "direction pins"). Written by the step tick and by code it cannot
// interrupt (set-up, the homing start); read by the DMA.
extern volatile uint32_t Step_fall_words[BOARD_PORTS];
// A port's step pins as its fall word's low half (bits 16..31 of the word).
constexpr uint32_t step_fall_word(unsigned port) {
    for (unsigned k = 0; k < STEP_PORTS.count; k++)
        if (STEP_PORTS.port[k] == port) return uint32_t{STEP_RAISE[ALL_MOTORS][k]} << 16;
    return 0;
}

// ---- timing
// Cycles of one count of the step timer.
constexpr uint32_t PULSE_CYCLES_PER_COUNT = PULSE_CLOCK_PER_US * 1000000u / STEP_TIMER_HZ;
static_assert(PULSE_CYCLES_PER_COUNT * STEP_TIMER_HZ == PULSE_CLOCK_PER_US * 1000000u,
              "whole cycles per count");
constexpr uint32_t cycles_to_counts(uint32_t cycles) {
    return (cycles + PULSE_CYCLES_PER_COUNT - 1) / PULSE_CYCLES_PER_COUNT;
}
// The drivers' times, each with a margin for a store's way to its pin (the write
// buffer and the bus bridge).
constexpr uint32_t PULSE_EDGE_MARGIN_CYCLES = 8;
constexpr uint32_t PULSE_HIGH_CYCLES =
    STEP_PULSE_HIGH_US * PULSE_CLOCK_PER_US + PULSE_EDGE_MARGIN_CYCLES;
constexpr uint32_t PULSE_LOW_CYCLES =
    STEP_PULSE_LOW_US * PULSE_CLOCK_PER_US + PULSE_EDGE_MARGIN_CYCLES;
constexpr uint32_t PULSE_DIR_CYCLES =
    STEP_DIR_SETUP_US * PULSE_CLOCK_PER_US + PULSE_EDGE_MARGIN_CYCLES;
static_assert(PULSE_DIR_CYCLES <= PULSE_LOW_CYCLES,
              "a direction write moves the low time's start forward only");

// The fast start's bounds: the latest count of its rise, the rise's delay after the
// reading, its earliest time after an update, and the DMA's last store after the
// compare (an estimate). docs/step_tick.md, "Step pulses".
constexpr uint32_t RISE_LATEST_COUNT = 4;
constexpr uint32_t RISE_AFTER_COUNT_CYCLES = 24;
constexpr uint32_t RISE_EARLIEST_CYCLES = 12;
constexpr uint32_t FALL_LATEST_CYCLES = 48;
// The compare: the rise made at the latest count has had its high time.
constexpr uint16_t STEP_FALL_DELAY =
    static_cast<uint16_t>(cycles_to_counts((RISE_LATEST_COUNT + 1) * PULSE_CYCLES_PER_COUNT +
                                           RISE_AFTER_COUNT_CYCLES + PULSE_HIGH_CYCLES));
// The shortest period with the low time after the compare's latest store before the
// earliest next rise.
constexpr uint16_t STEP_PERIOD_HW_MIN = static_cast<uint16_t>(
    cycles_to_counts(STEP_FALL_DELAY * PULSE_CYCLES_PER_COUNT + FALL_LATEST_CYCLES +
                     PULSE_LOW_CYCLES - RISE_EARLIEST_CYCLES) -
    1);
// From this count on the compare's stores have all been made.
constexpr uint32_t STEP_FALL_DONE_COUNT = STEP_FALL_DELAY + cycles_to_counts(FALL_LATEST_CYCLES);
static_assert(STEP_FALL_DONE_COUNT < STEP_PERIOD_HW_MIN,
              "the stores are made before the next update");
static_assert(STEP_IDLE_PERIOD >= STEP_PERIOD_HW_MIN, "idle ticks keep the falls");
constexpr uint32_t PULSE_FAST_START = RISE_LATEST_COUNT + 1;  // rise_limit of the fast start

template <size_t... K>
__attribute__((always_inline)) inline void lower_step_pins(std::index_sequence<K...>) {
    (port_reset(STEP_PORTS.port[K], STEP_RAISE[ALL_MOTORS][K]), ...);
}
// Makes the compiler have `v` in a register here (an empty asm that may change it).
__attribute__((always_inline)) inline void loaded_here(uint32_t &v) {
    __asm volatile("" : "+r"(v));
}
template <size_t... K>
__attribute__((always_inline)) inline void raise_step_pins(motor_set_t motors,
                                                           std::index_sequence<K...>) {
    const auto &raise = Step_rise_masks[motors & ALL_MOTORS];
    // Every mask loaded before the first store: a load waits for a store to the
    // peripherals to leave the bus, and the stores follow one another closely.
    std::array<uint32_t, STEP_PORTS.count> masks{raise[K]...};
    (loaded_here(masks[K]), ...);
    (port_set(STEP_PORTS.port[K], static_cast<uint16_t>(masks[K])), ...);
}

void step_pulses_slow_start(uint32_t count);

// The start of every tick: the update flag cleared (first: a write at a handler's very
// end may still be on its way when it returns) and the last tick's steps raised.
// False if the fast start cannot make them: the caller goes on with step_pulses_slow_start(count).
__attribute__((always_inline)) inline bool step_pulses_fast_start(uint32_t &count) {
    step_state_t &st = Step_state;
    count = timer_count(Timer::TIM8);
    timer_clear_update(Timer::TIM8);
    if (__builtin_expect(count >= st.rise_limit, 0)) return false;
    raise_step_pins(st.pending, std::make_index_sequence<STEP_PORTS.count>{});
    return true;
}
__attribute__((always_inline)) inline void step_pulses_start() {
    uint32_t count;
    if (!step_pulses_fast_start(count)) step_pulses_slow_start(count);
}

// The end of every tick: `motors` step at the start of the next one.
__attribute__((always_inline)) inline void step_pulses_end(motor_set_t motors) {
    Step_state.pending = motors;
}

// Steps decided and not yet made (Queue_wait's callers wait for them too).
inline bool Step_pulses_pending() {
    return *static_cast<volatile motor_set_t *>(&Step_state.pending) != 0;
}

// Called before a period below STEP_PERIOD_HW_MIN is written: the compare will not
// make the low time, so the falls go off (after the steps raised at this tick's
// start have fallen) and the ticks take the slow start.
void step_pulses_short_period();
// Writes the next period; one below STEP_PERIOD_HW_MIN turns the falls off first.
__attribute__((always_inline)) inline void step_pulses_period(uint16_t period) {
    if (period < STEP_PERIOD_HW_MIN) step_pulses_short_period();
    timer_set_period(Timer::TIM8, period);
}

void step_pulses_wait_fall_done(uint32_t count);
void step_pulses_direction_written_slowly();

// Returns once the steps raised at this tick's start have fallen (before a direction
// pin is written).
__attribute__((always_inline)) inline void step_pulses_steps_low() {
    const step_state_t &st = Step_state;
    if (st.falls_on && st.pending != 0) {
        const uint32_t count = timer_count(Timer::TIM8);
        if (count < STEP_FALL_DONE_COUNT) step_pulses_wait_fall_done(count);
    }
}
// A count read below this after the fall words are stored leaves the stores at least
// a count before this interval's compare: the DMA reads the new words.
constexpr uint32_t STEP_DIRS_BY_FALL_BEFORE = STEP_FALL_DELAY - 1u;
// Counts from an update to the earliest rise that keeps a direction's set-up.
constexpr uint32_t DIR_SETUP_COUNTS = cycles_to_counts(PULSE_DIR_CYCLES - RISE_EARLIEST_CYCLES);
static_assert(PULSE_DIR_CYCLES > RISE_EARLIEST_CYCLES, "the set-up is longer than the entry");
// A direction pin has just been written (every step pin low): if the next update is
// closer than the set-up, the next tick takes the slow start, which waits for it.
__attribute__((always_inline)) inline void step_pulses_direction_written() {
    const step_state_t &st = Step_state;
    if (st.falls_on) {
        const uint32_t reload = timer_period(Timer::TIM8), count = timer_count(Timer::TIM8);
        if (count <= reload && reload - count >= DIR_SETUP_COUNTS) return;
    }
    step_pulses_direction_written_slowly();
}
// One whole pulse of `motors` now, inside a tick (a second step of a motor in the
// same tick): after the compare's fall, the rise, the high time and the fall.
void step_pulses_now(motor_set_t motors);
// With the step timer stopped (the homing start): every pulse ended, the pending
// steps made, the falls off; the next ticks turn them on again.
void step_pulses_stop();
// Set-up at power-up: the falls' compare and masks (off), the tables in RAM.
void step_pulses_init();
