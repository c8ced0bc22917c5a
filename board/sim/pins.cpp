// General-purpose pins and the pin-change lines (EXTI).
//
// Each pin has a mode, an output level (the output data bit) and the level the
// world drives on it. An output reads back its output level; an input reads the
// driven level, or without one its pull (pull-up high, pull-down and floating
// low); an analog pin reads low. The pin hook sees an output's level whenever it
// changes, and once when the pin becomes an output.
//
// A pin-change line n is routed to pin n of one port. An edge the world drives on
// a routed, enabled line sets the line's pending bit and raises EXTI9_5 (lines
// 5..9) or EXTI15_10 (lines 10..15); lines 0..4 only set their pending bit (no
// vector of theirs is used). Edges come from the world only: levels the firmware
// writes on its own outputs do not trigger lines.
#include "sim.h"
#include "sim_internal.h"

namespace sim {
namespace {

constexpr uint8_t ST_CONFIGURED = 1;
constexpr uint8_t ST_OUTPUT = 2;
constexpr uint8_t ST_LEVEL = 4;   // output data bit
constexpr uint8_t ST_DRIVEN = 8;  // the world drives the pin
constexpr uint8_t ST_DRIVE = 16;  // level the world drives

uint8_t state[BOARD_PINS];
PinMode modes[BOARD_PINS];
Tick changed_at[BOARD_PINS];
PinHook hooks[BOARD_PINS];
void *hook_ctx[BOARD_PINS];

constexpr unsigned EXTI_LINES = 16;
uint8_t exti_port[EXTI_LINES];
bool exti_rising[EXTI_LINES];
uint16_t exti_mask;  // enabled lines
uint16_t exti_pend;  // pending lines

bool is_output(PinMode m) {
    return m == PinMode::OUT_PP_2MHZ || m == PinMode::OUT_PP_10MHZ || m == PinMode::OUT_PP_50MHZ ||
           m == PinMode::AF_PP_50MHZ;
}

bool level_of(unsigned p) {
    const uint8_t s = state[p];
    if (s & ST_OUTPUT) return s & ST_LEVEL;
    if (modes[p] == PinMode::ANALOG) return false;
    if (s & ST_DRIVEN) return s & ST_DRIVE;
    return modes[p] == PinMode::IN_PULLUP;
}

inline void write_level(Pin pin, bool high) {
    uint8_t &s = state[pin];
    if (((s & ST_LEVEL) != 0) == high) return;
    s = static_cast<uint8_t>(s ^ ST_LEVEL);
    if (!(s & ST_OUTPUT)) return;
    changed_at[pin] = now();
    if (hooks[pin]) hooks[pin](pin, high, hook_ctx[pin]);
}

// Stores a new world-side state; an edge on a routed, enabled line pends it.
void drive_state(Pin pin, uint8_t drive_bits) {
    const bool before = level_of(pin);
    state[pin] = static_cast<uint8_t>((state[pin] & ~(ST_DRIVEN | ST_DRIVE)) | drive_bits);
    const bool after = level_of(pin);
    if (before == after) return;
    changed_at[pin] = now();
    const unsigned line = pin_number(pin);
    if (!((exti_mask >> line) & 1u) || exti_port[line] != pin_port(pin)) return;
    if (after != exti_rising[line]) return;
    exti_pend = static_cast<uint16_t>(exti_pend | (1u << line));
    if (line >= 10)
        irq_raise(Irq::EXTI15_10);
    else if (line >= 5)
        irq_raise(Irq::EXTI9_5);
}

}  // namespace

void detail::pins_reset() {
    for (unsigned p = 0; p < BOARD_PINS; p++) {
        state[p] = 0;
        modes[p] = PinMode::IN_FLOATING;
        hooks[p] = nullptr;
        hook_ctx[p] = nullptr;
        changed_at[p] = 0;
    }
    for (unsigned l = 0; l < EXTI_LINES; l++) {
        exti_port[l] = 0;
        exti_rising[l] = false;
    }
    exti_mask = 0;
    exti_pend = 0;
}

void pin_hook(Pin pin, PinHook hook, void *ctx) {
    hooks[pin] = hook;
    hook_ctx[pin] = ctx;
}

void pin_drive(Pin pin, bool level) {
    drive_state(pin, static_cast<uint8_t>(ST_DRIVEN | (level ? ST_DRIVE : 0)));
}

void pin_release(Pin pin) { drive_state(pin, 0); }

bool pin_level(Pin pin) { return level_of(pin); }
Tick pin_changed_at(Pin pin) { return changed_at[pin]; }
PinMode pin_mode_of(Pin pin) { return modes[pin]; }
bool pin_configured(Pin pin) { return state[pin] & ST_CONFIGURED; }

}  // namespace sim

using namespace sim;

void pin_mode(Pin pin, PinMode mode) {
    const bool was_output = state[pin] & ST_OUTPUT;
    const bool before = level_of(pin);
    modes[pin] = mode;
    uint8_t s = static_cast<uint8_t>(state[pin] | ST_CONFIGURED);
    s = static_cast<uint8_t>(is_output(mode) ? (s | ST_OUTPUT) : (s & ~ST_OUTPUT));
    state[pin] = s;
    if (level_of(pin) != before) changed_at[pin] = now();
    if (!was_output && (s & ST_OUTPUT) && hooks[pin]) hooks[pin](pin, s & ST_LEVEL, hook_ctx[pin]);
}

void pin_set(Pin pin) { write_level(pin, true); }
void pin_reset(Pin pin) { write_level(pin, false); }
void pin_write(Pin pin, bool high) { write_level(pin, high); }
static void write_port(unsigned port, uint16_t mask, bool high) {
    if (port >= BOARD_PORTS) return;
    for (unsigned n = 0; n < 16; n++) {
        if ((mask >> n) & 1u) write_level(static_cast<Pin>(port * 16 + n), high);
    }
}
void port_set(unsigned port, uint16_t mask) { write_port(port, mask, true); }
void port_reset(unsigned port, uint16_t mask) { write_port(port, mask, false); }
void port_write(unsigned port, uint32_t levels) {
    write_port(port, static_cast<uint16_t>(levels >> 16), false);
    write_port(port, static_cast<uint16_t>(levels), true);
}
bool pin_read(Pin pin) { return level_of(pin); }
uint16_t port_read(unsigned port) {
    uint16_t levels = 0;
    if (port >= BOARD_PORTS) return 0;
    for (unsigned n = 0; n < 16; n++)
        if (level_of(port * 16 + n)) levels = static_cast<uint16_t>(levels | (1u << n));
    return levels;
}

void afio_remap_tim3_partial() {}
void afio_jtag_off_swd_on() {}

void exti_config(Pin pin, Edge edge, bool enabled) {
    const unsigned line = pin_number(pin);
    exti_port[line] = static_cast<uint8_t>(pin_port(pin));
    exti_rising[line] = edge == Edge::RISING;
    if (enabled)
        exti_mask = static_cast<uint16_t>(exti_mask | (1u << line));
    else
        exti_mask = static_cast<uint16_t>(exti_mask & ~(1u << line));
}

bool exti_pending(uint8_t line) { return line < EXTI_LINES && ((exti_pend >> line) & 1u); }

void exti_clear(uint8_t line) {
    if (line < EXTI_LINES) exti_pend = static_cast<uint16_t>(exti_pend & ~(1u << line));
}
