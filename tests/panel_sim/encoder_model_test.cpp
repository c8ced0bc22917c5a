// The encoder model: the quadrature sequence of a detent each way, its timing,
// contact bounce as a mechanical part shows it, and the push switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encoder.h"

namespace {

constexpr encoder::TurnBounce NO_TURN_BOUNCE = {0, 0};
constexpr encoder::SwitchBounce NO_SWITCH_BOUNCE = {0, 0};

struct Change {
    sim::Tick at;
    Pin pin;
    bool level;
};

// Powers up with the pins as the firmware sets them (inputs with pull-up).
void power_up(uint64_t seed = 1, PinMode mode = PinMode::IN_PULLUP) {
    sim::reset();
    for (Pin p : {encoder::PIN_A, encoder::PIN_B, encoder::PIN_SWITCH}) pin_mode(p, mode);
    encoder::Options options;
    options.seed = seed;
    encoder::attach(options);
}

// Runs until the knob is idle, noting every level change of its three pins.
std::vector<Change> run_and_record() {
    std::vector<Change> changes;
    bool level[3] = {pin_read(encoder::PIN_A), pin_read(encoder::PIN_B),
                     pin_read(encoder::PIN_SWITCH)};
    const Pin pins[3] = {encoder::PIN_A, encoder::PIN_B, encoder::PIN_SWITCH};
    while (!encoder::idle()) {
        board_wait();
        for (unsigned i = 0; i < 3; i++) {
            if (pin_read(pins[i]) == level[i]) continue;
            level[i] = !level[i];
            changes.push_back({sim::now(), pins[i], level[i]});
        }
    }
    return changes;
}

// "AB" levels after each change of either channel.
std::string states(const std::vector<Change> &changes) {
    bool a = true, b = true;
    std::string out;
    for (const Change &c : changes) {
        if (c.pin == encoder::PIN_A) a = c.level;
        if (c.pin == encoder::PIN_B) b = c.level;
        if (c.pin == encoder::PIN_SWITCH) continue;
        out += a ? '1' : '0';
        out += b ? '1' : '0';
        out += ' ';
    }
    return out;
}

// Full-state decoding (quarter steps summed, a detent at +4/-4 at rest): bounce
// on one line only steps back and forth between two states and cancels out.
int decode_by_state_table(const std::vector<Change> &changes) {
    static constexpr int8_t DELTA[16] = {0, -1, 1, 0, 1, 0, 0, -1, -1, 0, 0, 1, 0, 1, -1, 0};
    unsigned prev = 3;
    int quarters = 0, detents = 0;
    bool a = true, b = true;
    for (const Change &c : changes) {
        if (c.pin == encoder::PIN_A) a = c.level;
        if (c.pin == encoder::PIN_B) b = c.level;
        const unsigned cur = (a ? 2u : 0u) | (b ? 1u : 0u);
        quarters += DELTA[prev << 2 | cur];
        prev = cur;
        if (cur == 3 && quarters >= 4) detents++, quarters = 0;
        if (cur == 3 && quarters <= -4) detents--, quarters = 0;
    }
    return detents;
}

// ------------------------------------------------------------ quadrature
struct TurnCase {
    const char *name;
    int detents;
    const char *states;  // after each channel change, no bounce
};

class Quadrature : public ::testing::TestWithParam<TurnCase> {};

TEST_P(Quadrature, EachDetentIsOneFullCycleEndingAtRest) {
    power_up();
    encoder::set_bounce(NO_TURN_BOUNCE, NO_SWITCH_BOUNCE);
    encoder::turn(GetParam().detents);
    const std::vector<Change> changes = run_and_record();
    EXPECT_EQ(states(changes), GetParam().states);
    EXPECT_EQ(encoder::detents_done(), GetParam().detents);
    EXPECT_EQ(decode_by_state_table(changes), GetParam().detents);
}

INSTANTIATE_TEST_SUITE_P(Cases, Quadrature,
                         ::testing::Values(TurnCase{"OneForward", 1, "01 00 10 11 "},
                                           TurnCase{"OneBackward", -1, "10 00 01 11 "},
                                           TurnCase{"TwoForward", 2, "01 00 10 11 01 00 10 11 "},
                                           TurnCase{"TwoBackward", -2, "10 00 01 11 10 00 01 11 "}),
                         [](const auto &info) { return std::string(info.param.name); });

// A rises while B is low going forward, while B is high going backward: the
// firmware's direction rule.
TEST(Quadrature, ChannelBAtTheRiseOfAGivesTheDirection) {
    for (int dir : {1, -1}) {
        power_up();
        encoder::set_bounce(NO_TURN_BOUNCE, NO_SWITCH_BOUNCE);
        encoder::turn(dir);
        bool b = true;
        int rises = 0;
        for (const Change &c : run_and_record()) {
            if (c.pin == encoder::PIN_B) b = c.level;
            if (c.pin == encoder::PIN_A && c.level) {
                rises++;
                EXPECT_EQ(b, dir < 0);
            }
        }
        EXPECT_EQ(rises, 1);
    }
}

TEST(Quadrature, DetentsFollowOneAnotherAtTheInterval) {
    power_up();
    encoder::set_bounce(NO_TURN_BOUNCE, NO_SWITCH_BOUNCE);
    encoder::turn(2);
    encoder::turn(1, 80 * sim::MS);  // queued after the first two
    std::vector<sim::Tick> rises;
    for (const Change &c : run_and_record())
        if (c.pin == encoder::PIN_A && c.level) rises.push_back(c.at);
    ASSERT_EQ(rises.size(), 3u);
    // The rise of A is the third quarter's edge: 2.5 quarters into the detent.
    EXPECT_EQ(rises[0], 25 * sim::MS);
    EXPECT_EQ(rises[1] - rises[0], 40 * sim::MS);
    EXPECT_EQ(rises[2], 80 * sim::MS + 50 * sim::MS);
    EXPECT_EQ(encoder::busy_until(), 160 * sim::MS);
}

// The contacts only pull low: a pin left floating does not read high at rest.
TEST(Quadrature, OpenContactsReadTheirPull) {
    power_up(1, PinMode::IN_FLOATING);
    EXPECT_FALSE(pin_read(encoder::PIN_A));
    EXPECT_FALSE(pin_read(encoder::PIN_SWITCH));
    power_up(1, PinMode::IN_PULLUP);
    EXPECT_TRUE(pin_read(encoder::PIN_A));
    EXPECT_TRUE(pin_read(encoder::PIN_B));
    EXPECT_TRUE(pin_read(encoder::PIN_SWITCH));
}

// ------------------------------------------------------------ bounce
// Per edge the changing line chatters within its window (a share of the
// detent's interval) and ends at its new level; the other line holds still, so
// the bounce-free states (chatter folded away) are the plain cycle and a
// state-table decoder counts exactly.
class Bounce : public ::testing::TestWithParam<sim::Tick> {};

TEST_P(Bounce, ChatterStaysOnTheChangingLineWithinItsWindow) {
    const sim::Tick interval = GetParam();
    const encoder::Options defaults;
    const sim::Tick window =
        static_cast<sim::Tick>(defaults.turn_bounce.share * static_cast<double>(interval));
    unsigned chattered = 0;
    sim::Tick longest = 0;
    for (uint64_t seed = 1; seed <= 20; seed++) {
        power_up(seed);
        encoder::turn(3, interval);
        encoder::turn(-2, interval);
        const std::vector<Change> changes = run_and_record();
        EXPECT_EQ(decode_by_state_table(changes), 1) << seed;
        EXPECT_EQ(encoder::detents_done(), 1);
        // Group the changes into bursts: a new burst starts on a change of the
        // other line, or a quarter of the interval after the last burst began.
        sim::Tick burst_start = 0;
        Pin burst_pin = PE0;
        unsigned in_burst = 0;
        std::string folded;
        bool a = true, b = true;
        for (const Change &c : changes) {
            if (c.pin != burst_pin || c.at - burst_start >= interval / 4) {
                if (in_burst > 0 && in_burst % 2 == 0)
                    ADD_FAILURE() << "a burst ended at its old level, seed " << seed;
                burst_pin = c.pin;
                burst_start = c.at;
                in_burst = 0;
                folded += c.pin == encoder::PIN_A ? "A" : "B";
            }
            in_burst++;
            EXPECT_LT(c.at - burst_start, window) << seed;
            longest = std::max(longest, c.at - burst_start);
            EXPECT_LE(in_burst, 1 + 2 * defaults.turn_bounce.max_glitches);
            chattered += in_burst > 1;
            (c.pin == encoder::PIN_A ? a : b) = c.level;
        }
        EXPECT_EQ(in_burst % 2, 1u) << seed;
        EXPECT_EQ(folded, "ABABABABABABBABABABA") << seed;
        EXPECT_TRUE(a && b);
    }
    EXPECT_GT(chattered, 20u);       // the chatter is there, not just allowed
    EXPECT_GT(longest, window / 2);  // and it uses its window
}

// A detent every 40 ms (the default), and a slow turn whose contacts bounce longer.
INSTANTIATE_TEST_SUITE_P(Intervals, Bounce, ::testing::Values(40 * sim::MS, 200 * sim::MS));

TEST(Bounce, TheSameSeedGivesTheSameEdgesAndAnotherSeedOthers) {
    auto edges_of = [](uint64_t seed) {
        power_up(seed);
        encoder::turn(5);
        encoder::press();
        std::vector<sim::Tick> times;
        for (const Change &c : run_and_record()) times.push_back(c.at);
        return times;
    };
    const std::vector<sim::Tick> first = edges_of(7);
    EXPECT_EQ(edges_of(7), first);
    EXPECT_NE(edges_of(8), first);
}

// ------------------------------------------------------------ the switch
TEST(Switch, APressIsClosedForItsHoldAndCountsAtTheRelease) {
    power_up();
    encoder::set_bounce(NO_TURN_BOUNCE, NO_SWITCH_BOUNCE);
    encoder::press(100 * sim::MS);
    encoder::press();  // queued after the first: 150 ms
    std::vector<Change> changes = run_and_record();
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].at, 0u);
    EXPECT_FALSE(changes[0].level);
    EXPECT_EQ(changes[1].at, 100 * sim::MS);
    EXPECT_TRUE(changes[1].level);
    EXPECT_EQ(changes[2].at, 100 * sim::MS + 1);
    EXPECT_EQ(changes[3].at - changes[2].at, 150 * sim::MS);
    EXPECT_EQ(encoder::presses_done(), 2u);
}

