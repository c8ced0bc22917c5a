// Interrupt priorities of every context, in one place: each nvic_set_priority and
// irq_mask_from of the firmware takes its level from here. Grouping 2: pre-emption
// 0..3 (lower pre-empts higher), then sub-priority 0..3 among pending channels of one
// level. docs/concurrency.md says what each context may call and what they share.
#pragma once

#include <stdint.h>

struct irq_priority_t {
    uint8_t preempt;
    uint8_t sub;
};

inline constexpr irq_priority_t IRQ_STEP_TICK = {0, 0};    // TIM8 update: step pulses
inline constexpr irq_priority_t IRQ_SERIAL = {1, 0};       // USART1 receive and transmit
inline constexpr irq_priority_t IRQ_SYSTEM_TICK = {2, 2};  // TIM5: system tick and menu
inline constexpr irq_priority_t IRQ_ENCODER = {3, 2};      // EXTI9_5, EXTI15_10: knob edges
// TIM6: sampling and control; an encoder edge pending with it is taken first.
inline constexpr irq_priority_t IRQ_TEMPERATURE_TICK = {3, 3};

// The order the sharing rests on (docs/concurrency.md):
// - the step tick pre-empts everything, so its pulse timing never waits, and a mask
//   from the serial level (reply queue) leaves it running;
static_assert(IRQ_STEP_TICK.preempt < IRQ_SERIAL.preempt, "the step tick is the most urgent");
// - every context that writes replies (system tick, temperature tick) is held off
//   by the reply queue's mask from the serial level, and a writer there that waits
//   for room is pre-empted by the transmit interrupt that makes it;
static_assert(IRQ_SERIAL.preempt < IRQ_SYSTEM_TICK.preempt &&
                  IRQ_SERIAL.preempt < IRQ_TEMPERATURE_TICK.preempt,
              "reply writers rank below the serial interrupt");
// - the system tick pre-empts the encoder's time-stamps (it reads a stamp with its
//   state, never the other way round) and the temperature tick's control pass;
static_assert(IRQ_SYSTEM_TICK.preempt < IRQ_ENCODER.preempt &&
                  IRQ_SYSTEM_TICK.preempt < IRQ_TEMPERATURE_TICK.preempt,
              "the system tick pre-empts the encoder and the temperature tick");
