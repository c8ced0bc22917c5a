// The LCD's start-up and the writer on the six pins: the nibble sequence of the
// start-up, a controller in any state brought into step, one byte per system
// tick, only the cells that changed, and the controller holding the shadow, with
// no write the controller would refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LCD2004.h"
#include "MMC_SD.h"
#include "board.h"
#include "delay.h"
#include "lcd.h"
#include "sim.h"
#include "support/lcd_bus.h"
#include "support/lcd_screen.h"

namespace {

// ------------------------------------------------------------ the start-up sequence
TEST(LcdStartUp, ResynchronisesThenSetsUp) {
    sim::reset();
    lcd_bus::attach();
    LCD_2004_Init();
    const std::vector<lcd_bus::Nibble> &n = lcd_bus::nibbles();
    // 0x3, 0x3, 0x3, 0x2 as single nibbles.
    ASSERT_GT(n.size(), 4u);
    const uint8_t resync[] = {0x3, 0x3, 0x3, 0x2};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_FALSE(n[i].rs) << i;
        EXPECT_EQ(n[i].value, resync[i]) << i;
    }
    EXPECT_GE(n[0].at, 40 * sim::MS);              // the controller's own reset first
    EXPECT_GE(n[1].at - n[0].at, 4100 * sim::US);  // 4.1 ms after the first 0x3
    EXPECT_GE(n[2].at - n[1].at, 100 * sim::US);
    EXPECT_GE(n[3].at - n[2].at, 100 * sim::US);
    // Then bytes as two nibbles: function set, entry mode, display on, clear, the
    // character memory address and the 64 glyph bytes.
    std::vector<uint8_t> expected = {LCD_CMD_FUNCTION_4BIT, LCD_CMD_ENTRY_INCREMENT,
                                     LCD_CMD_DISPLAY_ON, LCD_CMD_CLEAR, LCD_CMD_CGRAM_ADDRESS};
    expected.insert(expected.end(), std::begin(LCD_UI_Table), std::end(LCD_UI_Table));
    ASSERT_EQ(n.size(), 4 + 2 * expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        const lcd_bus::Nibble &high = n[4 + 2 * i], &low = n[5 + 2 * i];
        EXPECT_EQ(uint8_t(high.value << 4 | low.value), expected[i]) << "byte " << i;
        EXPECT_EQ(high.rs, i >= 5) << "byte " << i;
        EXPECT_EQ(low.rs, high.rs) << "byte " << i;
    }
}

struct StartCase {
    const char *name;
    lcd::Start start;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class LcdControllerState : public testing::TestWithParam<StartCase> {};

// Whatever state the controller is in when the chip starts (just powered on, or
// kept powered through a reset of the chip, even half-way through a byte), the
// start-up brings it into step: the glyphs load and the text reads as drawn.
TEST_P(LcdControllerState, StartUpBringsItIntoStep) {
    sim::reset();
    lcd::Options options;
    options.start = GetParam().start;
    lcd::attach(options);
    LCD_2004_Init();
    EXPECT_EQ(std::vector<uint8_t>(lcd::cgram(), lcd::cgram() + 64),
              std::vector<uint8_t>(std::begin(LCD_UI_Table), std::end(LCD_UI_Table)));
    Show_String(1, 3, "Hello");
    for (int i = 0; i < 50; i++) {
        sim::wait_until(sim::now() + 100 * sim::US);
        LCD_Writer_tick();
    }
    EXPECT_EQ(lcd::row_text(1), "   Hello            ");
    EXPECT_TRUE(lcd::state().display_on && lcd::state().two_lines);
    EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
}

INSTANTIATE_TEST_SUITE_P(Cases, LcdControllerState,
                         testing::Values(StartCase{"PowerOn", lcd::Start::POWER_ON},
                                         StartCase{"FourBitInStep", lcd::Start::FOUR_BIT},
                                         StartCase{"FourBitOutOfStep",
                                                   lcd::Start::FOUR_BIT_OUT_OF_STEP}),
                         [](const testing::TestParamInfo<StartCase> &i) { return i.param.name; });

// The same set-up sent as full bytes from the start, without the reset by
// instruction: a controller just powered on takes 0x2 of 0x28 as an 8-bit
// function set and every later byte a nibble out of step.
TEST(LcdStartUp, WithoutTheResetAColdControllerIsGarbled) {
    sim::reset();
    lcd::attach();
    LCD_GPIO_Config();
    delay_ms(40);
    for (uint8_t command :
         {LCD_CMD_FUNCTION_4BIT, LCD_CMD_ENTRY_INCREMENT, LCD_CMD_DISPLAY_ON, LCD_CMD_CLEAR}) {
        WriteCommand(command);
        delay_ms(10);
    }
    UI_Define();
    WriteCommand(LCD_CMD_DDRAM_ADDRESS | LCD_ROW_START[1] | 3);
    for (char c : std::string("Hello")) WriteData(uint8_t(c));
    EXPECT_NE(lcd::row_text(1), "   Hello            ");
    EXPECT_NE(std::vector<uint8_t>(lcd::cgram(), lcd::cgram() + 64),
              std::vector<uint8_t>(std::begin(LCD_UI_Table), std::end(LCD_UI_Table)));
}

// ------------------------------------------------------------ the writer
class LcdWriter : public testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        lcd::attach();
        LCD_2004_Init();
        sim::irq_set_handler(Irq::TIM5, writer_only_tick);
        irq_global_enable();
        Display_Update_Timer_Config();
    }
    void TearDown() override { EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report(); }
    // The system tick running the writer alone.
    static void writer_only_tick() {
        timer_clear_update(Timer::TIM5);
        LCD_Writer_tick();
    }
    // Runs until the writer is idle; returns the bytes the controller took meanwhile.
    static uint64_t settle(sim::Tick limit = 100 * sim::MS) {
        const uint64_t before = lcd::byte_count();
        const sim::Tick end = sim::now() + limit;
        while (!LCD_Writer_idle() && sim::now() < end) board_wait();
        return lcd::byte_count() - before;
    }
    static void expect_controller_shows_shadow() {
        for (uint8_t r = 0; r < LCD_ROWS; r++)
            EXPECT_EQ(lcd::row_text(r), lcd_screen::shadow_row(r)) << "row " << int(r);
    }
};

