// Rotary encoder: edges time-stamped in the pin-change interrupts (or seen by the
// system tick's own samples), confirmed by later looks from the system tick.
#include "rotary_encoder.h"

#include <initializer_list>

#include "adc.h"
#include "display.h"
#include "irq_priority.h"
#include "main.h"
#include "menu.h"

decoder_struct decoder = {0, DECODER_NONE, 0, 1.0f, 0};

namespace {

constexpr uint8_t LINE_A = pin_number(ENCODER_A);
constexpr uint8_t LINE_SWITCH = pin_number(ENCODER_SWITCH);
constexpr unsigned ENCODER_PORT = pin_port(ENCODER_A);
static_assert(pin_port(ENCODER_B) == ENCODER_PORT && pin_port(ENCODER_SWITCH) == ENCODER_PORT,
              "one read of the port samples all three");
constexpr uint16_t A_BIT = 1u << pin_number(ENCODER_A);
constexpr uint16_t B_BIT = 1u << pin_number(ENCODER_B);
constexpr uint16_t SWITCH_BIT = 1u << pin_number(ENCODER_SWITCH);

constexpr uint32_t A_FIRST_LOOK = 100 * PULSE_CLOCK_PER_US;
constexpr uint32_t A_SECOND_LOOK = 300 * PULSE_CLOCK_PER_US;
constexpr uint32_t SWITCH_FIRST_LOOK = 1000 * PULSE_CLOCK_PER_US;
constexpr uint32_t SWITCH_SECOND_LOOK = 21000 * PULSE_CLOCK_PER_US;
constexpr uint16_t PRESS_BEEP_MS = 200;

enum class Look : uint8_t { IDLE, FIRST, SECOND, RELEASE };

// An edge being confirmed. Written by Encoder_IRQ (time, then the state from
// IDLE) and by the system tick (the same, or the state onwards and back to IDLE);
// the tick pre-empts the interrupt, never the other way round, so the tick sees a
// state with its time.
struct Confirmation {
    volatile Look look = Look::IDLE;
    volatile uint32_t edge;
    void start(uint32_t now) {
        if (look != Look::IDLE) return;  // bounce of the edge being confirmed
        edge = now;
        look = Look::FIRST;
    }
};
Confirmation a_rise, switch_fall;

// The tick's own view of the pins, one sample a tick (system tick only). The
// interrupts time-stamp an edge to the cycle; the samples find it within a tick
// when its interrupt waits behind one of its own level (a control pass of the
// temperature tick takes most of a millisecond).
uint16_t pins_before = A_BIT | B_BIT | SWITCH_BIT;  // at rest all three read high
// In every click B changes while A is low, just before A rises; a detent uses that
// change up. A rise of A without one of its own is A's contact bounce (which can
// outlast the second look by milliseconds) and counts nothing.
bool b_moved_while_a_low;

void confirm_switch(uint32_t now, bool pressed) {
    const Look look = switch_fall.look;
    const uint32_t age = now - switch_fall.edge;
    if (look == Look::FIRST && age >= SWITCH_FIRST_LOOK) {
        switch_fall.look = pressed ? Look::SECOND : Look::IDLE;
    } else if (look == Look::SECOND && age >= SWITCH_SECOND_LOOK) {
        if (pressed) Beep_start(PRESS_BEEP_MS);
        switch_fall.look = pressed ? Look::RELEASE : Look::IDLE;
    } else if (look == Look::RELEASE && !pressed) {
        decoder_press();
        turn_back_count = 0;
        switch_fall.look = Look::IDLE;
    }
}

void confirm_detent(uint32_t now, bool a, bool b) {
    const Look look = a_rise.look;
    const uint32_t age = now - a_rise.edge;
    if (look == Look::FIRST && age >= A_FIRST_LOOK) {
        a_rise.look = a ? Look::SECOND : Look::IDLE;
    } else if (look == Look::SECOND && age >= A_SECOND_LOOK) {
        if (a && b_moved_while_a_low) {
            if (b)
                decoder_dec();
            else
                decoder_inc();
            b_moved_while_a_low = false;
            turn_back_count = 0;
        }
        a_rise.look = Look::IDLE;
    }
}

}  // namespace

void Encoder_GPIO_Config() {
    for (Pin p : {ENCODER_B, ENCODER_A, ENCODER_SWITCH}) pin_mode(p, PinMode::IN_PULLUP);
}

void Encoder_EXTI_Config() {
    exti_config(ENCODER_A, Edge::RISING, false);
    exti_config(ENCODER_SWITCH, Edge::FALLING, false);
    nvic_set_priority(Irq::EXTI9_5, IRQ_ENCODER.preempt, IRQ_ENCODER.sub);
    nvic_set_priority(Irq::EXTI15_10, IRQ_ENCODER.preempt, IRQ_ENCODER.sub);
    nvic_enable(Irq::EXTI9_5);
    nvic_enable(Irq::EXTI15_10);
}

void Enable_Encoder_EXTI() {
    exti_config(ENCODER_A, Edge::RISING, true);
    exti_config(ENCODER_SWITCH, Edge::FALLING, true);
}

void Encoder_IRQ() {
    const uint32_t now = pulse_clock();
    if (exti_pending(LINE_SWITCH)) {
        exti_clear(LINE_SWITCH);
        switch_fall.start(now);
    }
    if (exti_pending(LINE_A)) {
        exti_clear(LINE_A);
        a_rise.start(now);
    }
}

// The switch first, as the interrupt handler looks at it first: a press confirmed
// in the same tick as a detent selects the entry the detent left.
void Encoder_tick() {
    const uint16_t pins = port_read(ENCODER_PORT);
    const uint16_t changed = pins ^ pins_before;
    pins_before = pins;
    if (!(changed & (A_BIT | B_BIT | SWITCH_BIT)) && a_rise.look == Look::IDLE &&
        switch_fall.look == Look::IDLE)
        return;
    const bool a = pins & A_BIT, b = pins & B_BIT, pressed = !(pins & SWITCH_BIT);
    if (changed & B_BIT) b_moved_while_a_low = !a;
    const uint32_t now = pulse_clock();
    if ((changed & SWITCH_BIT) && pressed) switch_fall.start(now);
    if ((changed & A_BIT) && a) a_rise.start(now);
    confirm_switch(now, pressed);
    confirm_detent(now, a, b);
}

void decoder_inc() {
    decoder.decoder_dir = DECODER_FORWARD;
    decoder.pointer_index += 1;
    decoder.decoder_turn_flag = 1;
    Page_refresh_flag = 1;
}

void decoder_dec() {
    decoder.decoder_dir = DECODER_BACKWARD;
    decoder.pointer_index -= 1;
    decoder.decoder_turn_flag = 1;
    Page_refresh_flag = 1;
}

void decoder_press() {
    if (decoder.key_press == 1) return;
    decoder.key_press = 1;
    Page_sbuf.select_index = uint8_t(decoder.pointer_index);
    Page_refresh_flag = 1;
}

void feedrate_turn() {
    if (decoder.decoder_turn_flag != 1) return;
    if (decoder.decoder_dir == DECODER_BACKWARD) {
        percentage -= 1;
        if (percentage < FEEDRATE_MIN_PERCENT) percentage = FEEDRATE_MIN_PERCENT;
    } else if (decoder.decoder_dir == DECODER_FORWARD) {
        percentage += 1;
        if (percentage > FEEDRATE_MAX_PERCENT) percentage = FEEDRATE_MAX_PERCENT;
    }
    decoder.decoder_dir = DECODER_NONE;
    decoder.decoder_turn_flag = 0;
}
