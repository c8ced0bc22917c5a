// Virtual clock, event slots, interrupt controller and board_wait() of the host
// stand-in of the chip.
//
// Time counts 72 MHz core ticks. Each event slot holds at most one pending time;
// the next event is the earliest time, ties going to the lower slot. The slot of
// the earliest event is cached and only searched again after it ran or was moved,
// so a wait that runs one timer event costs a few tens of nanoseconds.
//
// The controller keeps a pending and an enabled bit per channel and the raw
// 4-bit priority the firmware set (pre-emption number in the upper bits once
// grouping 2 is chosen; before that, as after the chip's reset, all four bits are
// pre-emption). A pending, enabled channel runs when its pre-emption number is
// lower than the running context's and not masked by BASEPRI; the most urgent
// pending channel goes first (lowest raw priority, then lowest channel number).
#include <time.h>

#include "sim.h"
#include "sim_internal.h"
#include "stm32f10x_it.h"

namespace sim {
namespace {

constexpr Tick NEVER = UINT64_MAX;
constexpr uint8_t THREAD_GROUP = 0xFF;  // lower than any channel's group priority

struct Slot {
    EventFn fn;
    void *ctx;
};

// ------------------------------------------------------------ clock and events
Tick clock_now;
Tick slot_when[EVENT_SLOTS];
Slot slot_fn[EVENT_SLOTS];
int slots_used = detail::BOARD_SLOTS;
int next_slot = -1;       // cached earliest slot (valid when !next_dirty); -1 = none
bool next_dirty = false;  // the cache must be searched again

// ------------------------------------------------------------ waiting
Tick deadline = NEVER;
WaitHook wait_hook;
void *wait_hook_ctx;
double pacing_speed;
Tick pacing_virtual_anchor;
double pacing_wall_anchor;

// ------------------------------------------------------------ interrupt controller
uint64_t irq_pending_bits;
uint64_t irq_enabled_bits;
uint8_t irq_raw_priority[BOARD_IRQ_CHANNELS];
IrqHandler irq_handlers[BOARD_IRQ_CHANNELS];
detail::IrqLevel irq_levels[BOARD_IRQ_CHANNELS];
unsigned group_shift;  // 0 at reset (4 bits pre-emption), 2 with grouping 2
unsigned grouping;     // as reported by irq_priority_grouping()
uint8_t running_group = THREAD_GROUP;
int running_channel = -1;
constexpr uint32_t MASK_ON = 0x100;
uint32_t basepri;  // 0 = no masking, else MASK_ON | raw threshold
bool primask;      // true = every configurable interrupt masked

// ------------------------------------------------------------ reset, watchdog
unsigned reset_count;
ResetHandler reset_handler;
unsigned watchdog_feeds;
bool watchdog_on;

constexpr unsigned ch(Irq irq) { return static_cast<unsigned>(irq); }

// The firmware's handler of a channel (none for channels the firmware leaves unused).
IrqHandler firmware_handler(unsigned channel) {
    switch (static_cast<Irq>(channel)) {
    case Irq::EXTI9_5: return EXTI9_5_IRQHandler;
    case Irq::USART1: return USART1_IRQHandler;
    case Irq::EXTI15_10: return EXTI15_10_IRQHandler;
    case Irq::TIM8_UP: return TIM8_UP_IRQHandler;
    case Irq::TIM5: return TIM5_IRQHandler;
    case Irq::TIM6: return TIM6_IRQHandler;
    }
    return nullptr;
}

// ------------------------------------------------------------ events
int earliest_slot() {
    if (next_dirty) {
        int best = -1;
        Tick best_when = NEVER;
        for (int i = 0; i < slots_used; i++) {
            if (slot_when[i] < best_when) {
                best_when = slot_when[i];
                best = i;
            }
        }
        next_slot = best;
        next_dirty = false;
    }
    return next_slot;
}

Tick earliest_time() {
    const int s = earliest_slot();
    return s < 0 ? NEVER : slot_when[s];
}

// Runs every event due at the current time, in time order then slot order.
void run_due_events() {
    for (;;) {
        const int s = earliest_slot();
        if (s < 0 || slot_when[s] > clock_now) return;
        slot_when[s] = NEVER;
        next_dirty = true;
        slot_fn[s].fn(slot_fn[s].ctx);
    }
}

// ------------------------------------------------------------ pacing
double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sleeps while virtual time runs ahead of wall time x speed. Short leads are
// let through (no sleep below 1 ms), so a fast event rate does not turn into a
// system call per event.
void pace() {
    const double virtual_s =
        static_cast<double>(clock_now - pacing_virtual_anchor) / static_cast<double>(CORE_HZ);
    const double ahead = virtual_s / pacing_speed - (wall_seconds() - pacing_wall_anchor);
    if (ahead < 1e-3) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ahead);
    ts.tv_nsec = static_cast<long>((ahead - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

// ------------------------------------------------------------ interrupt controller
uint8_t group_of(uint8_t raw) { return static_cast<uint8_t>(raw >> group_shift); }

// Restores the interrupted context's level also when a handler is left by an
// exception (sim::Stop, SystemReset), unless sim::reset() ran in between (a reset
// handler that powers the board up again before unwinding).
unsigned power_ups;

struct RunningLevel {
    uint8_t group;
    int channel;
    unsigned epoch;
    RunningLevel(uint8_t g, int c)
        : group(running_group), channel(running_channel), epoch(power_ups) {
        running_group = g;
        running_channel = c;
    }
    ~RunningLevel() {
        if (epoch != power_ups) return;
        running_group = group;
        running_channel = channel;
    }
};

// Runs pending, enabled channels more urgent than the running context, most
// urgent first, each to completion (nested ones included). Returns whether any ran.
bool dispatch() {
    bool ran = false;
    for (;;) {
        uint64_t candidates = irq_pending_bits & irq_enabled_bits;
        if (!candidates || primask) return ran;
        unsigned best = static_cast<unsigned>(__builtin_ctzll(candidates));
        candidates &= candidates - 1;
        while (candidates) {
            const unsigned c = static_cast<unsigned>(__builtin_ctzll(candidates));
            candidates &= candidates - 1;
            if (irq_raw_priority[c] < irq_raw_priority[best]) best = c;
        }
        const uint8_t group = group_of(irq_raw_priority[best]);
        if (group >= running_group) return ran;
        if (basepri && group >= group_of(static_cast<uint8_t>(basepri))) return ran;
        irq_pending_bits &= ~(1ull << best);
        {
            RunningLevel level(group, static_cast<int>(best));
            if (irq_handlers[best]) irq_handlers[best]();
        }
        if (irq_levels[best] && irq_levels[best]()) irq_pending_bits |= 1ull << best;
        ran = true;
    }
}

}  // namespace

// ------------------------------------------------------------ events
Tick now() { return clock_now; }

int event_slot(EventFn fn, void *ctx) {
    for (int i = detail::BOARD_SLOTS; i < slots_used; i++)
        if (slot_fn[i].fn == fn && slot_fn[i].ctx == ctx) return i;
    if (slots_used >= EVENT_SLOTS) return -1;
    slot_fn[slots_used] = {fn, ctx};
    slot_when[slots_used] = NEVER;
    return slots_used++;
}

void event_at(int slot, Tick when) {
    if (slot < 0 || slot >= slots_used) return;
    if (when < clock_now) when = clock_now;
    slot_when[slot] = when;
    if (next_dirty) return;
    if (slot == next_slot) {
        next_dirty = true;  // moved: later slots may now come first
    } else if (next_slot < 0 || when < slot_when[next_slot] ||
               (when == slot_when[next_slot] && slot < next_slot)) {
        next_slot = slot;
    }
}

void event_cancel(int slot) {
    if (slot < 0 || slot >= slots_used) return;
    slot_when[slot] = NEVER;
    if (slot == next_slot) next_dirty = true;
}

bool event_pending(int slot) { return slot >= 0 && slot < slots_used && slot_when[slot] != NEVER; }

Tick next_event_time() { return earliest_time(); }

void detail::event_bind(int slot, EventFn fn, void *ctx) {
    slot_fn[slot] = {fn, ctx};
    slot_when[slot] = NEVER;
    next_dirty = true;
}

// ------------------------------------------------------------ waiting
void set_wait_hook(WaitHook hook, void *ctx) {
    wait_hook = hook;
    wait_hook_ctx = ctx;
}

void set_deadline(Tick when) { deadline = when; }

void set_pacing(double speed) {
    pacing_speed = speed > 0 ? speed : 0;
    pacing_virtual_anchor = clock_now;
    pacing_wall_anchor = wall_seconds();
}

static void alarm_event(void *) {}

void wait_until(Tick when) {
    if (when <= clock_now) return;
    // A wait_until() of an interrupted context keeps its alarm: it is put back
    // when this (nested) one returns.
    const Tick outer = slot_when[detail::SLOT_ALARM];
    event_at(detail::SLOT_ALARM, when);
    while (clock_now < when) board_wait();
    if (outer != NEVER && outer > clock_now) event_at(detail::SLOT_ALARM, outer);
}

// ------------------------------------------------------------ interrupt controller
void irq_raise(Irq irq) { irq_pending_bits |= 1ull << ch(irq); }
bool irq_pending(Irq irq) { return (irq_pending_bits >> ch(irq)) & 1u; }
bool irq_enabled(Irq irq) { return (irq_enabled_bits >> ch(irq)) & 1u; }
uint8_t irq_preempt(Irq irq) { return group_of(irq_raw_priority[ch(irq)]); }
uint8_t irq_sub(Irq irq) {
    return static_cast<uint8_t>(irq_raw_priority[ch(irq)] & ((1u << group_shift) - 1u));
}
unsigned irq_priority_grouping() { return grouping; }

void irq_set_handler(Irq irq, IrqHandler handler) {
    irq_handlers[ch(irq)] = handler ? handler : firmware_handler(ch(irq));
}

int irq_running() { return running_channel; }

void detail::irq_set_level(Irq irq, IrqLevel level) { irq_levels[ch(irq)] = level; }

unsigned system_reset_count() { return reset_count; }
void set_reset_handler(ResetHandler handler) { reset_handler = handler; }

unsigned watchdog_feed_count() { return watchdog_feeds; }
bool watchdog_started() { return watchdog_on; }

// ------------------------------------------------------------ power-up
void reset() {
    power_ups++;
    clock_now = 0;
    for (int i = 0; i < EVENT_SLOTS; i++) slot_when[i] = NEVER;
    next_slot = -1;
    next_dirty = false;
    detail::event_bind(detail::SLOT_ALARM, alarm_event, nullptr);

    deadline = NEVER;
    wait_hook = nullptr;
    wait_hook_ctx = nullptr;
    pacing_speed = 0;

    irq_pending_bits = 0;
    irq_enabled_bits = 0;
    for (auto &p : irq_raw_priority) p = 0;
    for (auto &l : irq_levels) l = nullptr;
    for (unsigned c = 0; c < BOARD_IRQ_CHANNELS; c++) irq_handlers[c] = firmware_handler(c);
    group_shift = 0;
    grouping = 0;
    running_group = THREAD_GROUP;
    running_channel = -1;
    basepri = 0;
    primask = false;

    reset_count = 0;
    reset_handler = nullptr;
    watchdog_feeds = 0;
    watchdog_on = false;

    detail::timers_reset();
    detail::pins_reset();
    detail::usart_reset();
    detail::periph_reset();
    detail::sdio_model_reset();
    detail::cards_reset();
    flash_model_reset();
}

namespace {
// Power-up state for a process that never calls sim::reset().
struct PowerUp {
    PowerUp() { reset(); }
} power_up;
}  // namespace

}  // namespace sim

using namespace sim;

// ------------------------------------------------------------ board.h: controller
void nvic_priority_grouping_2() {
    group_shift = 2;
    grouping = 2;
}

// The raw priority is what the firmware's grouping-2 encoding writes into the
// priority register: pre-emption in bits 3..2, sub-priority in bits 1..0.
void nvic_set_priority(Irq irq, uint8_t preempt, uint8_t sub) {
    irq_raw_priority[ch(irq)] = static_cast<uint8_t>(((preempt & 3u) << 2) | (sub & 3u));
}

void nvic_enable(Irq irq) { irq_enabled_bits |= 1ull << ch(irq); }
void nvic_disable(Irq irq) { irq_enabled_bits &= ~(1ull << ch(irq)); }
void irq_global_enable() { primask = false; }
void vector_table_relocate(uint32_t) {}

// BASEPRI with BASEPRI_MAX semantics: the mask only ever tightens here, so a
// nested critical section never opens an outer one early. The mask value is
// 0 (off) or MASK_ON | the raw priority from which channels wait.
uint32_t irq_mask_from(uint8_t preempt) {
    const uint32_t previous = basepri;
    const uint32_t raw = (preempt & 3u) << 2;
    if (basepri == 0 || raw < (basepri & 0xFFu)) basepri = MASK_ON | raw;
    return previous;
}

void irq_unmask(uint32_t previous) { basepri = previous; }

uint8_t irq_current_level() {
    return running_group == THREAD_GROUP ? IRQ_LEVEL_THREAD : running_group;
}

[[noreturn]] void system_reset() {
    reset_count++;
    if (reset_handler) reset_handler();
    throw SystemReset{};
}

void watchdog_start() { watchdog_on = true; }
void watchdog_feed() { watchdog_feeds++; }

// ------------------------------------------------------------ board.h: pulse clock
void pulse_clock_start() {}
uint32_t pulse_clock() { return static_cast<uint32_t>(clock_now); }

// The wait runs inside the step tick. A wait hook or a deadline that ended the run
// here would unwind a tick between its decisions and its step pulses (a step lost
// for good in a run that goes on afterwards): both are held off until the wait is
// over, and the next ordinary board_wait() sees them.
uint32_t pulse_wait(uint32_t since, uint32_t cycles) {
    const uint32_t elapsed = static_cast<uint32_t>(clock_now) - since;
    if (elapsed >= cycles) return pulse_clock();
    struct Hold {
        Tick deadline_kept = deadline;
        WaitHook hook_kept = wait_hook;
        Hold() {
            deadline = NEVER;
            wait_hook = nullptr;
        }
        ~Hold() {
            deadline = deadline_kept;
            wait_hook = hook_kept;
        }
    } hold;
    wait_until(clock_now + (cycles - elapsed));
    return pulse_clock();
}

// ------------------------------------------------------------ board.h: waiting
void board_wait() {
    if (wait_hook) wait_hook(wait_hook_ctx);
    if (clock_now >= deadline) throw Stop{};
    if (dispatch()) return;
    Tick next = earliest_time();
    if (next == NEVER) next = clock_now + US;  // nothing scheduled: waits still end
    if (next > deadline) {
        clock_now = deadline;
        throw Stop{};
    }
    if (next > clock_now) {
        clock_now = next;
        if (pacing_speed > 0) pace();
    }
    run_due_events();
    dispatch();
}
