// The encoder on its pins, in the booted firmware: which edges become detents and
// presses, when a press is reported, the acknowledging beep, and that neither the
// pin-change interrupts nor the system tick wait while edges are confirmed.
#include "encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "harness.h"
#include "main.h"
#include "menu.h"
#include "rotary_encoder.h"
#include "stm32f10x_it.h"
#include "support/pin_script.h"
#include "thermal.h"

namespace {

using pin_script::Step;
constexpr sim::Tick US = sim::US, MS = sim::MS;

// Longest time (virtual) each handler took: it grows only while a handler waits.
struct HandlerTimes {
    sim::Tick system_tick = 0, pin_change = 0;
};
HandlerTimes times;

template <void (*HANDLER)(), sim::Tick HandlerTimes::*LONGEST>
void timed() {
    const sim::Tick start = sim::now();
    HANDLER();
    const sim::Tick took = sim::now() - start;
    if (took > times.*LONGEST) times.*LONGEST = took;
}

class Encoder : public testing::Test {
protected:
    void SetUp() override {
        harness::boot();
        harness::run_for(100 * MS);
        times = HandlerTimes{};
        sim::irq_set_handler(Irq::TIM5, timed<TIM5_IRQHandler, &HandlerTimes::system_tick>);
        sim::irq_set_handler(Irq::EXTI9_5, timed<EXTI9_5_IRQHandler, &HandlerTimes::pin_change>);
        sim::irq_set_handler(Irq::EXTI15_10,
                             timed<EXTI15_10_IRQHandler, &HandlerTimes::pin_change>);
        t0 = sim::now() + MS;
    }
    // Plays the steps (times relative to t0) and runs until 50 ms after the last.
    void play(std::vector<Step> steps) {
        for (Step &s : steps) s.at += t0;
        pin_script::play(steps);
        harness::run_until([] { return false; }, pin_script::end_time() + 50 * MS - sim::now());
    }
    sim::Tick t0 = 0;
};

// ------------------------------------------------------------ detents
struct DetentCase {
    const char *name;
    std::vector<Step> steps;  // relative to t0; A and B rest high
    int32_t counted;          // pointer_index afterwards
};

// Detents as the quadrature runs them, a quarter cycle (2 ms) per step:
// forward 11 -> 01 -> 00 -> 10 -> 11 (A rises while B is low), backward
// 11 -> 10 -> 00 -> 01 -> 11 (A rises while B is high); AB at rest 11.
constexpr sim::Tick QUARTER = 2 * MS;
std::vector<Step> forward_detent(sim::Tick at) {
    return {{at, ENCODER_A, false},
            {at + QUARTER, ENCODER_B, false},
            {at + 2 * QUARTER, ENCODER_A, true},
            {at + 3 * QUARTER, ENCODER_B, true}};
}
std::vector<Step> backward_detent(sim::Tick at) {
    return {{at, ENCODER_B, false},
            {at + QUARTER, ENCODER_A, false},
            {at + 2 * QUARTER, ENCODER_B, true},
            {at + 3 * QUARTER, ENCODER_A, true}};
}
std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// The first half of a forward click (A low, then B low): A's rise follows.
std::vector<Step> half_forward(std::vector<Step> rest) {
    return concat(
        {{{MS, ENCODER_A, false}, {2 * MS, ENCODER_B, false}}, rest, {{12 * MS, ENCODER_B, true}}});
}

void PrintTo(const DetentCase &c, std::ostream *os) { *os << c.name; }

class EncoderDetents : public Encoder, public testing::WithParamInterface<DetentCase> {};

TEST_P(EncoderDetents, CountsTheAcceptedEdges) {
    const int32_t before = decoder.pointer_index;
    play(GetParam().steps);
    EXPECT_EQ(decoder.pointer_index - before, GetParam().counted);
}

const sim::Tick A_ROSE = 3 * MS;  // in the half_forward cases
const DetentCase DETENT_CASES[] = {
    {"Forward", forward_detent(0), 1},
    {"Backward", backward_detent(0), -1},
    {"ThreeForwardTwoBack",
     concat({forward_detent(0), forward_detent(40 * MS), forward_detent(80 * MS),
             backward_detent(120 * MS), backward_detent(160 * MS)}),
     1},
    {"ARiseHeldThroughBothLooks", half_forward({{A_ROSE, ENCODER_A, true}}), 1},
    // A glitch of 50 us, low again at the first look, counts nothing; the rise
    // that stays, later, is the detent.
    {"AGlitchBeforeTheRiseIsNoExtraDetent",
     half_forward({{A_ROSE, ENCODER_A, true},
                   {A_ROSE + 50 * US, ENCODER_A, false},
                   {A_ROSE + 2 * MS, ENCODER_A, true}}),
     1},
    // High at the first look (100 us), low at the second (300 us), and no rise after.
    {"AFallBeforeTheSecondLookIsNoDetent",
     half_forward({{A_ROSE, ENCODER_A, true}, {A_ROSE + 250 * US, ENCODER_A, false}}), 0},
    {"BounceWithinTheFirstLookIsOneDetent",
     half_forward({{A_ROSE, ENCODER_A, true},
                   {A_ROSE + 10 * US, ENCODER_A, false},
                   {A_ROSE + 20 * US, ENCODER_A, true},
                   {A_ROSE + 35 * US, ENCODER_A, false},
                   {A_ROSE + 60 * US, ENCODER_A, true}}),
     1},
    // Bounce that outlasts the looks: the rise is confirmed, then A chatters for
    // another millisecond. One click, not three.
    {"BounceLongerThanTheLooksIsOneDetent",
     half_forward({{A_ROSE, ENCODER_A, true},
                   {A_ROSE + 500 * US, ENCODER_A, false},
                   {A_ROSE + 600 * US, ENCODER_A, true},
                   {A_ROSE + 1000 * US, ENCODER_A, false},
                   {A_ROSE + 1100 * US, ENCODER_A, true}}),
     1},
    // A's fall chatters while B is high: its rises are no backward click.
    {"BounceOfAFallIsNoDetent",
     concat({forward_detent(0),
             {{20 * MS, ENCODER_A, false},
              {20 * MS + 100 * US, ENCODER_A, true},
              {20 * MS + 600 * US, ENCODER_A, false},
              {20 * MS + 650 * US, ENCODER_A, true},
              {21 * MS + 200 * US, ENCODER_A, false},
              {23 * MS, ENCODER_B, false},
              {25 * MS, ENCODER_A, true},
              {27 * MS, ENCODER_B, true}}}),
     2},
    // B read at the second look gives the direction.
    {"BChangingAfterTheSecondLookDoesNotCount",
     {{MS, ENCODER_A, false},
      {2 * MS, ENCODER_B, false},
      {A_ROSE, ENCODER_A, true},
      {A_ROSE + 500 * US, ENCODER_B, true}},
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, EncoderDetents, testing::ValuesIn(DETENT_CASES),
                         [](const testing::TestParamInfo<DetentCase> &i) { return i.param.name; });

// ------------------------------------------------------------ presses
TEST_F(Encoder, APressOpensMainWhenTheSwitchIsReleased) {
    const uint64_t beeps = thermal::beep_count();
    std::vector<Step> steps = {{0, ENCODER_SWITCH, false}, {300 * MS, ENCODER_SWITCH, true}};
    for (Step &s : steps) s.at += t0;
    pin_script::play(steps);
    harness::run_until([] { return false; }, t0 + 299 * MS - sim::now());
    EXPECT_EQ(page_stack_index, 0) << "held: not reported yet";
    EXPECT_EQ(thermal::beep_count(), beeps + 1) << "acknowledged while held";
    harness::run_for(5 * MS);
    EXPECT_EQ(page_stack_index, 1);
    EXPECT_STREQ(page_title(), "Main");
    EXPECT_EQ(decoder.key_press, 0) << "handled";
    // The beep lasts about 200 ms and did not hold anything up.
    harness::run_for(200 * MS);
    EXPECT_NEAR(double(thermal::beeper_on_ticks()), 200.0 * MS, 1.0 * MS);
}

struct PressCase {
    const char *name;
    std::vector<Step> steps;
    uint8_t pages_open;  // page_stack_index afterwards: 1 per accepted press from the status screen
};

const PressCase PRESS_CASES[] = {
    {"ShortLowIsNoPress", {{0, ENCODER_SWITCH, false}, {500 * US, ENCODER_SWITCH, true}}, 0},
    // Low at 1 ms, high again at 21 ms.
    {"ReleasedBeforeTwentyOneMsIsNoPress",
     {{0, ENCODER_SWITCH, false}, {15 * MS, ENCODER_SWITCH, true}},
     0},
    {"LowAtBothLooksIsAPress", {{0, ENCODER_SWITCH, false}, {25 * MS, ENCODER_SWITCH, true}}, 1},
    // Bounce on press and on release: one press.
    {"BounceGivesOnePress",
     {{0, ENCODER_SWITCH, false},
      {200 * US, ENCODER_SWITCH, true},
      {400 * US, ENCODER_SWITCH, false},
      {900 * US, ENCODER_SWITCH, true},
      {950 * US, ENCODER_SWITCH, false},
      {80 * MS, ENCODER_SWITCH, true},
      {80 * MS + 300 * US, ENCODER_SWITCH, false},
      {80 * MS + 700 * US, ENCODER_SWITCH, true}},
     1},
    // Held for two seconds: still one press.
    {"HoldingIsOnePress", {{0, ENCODER_SWITCH, false}, {2000 * MS, ENCODER_SWITCH, true}}, 1},
    // Two presses: Main opens, then its back entry (selected) returns to the status screen.
    {"TwoPressesGoThereAndBack",
     {{0, ENCODER_SWITCH, false},
      {60 * MS, ENCODER_SWITCH, true},
      {200 * MS, ENCODER_SWITCH, false},
      {260 * MS, ENCODER_SWITCH, true}},
     0},
};

void PrintTo(const PressCase &c, std::ostream *os) { *os << c.name; }

class EncoderPresses : public Encoder, public testing::WithParamInterface<PressCase> {};

TEST_P(EncoderPresses, OpenPagesForAcceptedPresses) {
    play(GetParam().steps);
    EXPECT_EQ(page_stack_index, GetParam().pages_open);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncoderPresses, testing::ValuesIn(PRESS_CASES),
                         [](const testing::TestParamInfo<PressCase> &i) { return i.param.name; });

// The simulated knob's contacts chatter at every edge (up to a millisecond): each
// click counts once, in its direction.
TEST_F(Encoder, TheSimulatedKnobsClicksCountOnceEach) {
    const int32_t before = decoder.pointer_index;
    encoder::turn(20);
    encoder::turn(-7);
    encoder::turn(3, 15 * MS);  // brisk
    harness::run_until([] { return encoder::idle(); }, 10 * sim::SECOND);
    harness::run_for(20 * MS);
    EXPECT_EQ(encoder::detents_done(), 16);
    EXPECT_GT(encoder::edges(ENCODER_A), 2u * 30u) << "the contacts did bounce";
    EXPECT_EQ(decoder.pointer_index - before, 16);
}

// An edge whose interrupt waits (here: never comes) is found by the system tick's
// samples all the same.
TEST_F(Encoder, EdgesCountWhenTheirInterruptIsHeldOff) {
    nvic_disable(Irq::EXTI9_5);
    nvic_disable(Irq::EXTI15_10);
    play(concat({forward_detent(0),
                 forward_detent(20 * MS),
                 backward_detent(40 * MS),
                 {{80 * MS, ENCODER_SWITCH, false}, {150 * MS, ENCODER_SWITCH, true}}}));
    EXPECT_EQ(decoder.pointer_index, 0) << "on Main after the press, the selection starts at 0";
    EXPECT_EQ(page_stack_index, 1);
    EXPECT_EQ(percentage, 101);  // +1 +1 -1 on the status screen before the press
}

// Neither the pin-change interrupts nor the system tick wait for bounce to settle
// or for the switch to be released: over turns, presses and a held switch the
// longest system tick is the display writer's byte (about 3 us of enable pulses).
TEST_F(Encoder, NoHandlerWaitsForTheEncoder) {
    play(concat({forward_detent(0),
                 backward_detent(40 * MS),
                 {{80 * MS, ENCODER_SWITCH, false}, {600 * MS, ENCODER_SWITCH, true}},
                 forward_detent(700 * MS),
                 forward_detent(740 * MS)}));
    EXPECT_EQ(times.pin_change, 0u);
    EXPECT_LE(times.system_tick, 5 * US);
}

// ------------------------------------------------------------ the record
TEST(EncoderRecord, APressWhileOneIsUnhandledIsDropped) {
    decoder.pointer_index = 3;
    decoder_press();
    decoder.pointer_index = 5;
    decoder_press();
    EXPECT_EQ(decoder.key_press, 1);
    EXPECT_EQ(Page_sbuf.select_index, 3);
    EXPECT_EQ(Page_refresh_flag, 1);
}

TEST(EncoderRecord, DetentsUpdateDirectionCountAndFlags) {
    decoder_inc();
    EXPECT_EQ(decoder.decoder_dir, DECODER_FORWARD);
    EXPECT_EQ(decoder.pointer_index, 1);
    decoder_dec();
    decoder_dec();
    EXPECT_EQ(decoder.decoder_dir, DECODER_BACKWARD);
    EXPECT_EQ(decoder.pointer_index, -1);
    EXPECT_EQ(decoder.decoder_turn_flag, 1);
    EXPECT_EQ(Page_refresh_flag, 1);
}

TEST(EncoderRecord, FeedRateTurnsWithinItsLimits) {
    struct Case {
        int32_t from;
        void (*turn)();
        int32_t to;
    } cases[] = {{100, decoder_inc, 101}, {100, decoder_dec, 99}, {300, decoder_inc, 300},
                 {299, decoder_inc, 300}, {15, decoder_dec, 15},  {16, decoder_dec, 15},
                 {10, decoder_dec, 15}};  // below the range (M220 takes 10): raised to 15
    for (const Case &c : cases) {
        percentage = c.from;
        c.turn();
        feedrate_turn();
        EXPECT_EQ(percentage, c.to) << c.from;
        EXPECT_EQ(decoder.decoder_turn_flag, 0);
        EXPECT_EQ(decoder.decoder_dir, DECODER_NONE);
    }
    percentage = 100;
    feedrate_turn();  // no detent pending
    EXPECT_EQ(percentage, 100);
}

}  // namespace
