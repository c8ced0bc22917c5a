// The LCD controller model: what each instruction does to the display, the
// 8-bit start that garbles a screen unless the driver resets it by instruction,
// CGRAM, and the violations a careless driver commits.
#include <gtest/gtest.h>

#include "lcd_bus.h"
#include "lcd_text.h"

namespace {

using bus::rows;

void power_up(const lcd::Options &options = lcd::Options()) {
    sim::reset();
    lcd::attach(options);
}

// ------------------------------------------------------------ decode
struct DecodeCase {
    const char *name;
    void (*write)();  // after init: instructions and data
    const char *screen;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, InstructionsLeaveTheScreenAControllerWould) {
    power_up();
    bus::init();
    GetParam().write();
    EXPECT_EQ(bus::screen(), GetParam().screen);
    EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
}

const std::string TWENTY = "abcdefghijklmnopqrst";

INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        DecodeCase{"RowStartAddresses",
                   [] {
                       const char *letter = "ABCD";
                       for (uint8_t a : lcd::ROW_ADDRESS) {
                           bus::command(0x80 | a);
                           bus::data(static_cast<uint8_t>(*letter++));
                       }
                       bus::command(0x80 + 19);
                       bus::data('z');
                   },
                   "A                  z\nB                   \nC                   \nD            "
                   "       "},
        // Text running off a row goes on where the address map does, not to the next row.
        DecodeCase{"RowZeroRunsOntoRowTwo",
                   [] {
                       bus::command(0x80);
                       bus::text(TWENTY + "UV");
                   },
                   "abcdefghijklmnopqrst\n                    \nUV                  \n             "
                   "       "},
        DecodeCase{"RowTwoRunsOntoRowOne",
                   [] {
                       bus::command(0x94);
                       bus::text(TWENTY + "U");
                   },
                   "                    \nU                   \nabcdefghijklmnopqrst\n             "
                   "       "},
        DecodeCase{"RowOneRunsOntoRowThree",
                   [] {
                       bus::command(0xC0);
                       bus::text(TWENTY + "U");
                   },
                   "                    \nabcdefghijklmnopqrst\n                    \nU            "
                   "       "},
        DecodeCase{"RowThreeWrapsToRowZero",
                   [] {
                       bus::command(0xD4);
                       bus::text(TWENTY + "U");
                   },
                   "U                   \n                    \n                    "
                   "\nabcdefghijklmnopqrst"},
        DecodeCase{"DecrementWrapsFromZeroToTheEndOfLineTwo",
                   [] {
                       bus::command(0x04);
                       bus::command(0x80);
                       bus::text("ab");
                   },
                   "a                   \n                    \n                    \n             "
                   "      b"},
        DecodeCase{"DecrementWrapsFromLineTwoToLineOne",
                   [] {
                       bus::command(0x04);
                       bus::command(0xC0);
                       bus::text("ab");
                   },
                   "                    \na                   \n                   b\n             "
                   "       "},
        DecodeCase{"ClearBlanksHomesAndSetsIncrement",
                   [] {
                       bus::command(0xC5);
                       bus::text("old");
                       bus::command(0x04);
                       bus::command(0x01);
                       bus::text("xy");
                   },
                   "xy                  \n                    \n                    \n             "
                   "       "},
        DecodeCase{"HomeKeepsTheText",
                   [] {
                       bus::command(0x80);
                       bus::text("abc");
                       bus::command(0x02);
                       bus::data('X');
                   },
                   "Xbc                 \n                    \n                    \n             "
                   "       "},
        DecodeCase{"CursorShiftMovesTheAddress",
                   [] {
                       bus::command(0x80);
                       bus::text("ab");
                       bus::command(0x10);  // cursor left
                       bus::data('B');
                       bus::command(0x14);  // cursor right: skips a cell
                       bus::data('d');
                   },
                   "aB d                \n                    \n                    \n             "
                   "       "},
        // Line 1 is rows 0 and 2 as one ring of 40: a left shift moves row 2's
        // first cell to the end of row 0 and row 0's first to the end of row 2.
        DecodeCase{"DisplayShiftRotatesEachLineAcrossItsTwoRows",
                   [] {
                       bus::command(0x80);
                       bus::text("abc");
                       bus::command(0x94);
                       bus::text("xyz");
                       bus::command(0x18);
                   },
                   "bc                 x\n                    \nyz                 a\n             "
                   "       "},
        DecodeCase{"HomeUndoesTheShift",
                   [] {
                       bus::command(0x80);
                       bus::text("abc");
                       bus::command(0x1C);
                       bus::command(0x1C);
                       bus::command(0x02);
                   },
                   "abc                 \n                    \n                    \n             "
                   "       "},
        DecodeCase{"EntryShiftMovesTheDisplayOnEachWrite",
                   [] {
                       bus::command(0x07);
                       bus::command(0x80 +
                                    20);  // first cell of row 2, shown at row 0 after 20 shifts
                       bus::text(TWENTY);
                   },
                   "abcdefghijklmnopqrst\n                    \n                    \n             "
                   "       "},
        DecodeCase{"DisplayOffShowsNothingAndKeepsTheText",
                   [] {
                       bus::command(0x80);
                       bus::text("kept");
                       bus::command(0x08);
                   },
                   "                    \n                    \n                    \n             "
                   "       "},
        DecodeCase{"DisplayOnAgainShowsTheText",
                   [] {
                       bus::command(0x80);
                       bus::text("kept");
                       bus::command(0x08);
                       bus::command(0x0C);
                   },
                   "kept                \n                    \n                    \n             "
                   "       "},
        // One-line mode drives line 1 only: rows 1 and 3 stay dark.
        DecodeCase{"OneLineModeLeavesRowsOneAndThreeDark",
                   [] {
                       bus::command(0xC0);
                       bus::text("gone");
                       bus::command(0x20);
                       bus::command(0x80);
                       bus::text("one");
                   },
                   "one                 \n                    \n                    \n             "
                   "       "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Decode, DataForAnAddressTheMapLacksIsLostAndReported) {
    power_up();
    bus::init();
    bus::command(0x80 | 0x28);
    bus::data('z');
    EXPECT_EQ(bus::screen(), rows(""));
    EXPECT_EQ(lcd::violation_count(lcd::Violation::NO_SUCH_ADDRESS), 1u);
}

TEST(Decode, CgramTakesEightRowsPerCodeAndCodesEightToFifteenAliasThem) {
    power_up();
    bus::init();
    const uint8_t picture[8] = {0x04, 0x0E, 0x1F, 0x04, 0x1C, 0x00, 0x00, 0x00};
    bus::command(0x40 | 5 << 3);
    for (uint8_t r : picture) bus::data(r);
    bus::command(0x80);
    bus::data(5);
    bus::data(13);
    for (unsigned r = 0; r < 8; r++) {
        EXPECT_EQ(lcd::glyph(5)[r], picture[r]) << r;
        EXPECT_EQ(lcd::glyph(13)[r], picture[r]) << r;
    }
    EXPECT_EQ(lcd::row_codes(0).substr(0, 2), "\x05\x0D");
    EXPECT_EQ(lcd::row_text(0).substr(0, 6), "\u2464\u2464");
    EXPECT_EQ(lcd::screen_text(), "\u2464\u2464" + std::string(18, ' ') + "\n" +
                                      std::string(20, ' ') + "\n" + std::string(20, ' ') + "\n" +
                                      std::string(20, ' '));
    EXPECT_EQ(lcd::state().cgram_selected, false);
}

TEST(Decode, CgramAddressWrapsAfterTheLastRow) {
    power_up();
    bus::init();
    bus::command(0x40 | 0x3F);
    bus::data(0x11);
    bus::data(0x1F);
    EXPECT_EQ(lcd::cgram()[0x3F], 0x11);
    EXPECT_EQ(lcd::cgram()[0x00], 0x1F);
}

TEST(Decode, ViewVersionCountsVisibleChangesOnly) {
    power_up();
    bus::init();
    const uint64_t before = lcd::view_version();
    bus::command(0x80);
    bus::data('a');
    bus::command(0x80);
    bus::data('a');  // the same character again: nothing changes
    bus::command(0x40);
    bus::data(0x1F);  // CGRAM: the text does not change
    EXPECT_EQ(lcd::view_version(), before + 1);
    EXPECT_GT(lcd::glyph_version(), 0u);
}

// ------------------------------------------------------------ the start
struct StartCase {
    const char *name;
    lcd::Start start;
    bool reset_first;  // the driver resets the controller by instruction
    bool readable;
};

class Start : public ::testing::TestWithParam<StartCase> {};

// The initialisation sent as full bytes in 4-bit form from the start: 0x28, 0x06,
// 0x0C, 0x01, then a line of text. Only a controller already in 4-bit step
// takes it; one just powered on reads 0x2 as an 8-bit function set and every
// later byte a nibble out of step. The reset by instruction mends both.
TEST_P(Start, OnlyTheResetByInstructionBringsAnyControllerIntoStep) {
    const StartCase &c = GetParam();
    lcd::Options options;
    options.start = c.start;
    power_up(options);
    bus::pins();
    if (c.reset_first)
        bus::reset_by_instruction();
    else
        bus::wait(20 * sim::MS);
    for (uint8_t b : {0x28, 0x06, 0x0C, 0x01}) bus::command(b);
    bus::command(0x80);
    bus::text("Hello");
    bus::command(0xC0);
    bus::text("World");
    const std::string readable = rows("Hello", "World");
    if (c.readable) {
        EXPECT_EQ(bus::screen(), readable);
        EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
    } else {
        EXPECT_NE(bus::screen(), readable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Start,
    ::testing::Values(
        StartCase{"PowerOnWithoutReset", lcd::Start::POWER_ON, false, false},
        StartCase{"PowerOnWithReset", lcd::Start::POWER_ON, true, true},
        StartCase{"InStepWithoutReset", lcd::Start::FOUR_BIT, false, true},
        StartCase{"InStepWithReset", lcd::Start::FOUR_BIT, true, true},
        StartCase{"OutOfStepWithoutReset", lcd::Start::FOUR_BIT_OUT_OF_STEP, false, false},
        StartCase{"OutOfStepWithReset", lcd::Start::FOUR_BIT_OUT_OF_STEP, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// What a controller just powered on makes of the 4-bit initialisation: 0x2 is a
// function set to 4 bits and one line, and 0x8 then waits as the high half of
// the next byte; from there on every byte is two halves of two different ones
// (and the display is never switched on).
TEST(Start, PowerOnControllerTakesTheFirstNibbleAsAnEightBitFunctionSet) {
    power_up();
    bus::pins();
    bus::wait(20 * sim::MS);
    bus::nibble(false, 0x2);
    const lcd::State s = lcd::state();
    EXPECT_FALSE(s.eight_bit);
    EXPECT_FALSE(s.two_lines);
    EXPECT_TRUE(s.high_nibble_next);
    EXPECT_EQ(lcd::byte_count(), 1u);
    bus::wait(bus::BYTE_WAIT);
    bus::nibble(false, 0x8);
    EXPECT_FALSE(lcd::state().high_nibble_next);
    bus::wait(bus::BYTE_WAIT);
    bus::nibble(false, 0x0);  // with the 0x8 before it: set DDRAM address 0
    EXPECT_EQ(lcd::byte_count(), 2u);
    EXPECT_FALSE(lcd::state().cgram_selected);
    bus::wait(bus::BYTE_WAIT);
    for (uint8_t n : {0x6, 0x0}) bus::nibble(false, n);  // 0x60: a CGRAM address
    EXPECT_TRUE(lcd::state().cgram_selected);
    EXPECT_EQ(lcd::state().address, 0x20);
    EXPECT_FALSE(lcd::state().display_on);
}

TEST(Start, PowerOnStateIsEightBitOneLineDisplayOffAndBusy) {
    power_up();
    const lcd::State s = lcd::state();
    EXPECT_TRUE(s.eight_bit);
    EXPECT_FALSE(s.two_lines);
    EXPECT_FALSE(s.display_on);
    EXPECT_TRUE(s.increment);
    EXPECT_EQ(s.busy_until, lcd::POWER_ON_BUSY);
    EXPECT_EQ(bus::screen(), rows(""));
}

// ------------------------------------------------------------ violations
struct ViolationCase {
    const char *name;
    void (*write)();  // after init
    lcd::Violation kind;
};

class Violations : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(Violations, ACarelessDriverIsReported) {
    power_up();
    bus::init();
    ASSERT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
    GetParam().write();
    EXPECT_GE(lcd::violation_count(GetParam().kind), 1u) << lcd::violation_report();
    EXPECT_EQ(lcd::violation_count(), lcd::violation_count(GetParam().kind))
        << lcd::violation_report();
    ASSERT_FALSE(lcd::violations().empty());
    EXPECT_EQ(lcd::violations()[0].kind, GetParam().kind);
}

void clear_then_write_at_once() {
    bus::byte(false, 0x01, 100 * sim::US);  // a clear needs 1.52 ms
    bus::data('A');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Violations,
    ::testing::Values(
        ViolationCase{"ByteDuringAClear", clear_then_write_at_once, lcd::Violation::BUSY},
        ViolationCase{"ByteRightAfterAByte",
                      [] {
                          bus::byte(true, 'a', 10 * sim::US);
                          bus::data('b');
                      },
                      lcd::Violation::BUSY},
        ViolationCase{"EnablePulseWithNoWait", [] { bus::script("rs1 d4 2us e1 e0"); },
                      lcd::Violation::ENABLE_PULSE},
        ViolationCase{"EnablePulseOf200ns", [] { bus::script("rs1 d4 2us e1 200ns e0"); },
                      lcd::Violation::ENABLE_PULSE},
        ViolationCase{"EnableRisingAgainWithin500ns",
                      [] { bus::script("rs1 d4 2us e1 250ns e0 100ns e1 2us e0"); },
                      lcd::Violation::ENABLE_CYCLE},
        ViolationCase{"RsWrittenWithTheEnableRise", [] { bus::script("rs0 d4 2us rs1 e1 2us e0"); },
                      lcd::Violation::ADDRESS_SETUP},
        ViolationCase{"RsChangedWhileEnableHigh",
                      [] { bus::script("rs1 d4 2us e1 1us rs0 1us e0"); },
                      lcd::Violation::ADDRESS_SETUP},
        ViolationCase{"DataWrittenWithTheEnableFall",
                      [] { bus::script("rs1 d4 2us e1 2us d4=1 e0"); }, lcd::Violation::DATA_SETUP},
        ViolationCase{"DataChanged50nsBeforeTheFall",
                      [] { bus::script("rs1 d4 2us e1 2us d5 50ns e0"); },
                      lcd::Violation::DATA_SETUP},
        ViolationCase{"NibblesOfOneByteWithDifferentRs",
                      [] {
                          bus::nibble(true, 0x4);
                          bus::nibble(false, 0x1);
                          bus::wait(bus::BYTE_WAIT);
                      },
                      lcd::Violation::RS_SPLIT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Violations, WritesBeforeThePowerOnResetHasRunAreBusyWrites) {
    power_up();
    bus::pins();
    bus::wait(5 * sim::MS);
    bus::nibble(false, 0x3);
    EXPECT_EQ(lcd::violation_count(lcd::Violation::BUSY), 1u) << lcd::violation_report();
    EXPECT_TRUE(lcd::state().eight_bit);
}

// A byte lost to a busy controller: the nibble phase still advances (the
// interface latched both halves), so the next bytes arrive in step.
TEST(Violations, AByteLostWhileBusyLeavesTheNextInStep) {
    power_up();
    bus::init();
    bus::command(0x80);
    clear_then_write_at_once();
    bus::wait(bus::CLEAR_WAIT);
    bus::text("ok");
    EXPECT_EQ(bus::screen(), rows("ok"));
    EXPECT_EQ(lcd::violation_count(lcd::Violation::BUSY), 2u) << lcd::violation_report();
}

// A slower controller clock stretches every execution time: a driver that waits
// 40 us after each byte keeps up with 270 kHz but not with 190 kHz.
TEST(Violations, ExecutionTimesScaleWithTheControllerClock) {
    for (double fosc : {270.0, 190.0}) {
        lcd::Options options;
        options.fosc_khz = fosc;
        power_up(options);
        bus::init();
        bus::command(0x80);
        for (char c : std::string("abc"))
            bus::byte(true, static_cast<uint8_t>(c), 40 * sim::US - 3 * bus::STEP);
        EXPECT_EQ(lcd::violation_count(lcd::Violation::BUSY), fosc < 200 ? 2u : 0u) << fosc;
    }
}

// The SPI card's select shares D4: with E idle its edges are not writes.
TEST(Violations, TrafficOnD4WithEnableIdleIsHarmless) {
    power_up();
    bus::init();
    bus::command(0x80);
    bus::text("ab");
    for (int i = 0; i < 100; i++) {
        pin_write(lcd::PIN_D4, i & 1);
        bus::wait(sim::US);
    }
    bus::text("cd");
    EXPECT_EQ(bus::screen(), rows("abcd"));
    EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
    EXPECT_EQ(lcd::nibble_count(), 2u * lcd::byte_count() - 4u);  // the reset's four single nibbles
}

TEST(Violations, ReportNamesEachViolationWithItsTime) {
    power_up();
    EXPECT_EQ(lcd::violation_report(), "none");
    bus::pins();
    bus::wait(sim::MS);
    bus::nibble(false, 0x3);
    const std::string report = lcd::violation_report();
    EXPECT_NE(report.find("1 violation(s):"), std::string::npos) << report;
    EXPECT_NE(report.find("0.001004 s: write while busy"), std::string::npos) << report;
}

}  // namespace
