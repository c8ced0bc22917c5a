// Simulated rotary encoder with push switch: a mechanical 20-detent, 20-pulse
// part on PE9 (channel A), PE8 (channel B) and PE13 (switch), each contact
// between its pin and ground, read through the chip's pull-ups: a closed contact
// drives the pin low, an open one leaves it to its pull (so a pin the firmware
// left without pull-up does not read high).
//
// At rest both channels are open (A = B = 1). One detent is a full quadrature
// cycle, four transitions spread evenly over the detent's interval:
//   forward   11 -> 01 -> 00 -> 10 -> 11  (A rises while B is low)
//   backward  11 -> 10 -> 00 -> 01 -> 11  (A rises while B is high)
// Forward is the sense the firmware counts up (decoder_inc).
//
// Contact bounce: at each nominal transition the changing line chatters, as a
// mechanical contact does at its switching edge: a random number of extra
// toggle pairs (0..max_glitches) at random times within a window after the
// edge, ending at the new level; the other line stays still. A channel's
// chatter is a matter of angle, so its window is a share of the detent's
// interval (the slower the turn, the longer it bounces); the switch bounces for
// a time of its own when pressed and when released. Randomness comes from the
// seed, so runs repeat.
//
// Driving it (tests, the terminal keys, --keys scripts):
//   encoder::turn(n)        n detents (negative: backwards), queued after the
//                           turns before it, one every detent_interval
//   encoder::press()        switch closed for press_hold, queued after earlier presses
//   encoder::hold(), release()  switch closed until released
// Turns and presses run independently (a press while turning is possible).
#pragma once

#include <stdint.h>

#include "sim.h"

namespace encoder {

constexpr Pin PIN_A = PE9;
constexpr Pin PIN_B = PE8;
constexpr Pin PIN_SWITCH = PE13;

struct TurnBounce {
    double share;           // chatter lasts at most this share of the detent's interval
    unsigned max_glitches;  // extra toggle pairs per edge, 0..max (uniform)
};
struct SwitchBounce {
    sim::Tick window;  // chatter lasts at most this long after the edge
    unsigned max_glitches;
};

struct Options {
    uint64_t seed = 1;
    sim::Tick detent_interval = 40 * sim::MS;
    sim::Tick press_hold = 150 * sim::MS;
    // A good part: 2 ms of bounce at 15 rpm of a 20-detent knob (200 ms a
    // detent), 0.4 ms at a detent every 40 ms. Cheap parts bounce 2.5 times longer.
    TurnBounce turn_bounce = {0.01, 3};
    // A tactile switch settles within a few milliseconds.
    SwitchBounce switch_bounce = {4 * sim::MS, 4};
};

// After sim::reset() and before the firmware starts (world_power_on() calls it):
// contacts open, nothing queued.
void attach(const Options &options = Options());
void set_bounce(const TurnBounce &turn, const SwitchBounce &press);

// Queue work for the knob. Times are from when the previous turn (press) ends,
// or now if nothing is queued.
void turn(int detents);
void turn(int detents, sim::Tick interval);
void press();
void press(sim::Tick hold);
void hold();     // after the queued presses: switch closed and kept closed
void release();  // opens a held switch (now, or when the hold begins)

// Whether anything queued is still to happen, and when the last of it ends.
bool idle();
sim::Tick busy_until();

// What the knob has done so far.
int64_t detents_done();   // net: forward minus backward, counted at the detent's end
uint64_t presses_done();  // counted at the release
uint64_t edges(Pin pin);  // level changes driven on the pin, bounce included
bool switch_closed();     // the nominal switch state (bounce aside)

}  // namespace encoder
