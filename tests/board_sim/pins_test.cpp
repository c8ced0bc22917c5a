// Pins, pin-change lines and the small peripherals (ADC scan, SPI2, SD slot).
#include <gtest/gtest.h>

#include <string>

#include "trace.h"

namespace {

std::string &changes() {
    static std::string text;
    return text;
}

void on_change(Pin pin, bool level, void *) {
    changes() += std::to_string(static_cast<int>(pin)) + (level ? "H " : "L ");
}

TEST(Pins, HookSeesOutputLevelChangesOnly) {
    sim::pin_hook(PC6, on_change, nullptr);
    pin_set(PC6);  // not yet an output: remembered, not seen
    pin_mode(PC6, PinMode::OUT_PP_50MHZ);
    pin_set(PC6);
    pin_reset(PC6);
    pin_reset(PC6);
    pin_write(PC6, true);
    pin_write(PC6, true);
    EXPECT_EQ(changes(), "38H 38L 38H ");
    EXPECT_TRUE(pin_read(PC6));
    EXPECT_TRUE(sim::pin_configured(PC6));
    EXPECT_FALSE(sim::pin_configured(PC7));
}

struct ReadCase {
    const char *name;
    PinMode mode;
    int drive;  // -1: the world drives nothing
    bool level;
};

class PinRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PinRead, InputsReadTheWorldOrTheirPull) {
    const ReadCase &c = GetParam();
    pin_mode(PE5, c.mode);
    if (c.drive >= 0) sim::pin_drive(PE5, c.drive != 0);
    EXPECT_EQ(pin_read(PE5), c.level);
    EXPECT_EQ(sim::pin_level(PE5), c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinRead,
    ::testing::Values(ReadCase{"PullUpUndriven", PinMode::IN_PULLUP, -1, true},
                      ReadCase{"PullUpDrivenLow", PinMode::IN_PULLUP, 0, false},
                      ReadCase{"PullDownUndriven", PinMode::IN_PULLDOWN, -1, false},
                      ReadCase{"PullDownDrivenHigh", PinMode::IN_PULLDOWN, 1, true},
                      ReadCase{"FloatingDrivenHigh", PinMode::IN_FLOATING, 1, true},
                      ReadCase{"AnalogReadsLow", PinMode::ANALOG, 1, false},
                      // An output reads its own level, whatever the world drives.
                      ReadCase{"OutputIgnoresDrive", PinMode::OUT_PP_2MHZ, 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ pin-change lines
struct EdgeCase {
    const char *name;
    Pin routed;  // pin whose port the line is routed to
    Edge edge;
    bool enabled;
    Pin driven;  // pin the world toggles low -> high -> low
    bool pends;
    Irq vector;
};

class ExtiEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ExtiEdge, OnlyRoutedEnabledEdgesPend) {
    const EdgeCase &c = GetParam();
    pin_mode(c.driven, PinMode::IN_PULLDOWN);
    exti_config(c.routed, c.edge, c.enabled);
    const uint8_t line = static_cast<uint8_t>(pin_number(c.routed));
    sim::pin_drive(c.driven, true);
    const bool after_rise = exti_pending(line);
    exti_clear(line);
    sim::pin_drive(c.driven, false);
    const bool after_fall = exti_pending(line);
    const bool wanted_rise = c.pends && c.edge == Edge::RISING;
    const bool wanted_fall = c.pends && c.edge == Edge::FALLING;
    EXPECT_EQ(after_rise, wanted_rise);
    EXPECT_EQ(after_fall, wanted_fall);
    EXPECT_EQ(sim::irq_pending(c.vector), c.pends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtiEdge,
    ::testing::Values(EdgeCase{"RisingLine5", PE5, Edge::RISING, true, PE5, true, Irq::EXTI9_5},
                      EdgeCase{"FallingLine9", PD9, Edge::FALLING, true, PD9, true, Irq::EXTI9_5},
                      EdgeCase{"FallingLine13", PC13, Edge::FALLING, true, PC13, true,
                               Irq::EXTI15_10},
                      EdgeCase{"Line10", PB10, Edge::RISING, true, PB10, true, Irq::EXTI15_10},
                      EdgeCase{"MaskedLine", PE5, Edge::RISING, false, PE5, false, Irq::EXTI9_5},
                      // Line 5 routed to port E: an edge on PA5 does not reach it.
                      EdgeCase{"OtherPort", PE5, Edge::RISING, true, PA5, false, Irq::EXTI9_5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Exti, EdgeRunsTheHandlerWhichClearsTheLine) {
    static int runs;
    trace::channel(Irq::EXTI9_5, 1, 0, [] {
        runs++;
        exti_clear(6);
    });
    pin_mode(PE6, PinMode::IN_PULLUP);
    exti_config(PE6, Edge::FALLING, true);
    sim::pin_drive(PE6, true);  // no change from the pull-up: no edge
    board_wait();
    EXPECT_EQ(runs, 0);
    sim::pin_drive(PE6, false);
    board_wait();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(exti_pending(6));
}

// An open contact: the world lets go and the pull decides; the edge back to the
// pull's level pends its line like any other.
TEST(Exti, ReleasedPinReadsItsPullAgainAndItsEdgePends) {
    pin_mode(PE13, PinMode::IN_PULLUP);
    exti_config(PE13, Edge::RISING, true);
    sim::pin_drive(PE13, false);
    EXPECT_FALSE(pin_read(PE13));
    sim::pin_release(PE13);
    EXPECT_TRUE(pin_read(PE13));
    EXPECT_TRUE(exti_pending(13));
    pin_mode(PE13, PinMode::IN_FLOATING);
    EXPECT_FALSE(pin_read(PE13));
}

// The time of each pin's last change of level, whoever made it: the firmware's
// writes, a change of mode, the world's drive. Writes that keep the level do not count.
TEST(Pins, ChangeTimesFollowTheLevelAsItIsRead) {
    EXPECT_EQ(sim::pin_changed_at(PD8), 0u);
    sim::wait_until(10);
    pin_set(PD8);  // an input still: its level does not change
    EXPECT_EQ(sim::pin_changed_at(PD8), 0u);
    pin_mode(PD8, PinMode::OUT_PP_50MHZ);  // becomes an output, high
    EXPECT_EQ(sim::pin_changed_at(PD8), 10u);
    sim::wait_until(20);
    pin_set(PD8);
    EXPECT_EQ(sim::pin_changed_at(PD8), 10u);
    pin_reset(PD8);
    EXPECT_EQ(sim::pin_changed_at(PD8), 20u);
    pin_mode(PE9, PinMode::IN_PULLUP);
    sim::wait_until(30);
    EXPECT_EQ(sim::pin_changed_at(PE9), 20u);  // floating (low) before: the pull-up raised it
    sim::pin_drive(PE9, false);
    EXPECT_EQ(sim::pin_changed_at(PE9), 30u);
}

// ------------------------------------------------------------ ADC, SPI2, SD slot
TEST(Adc, ScanWritesTheSourceEvery140Us) {
    static unsigned samples;
    sim::adc_set_source(
        [](uint8_t channel, void *) -> uint16_t {
            samples++;
            return static_cast<uint16_t>(channel * 100 + samples);
        },
        nullptr);
    volatile uint16_t dest[3] = {7, 7, 7};
    const uint8_t channels[3] = {10, 11, 13};
    adc_scan_start(dest, channels, 3);
    sim::wait_until(140 * sim::US - 1);
    EXPECT_EQ(dest[0], 7);
    sim::wait_until(140 * sim::US);
    EXPECT_EQ(dest[0], 1001);
    EXPECT_EQ(dest[1], 1102);
    EXPECT_EQ(dest[2], 1303);
    sim::wait_until(280 * sim::US);
    EXPECT_EQ(dest[2], 1306);
}

// A byte takes its eight clocks at 36 MHz over the divider, rounded up to a power
// of two as the chip's baud-rate field does.
TEST(Spi, DeviceAnswersEachByteAfterItsClocksAndNoDeviceReadsFF) {
    struct Case {
        uint16_t prescaler;
        sim::Tick byte_ticks;
    };
    for (Case c : {Case{2, 32}, Case{4, 64}, Case{5, 128}, Case{256, 4096}}) {
        SCOPED_TRACE(testing::Message() << "divider " << c.prescaler);
        sim::reset();
        spi2_init(c.prescaler);
        const sim::Tick start = sim::now();
        spi2_write(0x40);
        EXPECT_FALSE(spi2_rx_ready());
        while (!spi2_rx_ready()) board_wait();
        EXPECT_EQ(sim::now() - start, c.byte_ticks);
        EXPECT_EQ(spi2_read(), 0xFF);
        EXPECT_FALSE(spi2_rx_ready());
    }
    sim::spi2_set_device([](uint8_t mosi, void *) -> uint8_t { return mosi ^ 0x5A; }, nullptr);
    EXPECT_TRUE(spi2_tx_empty());
    spi2_write(0x0F);
    sim::wait_until(sim::now() + 4096);
    EXPECT_EQ(spi2_read(), 0x55);
}

}  // namespace
