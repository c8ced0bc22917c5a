// General and basic timers (TIM3, TIM4, TIM5, TIM6, TIM8) and the SysTick counter.
//
// A running timer owns one event slot holding its next update. At each update
// the update flag is set and, with the update interrupt enabled, the timer's
// channel is raised (TIM8 -> TIM8_UP, TIM5 -> TIM5, TIM6 -> TIM6; TIM3 and TIM4
// only drive PWM outputs here and raise nothing). The counter is not modelled
// tick by tick: an update comes (prescaler + 1) * (reload + 1) core ticks after
// the previous one (or after the start).
//
// A reload written while the timer runs: without reload preload (the tick
// timers) the next update comes one new period after the last update, as when the
// firmware writes the period inside the update interrupt right after the update;
// if that moment is not after now (the counter already passed the new reload; the
// chip would count on to 0xFFFF and wrap), the update is scheduled one new period
// from now. With reload preload (PWM timers) the new reload takes effect at the
// next update. A prescaler write always takes effect at the next update, as the
// chip buffers it.
//
// TIM8's step falls (step_falls_*): in every interval the counter reaches the
// compare value `delay` (delay x (prescaler + 1) core ticks after the update, if the
// reload is not below it), and then, while enabled, the DMA stores each port's word,
// as it is then, into its set/reset register: the pins change at that virtual time
// (the DMA's few cycles are not modelled).
#include "sim.h"
#include "sim_internal.h"

namespace sim {
namespace {

constexpr unsigned PWM_CHANNELS = 4;
constexpr uint16_t RESET_RELOAD = 0xFFFF;

struct TimerModel {
    uint16_t prescaler;
    uint16_t reload;
    uint16_t next_prescaler;  // buffered prescaler, loaded at the next update
    uint16_t next_reload;     // buffered reload (preload on), loaded at the next update
    bool preload;             // reload preload (ARPE)
    bool running;
    bool update_irq;
    bool update_flag;
    Tick last_update;  // time of the last update (or of the start)
    uint64_t updates;
    uint16_t compare[PWM_CHANNELS];
    uint8_t pwm_channels;  // bit n-1 set: channel n in PWM mode
    int slot;
    int channel;  // interrupt channel number, or -1
};

TimerModel timers[BOARD_TIMERS];

struct FallsModel {
    uint16_t masks[BOARD_PORTS];  // the ports served (not 0)
    const volatile uint32_t *words;
    uint16_t delay;
    bool configured;
    bool enabled;
    uint64_t stores;  // compares that lowered the pins
};
FallsModel falls;
uint16_t stopped_count[BOARD_TIMERS];  // the counter kept while a timer stands

constexpr unsigned idx(Timer t) { return static_cast<unsigned>(t); }

Tick period_ticks(uint16_t prescaler, uint16_t reload) {
    return static_cast<Tick>(prescaler + 1u) * static_cast<Tick>(reload + 1u);
}

TimerModel &step_timer() { return timers[static_cast<unsigned>(Timer::TIM8)]; }

// The compare of the interval that has just begun (TIM8 only).
void schedule_falls(const TimerModel &m) {
    if (&m != &step_timer() || !falls.configured) return;
    event_at(detail::SLOT_TIM8_FALLS,
             m.last_update + static_cast<Tick>(m.prescaler + 1u) * falls.delay);
}

void on_falls(void *) {
    const TimerModel &m = step_timer();
    if (!m.running || !falls.enabled || m.reload < falls.delay) return;
    falls.stores++;
    for (unsigned port = 0; port < BOARD_PORTS; port++)
        if (falls.masks[port] != 0) port_write(port, falls.words[port]);
}

void on_update(void *ctx) {
    TimerModel &m = *static_cast<TimerModel *>(ctx);
    m.prescaler = m.next_prescaler;
    if (m.preload) m.reload = m.next_reload;
    m.last_update = now();
    m.updates++;
    m.update_flag = true;
    if (m.update_irq && m.channel >= 0) irq_raise(static_cast<Irq>(m.channel));
    event_at(m.slot, m.last_update + period_ticks(m.prescaler, m.reload));
    schedule_falls(m);
}

// The next update after a reload or prescaler write while running.
void reschedule(TimerModel &m) {
    if (!m.running) return;
    Tick next = m.last_update + period_ticks(m.prescaler, m.reload);
    if (next <= now()) next = now() + period_ticks(m.prescaler, m.reload);
    event_at(m.slot, next);
}

void timer_power_up(Timer t, int slot, int channel) {
    TimerModel &m = timers[idx(t)];
    m = TimerModel{};
    m.reload = m.next_reload = RESET_RELOAD;
    m.slot = slot;
    m.channel = channel;
    detail::event_bind(slot, on_update, &m);
}

// ------------------------------------------------------------ SysTick
constexpr Tick SYSTICK_DIV = 8;  // HCLK / 8
bool systick_on;
bool systick_flag;
uint32_t systick_reload;

void on_systick(void *) {
    systick_flag = true;
    // After the first pass the counter runs reload+1 counts per wrap.
    event_at(detail::SLOT_SYSTICK, now() + (static_cast<Tick>(systick_reload) + 1) * SYSTICK_DIV);
}

}  // namespace

void detail::timers_reset() {
    timer_power_up(Timer::TIM3, SLOT_TIM3, -1);
    timer_power_up(Timer::TIM4, SLOT_TIM4, -1);
    timer_power_up(Timer::TIM5, SLOT_TIM5, static_cast<int>(Irq::TIM5));
    timer_power_up(Timer::TIM6, SLOT_TIM6, static_cast<int>(Irq::TIM6));
    timer_power_up(Timer::TIM8, SLOT_TIM8, static_cast<int>(Irq::TIM8_UP));
    falls = FallsModel{};
    for (uint16_t &c : stopped_count) c = 0;
    event_bind(SLOT_TIM8_FALLS, on_falls, nullptr);
    systick_on = false;
    systick_flag = false;
    systick_reload = 0;
    event_bind(SLOT_SYSTICK, on_systick, nullptr);
}

bool timer_running(Timer t) { return timers[idx(t)].running; }
uint16_t timer_prescaler(Timer t) { return timers[idx(t)].prescaler; }
Tick timer_update_ticks(Timer t) {
    const TimerModel &m = timers[idx(t)];
    return period_ticks(m.prescaler, m.reload);
}
uint64_t timer_update_count(Timer t) { return timers[idx(t)].updates; }
uint64_t step_fall_count() { return falls.stores; }

}  // namespace sim