TEST_F(LcdWriter, OneByteATickUntilTheControllerShowsTheShadow) {
    Show_String(0, 0, "Info screen");
    Show_String(1, 3, "Prepare");
    Show_UI(0, 19, GLYPH_BACK);
    Show_String_right(3, 19, "Off");
    const sim::Tick start = sim::now();
    const uint64_t sent = settle();
    expect_controller_shows_shadow();
    // 11 + 7 + 1 + 3 characters and a set-cursor command before each of the four runs.
    EXPECT_EQ(sent, 22u + 4u);
    const double ticks = double(sim::now() - start) / double(sim::timer_update_ticks(Timer::TIM5));
    EXPECT_GE(ticks, 25.0);
    EXPECT_LE(ticks, 27.0);
    EXPECT_TRUE(sim::pin_level(LCD_D4)) << "the card's chip select is left high";
}

TEST_F(LcdWriter, CellsThatDidNotChangeAreNotSent) {
    Show_String(2, 0, "Temperature");
    settle();
    // A redraw clears the shadow and draws the same text: nothing to send.
    LCD_Clear();
    Show_String(2, 0, "Temperature");
    EXPECT_EQ(settle(), 0u);
    // One character differs: its cell alone, after the cursor is set.
    LCD_Clear();
    Show_String(2, 0, "Temperatura");
    EXPECT_EQ(settle(), 2u);
    expect_controller_shows_shadow();
}

// Blanking a full screen cell by cell would take 80 ticks: the writer sends one
// clear command instead, waits it out, and draws what is left.
TEST_F(LcdWriter, AClearCommandWhenItIsCheaper) {
    for (uint8_t r = 0; r < LCD_ROWS; r++) Show_String(r, 0, "abcdefghijklmnopqrst");
    settle();
    LCD_Clear();
    Show_String(1, 1, "Main");
    EXPECT_EQ(settle(), 1u + 1u + 4u);  // clear, set cursor, four characters
    expect_controller_shows_shadow();
    // A few cells to blank: blanked one by one, no clear command.
    LCD_Clear();
    EXPECT_EQ(settle(), 1u + 4u);
    expect_controller_shows_shadow();
}

// The cursor's run from the end of row 0 to the start of row 2 needs no
// set-cursor command: the controller's address counter goes the same way.
TEST_F(LcdWriter, ARunOverTheRowEndFollowsTheAddressCounter) {
    Show_String_len(0, 15, "abcdefghij", 10);  // columns 15..19, then row 2 from column 0
    EXPECT_EQ(settle(), 1u + 10u);
    EXPECT_EQ(lcd::row_text(2).substr(0, 5), "fghij");
    expect_controller_shows_shadow();
}

// While the card owns PD8 the writer sends nothing; it catches up afterwards.
TEST_F(LcdWriter, ACardTransactionHoldsTheWriterBack) {
    SD_SPI_Busy = 1;
    Show_String(0, 0, "Card");
    const uint64_t before = lcd::nibble_count();
    sim::wait_until(sim::now() + 5 * sim::MS);
    EXPECT_EQ(lcd::nibble_count(), before);
    SD_SPI_Busy = 0;
    EXPECT_EQ(settle(), 5u);
    expect_controller_shows_shadow();
}

}  // namespace
