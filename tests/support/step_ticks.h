// Step ticks as the chip runs them: TIM8 counting in virtual time, the step-timer
// handler at each update, the step pins lowered by the board's compare (the falls
// of step_motor_pulse.h). A tick's steps rise at the start of the next tick.
#pragma once

#include "board.h"
#include "sim.h"
#include "step_motor.h"
#include "stm32f10x_it.h"

namespace step_ticks {

inline unsigned handled;                 // handler calls since install()
inline void (*before_tick)() = nullptr;  // run right before every tick, in its context
inline void (*after_tick)() = nullptr;   // and right after it

inline void handler() {
    handled++;
    if (before_tick) before_tick();
    TIM8_UP_IRQHandler();
    if (after_tick) after_tick();
}

// After Step_Motor_Init: the handler counts its calls and calls `before` and `after`
// (if any) around each tick, also around ticks that follow each other without a
// wait between.
inline void install(void (*before)() = nullptr, void (*after)() = nullptr) {
    handled = 0;
    before_tick = before;
    after_tick = after;
    sim::irq_set_handler(Irq::TIM8_UP, handler);
}

// Runs until the next tick has been made (the timer started if it stands).
inline void run_one() {
    if (!sim::timer_running(Timer::TIM8)) Step_Motor_Timer_Enable();
    const unsigned before = handled;
    while (handled == before) board_wait();
}

// Runs until the falls' compare of this interval has made its stores (where a
// block's first tick has its direction levels set), or the next tick has been made.
inline void run_to_falls() {
    const uint64_t falls = sim::step_fall_count();
    const unsigned ticks = handled;
    while (sim::step_fall_count() == falls && handled == ticks) board_wait();
}

}  // namespace step_ticks
