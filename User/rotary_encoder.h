// The rotary encoder and its push switch, decoded into the `decoder` record.
//
// A detent is a rising edge of channel A (PE9) after which A still reads high
// 100 us and 300 us later; channel B (PE8) read at the second look gives the
// direction (low = forward). B must also have changed while A was low since the
// last detent, as it does in every click, so contact bounce of A (which can last
// longer than the looks) counts no extra clicks. A press is a falling edge of the
// switch (PE13) after which it reads low 1 ms and 21 ms later; it is acknowledged
// with a 200 ms beep and reported when the switch reads high again. Edges that
// arrive while an earlier one is being confirmed are ignored.
//
// Contexts: the pin-change interrupts (EXTI lines 9 and 13, IRQ_ENCODER) only
// time-stamp an edge; Encoder_tick, in the system tick, samples the pins (so it
// also finds an edge whose interrupt waits behind a control pass of the
// temperature tick, which has the same level), takes the later looks and decides.
// So the record and turn_back_count are written in the system tick only, where the
// menu that consumes them runs too (Page_refresh_flag also by the card slot's
// handler in the main loop): no interrupt waits for a bounce to settle or for the
// switch to be released.
#pragma once

#include <stdint.h>

#include "board.h"

constexpr Pin ENCODER_A = PE9;
constexpr Pin ENCODER_B = PE8;
constexpr Pin ENCODER_SWITCH = PE13;  // low while pressed

constexpr uint8_t DECODER_BACKWARD = 0;
constexpr uint8_t DECODER_FORWARD = 1;
constexpr uint8_t DECODER_NONE = 255;

struct decoder_struct {
    int32_t pointer_index;      // +1 per forward, -1 per backward detent; clamped by the menu
    uint8_t decoder_dir;        // of the last detent not yet consumed, or DECODER_NONE
    uint8_t decoder_turn_flag;  // 1 while a detent waits to be consumed
    float decoder_turn_rate;    // step multiplier, held at 1
    uint8_t key_press;          // 1 from a press until the menu has handled it
};
extern decoder_struct decoder;

constexpr int32_t FEEDRATE_MIN_PERCENT = 15;
constexpr int32_t FEEDRATE_MAX_PERCENT = 300;

void Encoder_GPIO_Config();  // PE8, PE9, PE13 inputs with pull-up
void Encoder_EXTI_Config();  // lines 9 (rising) and 13 (falling) routed, masked; at IRQ_ENCODER
void Enable_Encoder_EXTI();  // the same with both lines enabled
void Encoder_IRQ();          // both pin-change vectors: time-stamps the edges
void Encoder_tick();         // system tick: confirms edges into detents and presses

void decoder_inc();
void decoder_dec();
void decoder_press();  // dropped while an earlier press is unhandled
void feedrate_turn();  // a pending detent changes `percentage` by 1 within 15..300