using sim::TimerModel;
using sim::timers;

void timer_reset(Timer t) {
    TimerModel &m = timers[sim::idx(t)];
    sim::event_cancel(m.slot);
    sim::timer_power_up(t, m.slot, m.channel);
    sim::stopped_count[sim::idx(t)] = 0;
    if (t == Timer::TIM8) {
        sim::event_cancel(sim::detail::SLOT_TIM8_FALLS);
        sim::falls = sim::FallsModel{};
    }
}

void timer_time_base(Timer t, uint16_t prescaler, uint16_t reload) {
    TimerModel &m = timers[sim::idx(t)];
    m.next_prescaler = prescaler;
    m.next_reload = reload;
    if (!m.running) {
        // Stopped: the chip's init generates an update that loads both at once.
        m.prescaler = prescaler;
        m.reload = reload;
        return;
    }
    if (!m.preload) m.reload = reload;
    sim::reschedule(m);
}

void timer_set_period(Timer t, uint16_t reload) {
    TimerModel &m = timers[sim::idx(t)];
    m.next_reload = reload;
    if (m.preload && m.running) return;  // loaded at the next update
    m.reload = reload;
    sim::reschedule(m);
}

uint16_t timer_period(Timer t) { return timers[sim::idx(t)].next_reload; }

void timer_start(Timer t) {
    TimerModel &m = timers[sim::idx(t)];
    if (m.running) return;
    m.running = true;
    m.prescaler = m.next_prescaler;
    m.reload = m.next_reload;
    m.last_update = sim::now();
    sim::event_at(m.slot, m.last_update + sim::period_ticks(m.prescaler, m.reload));
    sim::schedule_falls(m);
}

