// Simulated rotary encoder and push switch: queued contact edges with bounce.
#include "encoder.h"

#include <algorithm>
#include <deque>

namespace encoder {
namespace {

// One change of a contact. `nominal`: the edge itself, not its chatter. The
// tally is what the knob has done once the edge is driven: +1 / -1 at the last
// edge of a detent, a press at the last edge of a release.
struct Edge {
    sim::Tick at;
    Pin pin;
    bool closed;
    bool nominal;
    int8_t detent;
    bool press_done;
};

struct Track {
    std::deque<Edge> edges;
    sim::Tick end = 0;  // when the last queued edge happens
    int slot = -1;
};

struct Knob {
    Options options;
    uint64_t rng = 1;
    Track turns, presses;
    bool held = false;           // a hold() waits for its release()
    bool switch_closed = false;  // nominal state of the switch
    int64_t detents = 0;
    uint64_t presses_done = 0;
    uint64_t edges_a = 0, edges_b = 0, edges_switch = 0;
};
Knob k;

// xorshift64*: deterministic for a given seed.
uint64_t next_random() {
    k.rng ^= k.rng >> 12;
    k.rng ^= k.rng << 25;
    k.rng ^= k.rng >> 27;
    return k.rng * 0x2545F4914F6CDD1Dull;
}

uint64_t random_below(uint64_t n) { return n ? next_random() % n : 0; }

void drive(const Edge &e) {
    if (e.closed)
        sim::pin_drive(e.pin, false);
    else
        sim::pin_release(e.pin);
    if (e.pin == PIN_A) k.edges_a++;
    if (e.pin == PIN_B) k.edges_b++;
    if (e.pin == PIN_SWITCH) k.edges_switch++;
    if (e.pin == PIN_SWITCH && e.nominal) k.switch_closed = e.closed;
    k.detents += e.detent;
    if (e.press_done) k.presses_done++;
}

void on_track_event(void *ctx) {
    Track &t = *static_cast<Track *>(ctx);
    const sim::Tick now = sim::now();
    while (!t.edges.empty() && t.edges.front().at <= now) {
        const Edge e = t.edges.front();
        t.edges.pop_front();
        drive(e);
    }
    if (!t.edges.empty()) sim::event_at(t.slot, t.edges.front().at);
}

void arm(Track &t) {
    if (!t.edges.empty()) sim::event_at(t.slot, t.edges.front().at);
}

// A contact changing to `closed` at `at`, with chatter within `window` after it.
// Returns the time of its last edge. The last edge carries the tally.
sim::Tick transition(Track &t, sim::Tick at, Pin pin, bool closed, unsigned max_glitches,
                     sim::Tick window, int8_t detent, bool press_done) {
    constexpr unsigned MAX_GLITCHES = 32;
    unsigned glitches = static_cast<unsigned>(random_below(max_glitches + 1ull));
    glitches = std::min(glitches, MAX_GLITCHES);
    if (window < 2ull * glitches + 1)
        glitches = static_cast<unsigned>((window > 0 ? window - 1 : 0) / 2);
    sim::Tick offsets[2 * MAX_GLITCHES];
    const unsigned toggles = 2 * glitches;
    // Distinct offsets 1..window-1, sorted: the contact opens and closes again
    // in turn, ending where the edge went.
    for (unsigned i = 0; i < toggles; i++) {
        for (;;) {
            const sim::Tick o = 1 + random_below(window - 1);
            if (std::find(offsets, offsets + i, o) == offsets + i) {
                offsets[i] = o;
                break;
            }
        }
    }
    std::sort(offsets, offsets + toggles);
    t.edges.push_back(
        {at, pin, closed, true, toggles ? int8_t(0) : detent, toggles ? false : press_done});
    for (unsigned i = 0; i < toggles; i++) {
        const bool last = i + 1 == toggles;
        const bool level = (i % 2 == 0) ? !closed : closed;
        t.edges.push_back(
            {at + offsets[i], pin, level, false, last ? detent : int8_t(0), last && press_done});
    }
    return toggles ? at + offsets[toggles - 1] : at;
}

sim::Tick track_start(const Track &t) { return std::max(sim::now(), t.end); }

// One detent from rest: four transitions, a quarter of the interval apart, each
// in the middle of its quarter.
void queue_detent(sim::Tick start, sim::Tick interval, bool forward) {
    struct Step {
        Pin pin;
        bool closed;
    };
    static constexpr Step FORWARD[4] = {
        {PIN_A, true}, {PIN_B, true}, {PIN_A, false}, {PIN_B, false}};
    static constexpr Step BACKWARD[4] = {
        {PIN_B, true}, {PIN_A, true}, {PIN_B, false}, {PIN_A, false}};
    const Step *steps = forward ? FORWARD : BACKWARD;
    const sim::Tick quarter = interval / 4;
    const TurnBounce &b = k.options.turn_bounce;
    const double share =
        std::min(std::max(b.share, 0.0), 0.125);  // chatter ends before the other line moves
    const sim::Tick window = static_cast<sim::Tick>(share * static_cast<double>(interval));
    for (unsigned i = 0; i < 4; i++) {
        const int8_t tally = i == 3 ? (forward ? 1 : -1) : 0;
        transition(k.turns, start + quarter / 2 + i * quarter, steps[i].pin, steps[i].closed,
                   b.max_glitches, window, tally, false);
    }
}

}  // namespace

void attach(const Options &options) {
    k = Knob{};
    k.options = options;
    k.rng = options.seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    if (k.rng == 0) k.rng = 1;
    k.turns.slot = sim::event_slot(on_track_event, &k.turns);
    k.presses.slot = sim::event_slot(on_track_event, &k.presses);
    sim::pin_release(PIN_A);
    sim::pin_release(PIN_B);
    sim::pin_release(PIN_SWITCH);
}

void set_bounce(const TurnBounce &turn, const SwitchBounce &press) {
    k.options.turn_bounce = turn;
    k.options.switch_bounce = press;
}

void turn(int detents) { turn(detents, k.options.detent_interval); }

void turn(int detents, sim::Tick interval) {
    if (detents == 0 || interval < 4) return;
    sim::Tick start = track_start(k.turns);
    const unsigned n =
        static_cast<unsigned>(detents < 0 ? -static_cast<int64_t>(detents) : detents);
    for (unsigned i = 0; i < n; i++, start += interval) queue_detent(start, interval, detents > 0);
    k.turns.end = start;
    arm(k.turns);
}

void press() { press(k.options.press_hold); }

void press(sim::Tick hold_for) {
    if (k.held) return;  // the switch is already down until release()
    const sim::Tick start = track_start(k.presses);
    const SwitchBounce &b = k.options.switch_bounce;
    const sim::Tick window = std::min(b.window, hold_for / 2);
    transition(k.presses, start, PIN_SWITCH, true, b.max_glitches, window, 0, false);
    const sim::Tick end = transition(k.presses, start + hold_for, PIN_SWITCH, false, b.max_glitches,
                                     b.window, 0, true);
    k.presses.end = end + 1;
    arm(k.presses);
}

void hold() {
    if (k.held) return;
    const sim::Tick start = track_start(k.presses);
    const SwitchBounce &b = k.options.switch_bounce;
    k.presses.end =
        transition(k.presses, start, PIN_SWITCH, true, b.max_glitches, b.window, 0, false) + 1;
    k.held = true;
    arm(k.presses);
}

void release() {
    if (!k.held) return;
    const sim::Tick start = track_start(k.presses);
    const SwitchBounce &b = k.options.switch_bounce;
    k.presses.end =
        transition(k.presses, start, PIN_SWITCH, false, b.max_glitches, b.window, 0, true) + 1;
    k.held = false;
    arm(k.presses);
}

bool idle() { return k.turns.edges.empty() && k.presses.edges.empty(); }
sim::Tick busy_until() { return std::max(k.turns.end, k.presses.end); }
int64_t detents_done() { return k.detents; }
uint64_t presses_done() { return k.presses_done; }

uint64_t edges(Pin pin) {
    if (pin == PIN_A) return k.edges_a;
    if (pin == PIN_B) return k.edges_b;
    if (pin == PIN_SWITCH) return k.edges_switch;
    return 0;
}

bool switch_closed() { return k.switch_closed; }

}  // namespace encoder
