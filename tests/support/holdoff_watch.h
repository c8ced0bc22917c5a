// How long the two lowest contexts are held off in a run on the simulated board:
// the temperature tick, and the encoder's pin-change handlers (how late they run
// after the pin's last change, and how long they take). Virtual time only passes in
// waits, so what is measured is what the waits in the handlers above them cost.
#pragma once

#include <stdint.h>

#include "board.h"
#include "sim.h"
#include "stm32f10x_it.h"

namespace holdoff {

struct Watch {
    sim::Tick pin_change = 0, pin_change_late = 0, temperature_late = 0;
};
inline Watch watch;

// The encoder's handlers: how long they ran, and how long after the pin's last
// change (the edge that raised them, or a bounce after it) they began.
template <void (*HANDLER)(), Pin PIN>
void pin_change() {
    const sim::Tick start = sim::now(), late = start - sim::pin_changed_at(PIN);
    if (late > watch.pin_change_late) watch.pin_change_late = late;
    HANDLER();
    if (sim::now() - start > watch.pin_change) watch.pin_change = sim::now() - start;
}

// A tick is held off while a handler of the same or a more urgent level waits:
// every wait begins with the wait hook, which notes since when the temperature
// tick has been pending; its handler then knows how late it runs.
inline sim::Tick temperature_pending_since = UINT64_MAX;
inline void note_pending(void *) {
    if (sim::irq_pending(Irq::TIM6) && temperature_pending_since == UINT64_MAX)
        temperature_pending_since = sim::now();
}
inline void temperature_tick() {
    if (temperature_pending_since != UINT64_MAX) {
        const sim::Tick late = sim::now() - temperature_pending_since;
        if (late > watch.temperature_late) watch.temperature_late = late;
        temperature_pending_since = UINT64_MAX;
    }
    TIM6_IRQHandler();
}

// After boot: the handlers watched from here on.
inline void start() {
    sim::irq_set_handler(Irq::EXTI9_5, pin_change<EXTI9_5_IRQHandler, PE9>);
    sim::irq_set_handler(Irq::EXTI15_10, pin_change<EXTI15_10_IRQHandler, PE13>);
    sim::irq_set_handler(Irq::TIM6, temperature_tick);
    sim::set_wait_hook(note_pending, nullptr);
}

}  // namespace holdoff