void timer_stop(Timer t) {
    TimerModel &m = timers[sim::idx(t)];
    if (m.running) sim::stopped_count[sim::idx(t)] = timer_count(t);
    m.running = false;
    sim::event_cancel(m.slot);
    if (t == Timer::TIM8) sim::event_cancel(sim::detail::SLOT_TIM8_FALLS);
}

// Between updates the counter runs from 0 at the update to the reload; a stopped
// timer keeps the count it stopped at (the first interval after a start counts
// from 0 here).
uint16_t timer_count(Timer t) {
    const TimerModel &m = timers[sim::idx(t)];
    if (!m.running) return sim::stopped_count[sim::idx(t)];
    const sim::Tick counts = (sim::now() - m.last_update) / (m.prescaler + 1u);
    return static_cast<uint16_t>(counts > m.reload ? m.reload : counts);
}

void step_falls_init(const uint16_t masks[BOARD_PORTS], const volatile uint32_t *words,
                     uint16_t delay) {
    sim::falls = sim::FallsModel{};
    sim::falls.words = words;
    unsigned used = 0;
    for (unsigned port = 0; port < BOARD_PORTS; port++) {
        if (masks[port] == 0 || used == 4) continue;  // four compare channels
        sim::falls.masks[port] = masks[port];
        used++;
    }
    sim::falls.delay = delay;
    sim::falls.configured = true;
    const TimerModel &m = timers[sim::idx(Timer::TIM8)];
    if (m.running) sim::schedule_falls(m);
}

void step_falls_enable(bool enabled) { sim::falls.enabled = enabled; }

// The request is the update flag and the enable together, so enabling the
// interrupt while the flag is set raises the channel at once.
void timer_update_irq(Timer t, bool enabled) {
    TimerModel &m = timers[sim::idx(t)];
    m.update_irq = enabled;
    if (enabled && m.update_flag && m.channel >= 0) sim::irq_raise(static_cast<Irq>(m.channel));
}
bool timer_update_pending(Timer t) { return timers[sim::idx(t)].update_flag; }
void timer_clear_update(Timer t) { timers[sim::idx(t)].update_flag = false; }

void timer_pwm_channel(Timer t, uint8_t channel) {
    if (channel < 1 || channel > sim::PWM_CHANNELS) return;
    TimerModel &m = timers[sim::idx(t)];
    m.pwm_channels = static_cast<uint8_t>(m.pwm_channels | (1u << (channel - 1)));
    m.preload = true;
}

void timer_set_compare(Timer t, uint8_t channel, uint16_t value) {
    if (channel < 1 || channel > sim::PWM_CHANNELS) return;
    timers[sim::idx(t)].compare[channel - 1] = value;
}

uint16_t timer_compare(Timer t, uint8_t channel) {
    if (channel < 1 || channel > sim::PWM_CHANNELS) return 0;
    return timers[sim::idx(t)].compare[channel - 1];
}

// ------------------------------------------------------------ SysTick
void systick_start(uint32_t reload) {
    sim::systick_on = true;
    sim::systick_flag = false;
    sim::systick_reload = reload & 0xFFFFFFu;  // 24-bit reload register
    if (sim::systick_reload == 0) {
        sim::event_cancel(sim::detail::SLOT_SYSTICK);  // a zero reload never counts down
        return;
    }
    sim::event_at(sim::detail::SLOT_SYSTICK,
                  sim::now() + static_cast<sim::Tick>(sim::systick_reload) * sim::SYSTICK_DIV);
}

bool systick_count_flag() {
    const bool flag = sim::systick_flag;
    sim::systick_flag = false;
    return flag;
}

void systick_stop() {
    sim::systick_on = false;
    sim::systick_flag = false;
    sim::event_cancel(sim::detail::SLOT_SYSTICK);
}