TEST(Switch, PressAndReleaseBounceThenSettle) {
    const encoder::Options defaults;
    unsigned bounced = 0;
    for (uint64_t seed = 1; seed <= 10; seed++) {
        power_up(seed);
        encoder::press();
        const std::vector<Change> changes = run_and_record();
        ASSERT_FALSE(changes.empty());
        const sim::Tick release_at = defaults.press_hold;
        for (const Change &c : changes) {
            const sim::Tick from_edge = c.at < release_at ? c.at : c.at - release_at;
            EXPECT_LT(from_edge, defaults.switch_bounce.window) << seed;
        }
        EXPECT_TRUE(changes.back().level);
        bounced += changes.size() > 2;
        EXPECT_EQ(encoder::presses_done(), 1u);
        EXPECT_FALSE(encoder::switch_closed());
    }
    EXPECT_GT(bounced, 5u);
}

TEST(Switch, HeldUntilReleasedAndPressesWhileHeldAreIgnored) {
    power_up();
    encoder::set_bounce(NO_TURN_BOUNCE, NO_SWITCH_BOUNCE);
    encoder::hold();
    encoder::press();
    sim::wait_until(3 * sim::SECOND);
    EXPECT_FALSE(pin_read(encoder::PIN_SWITCH));
    EXPECT_TRUE(encoder::switch_closed());
    EXPECT_EQ(encoder::presses_done(), 0u);
    encoder::release();
    run_and_record();
    EXPECT_TRUE(pin_read(encoder::PIN_SWITCH));
    EXPECT_EQ(encoder::presses_done(), 1u);
}

TEST(Switch, APressDuringATurnRunsAlongsideIt) {
    power_up();
    encoder::set_bounce(NO_TURN_BOUNCE, NO_SWITCH_BOUNCE);
    encoder::turn(4);
    encoder::press();
    sim::wait_until(152 * sim::MS);  // the press ends at 150 ms, the fourth detent at 155 ms
    EXPECT_EQ(encoder::presses_done(), 1u);
    EXPECT_EQ(encoder::detents_done(), 3);
}

// Edges of the channels reach the pin-change lines as the firmware routes them.
TEST(Switch, EdgesRaiseTheRoutedPinChangeLines) {
    power_up();
    encoder::set_bounce(NO_TURN_BOUNCE, NO_SWITCH_BOUNCE);
    exti_config(encoder::PIN_A, Edge::RISING, true);
    exti_config(encoder::PIN_SWITCH, Edge::FALLING, true);
    encoder::press();
    sim::wait_until(sim::MS);
    EXPECT_TRUE(exti_pending(13));
    EXPECT_FALSE(exti_pending(9));
    encoder::turn(1);
    sim::wait_until(200 * sim::MS);
    EXPECT_TRUE(exti_pending(9));
}

}  // namespace
