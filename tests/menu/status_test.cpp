// The status screen's layout, field by field, as it is drawn into the display
// shadow: the worked example, the degree sign's column, the mix, the clock and the
// message line, and the feed-rate factor turned on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display.h"
#include "main.h"
#include "menu_helpers.h"
#include "sd_print.h"
#include "setting.h"
#include "step_motor.h"

namespace {

using namespace menu_test;
using Items = std::vector<std::string>;

// The state of the worked example: nozzle 25 C, bed 24 C, both targets 0, mix
// 100/0/0, Z at 0, factor 100 %, no print, clock at 0 h 0 min.
class StatusScreen : public testing::Test {
protected:
    void SetUp() override {
        page_init();
        page_go_info();
        Current_Temperature[NOZZLE0] = 25.4f;
        Current_Temperature[BED] = 24.9f;
        Setting.targe_temperature[NOZZLE0] = 0;
        Setting.targe_temperature[BED] = 0;
        mixer.rate[0] = 100;
        mixer.rate[1] = 0;
        mixer.rate[2] = 0;
        Current_Position[Z_AXIS] = 0;
        percentage = 100;
        clean_time();
    }
    static std::string row(uint8_t r) { return lcd_screen::shadow_row(r); }
};

TEST_F(StatusScreen, TheWorkedExample) {
    show_info_screen();
    EXPECT_EQ(screen(), (Items{"⓪ 25/0④   ① 24/0④   ", "Mx100/0/0   Z0.00   ",
                               "②100% SD---% ③000 00", "ORVEX 3D Controller "}));
}

// The degree sign follows the target: columns 6, 7, 8 for 5, 50, 250, with blanks
// over whatever a longer target left; the same for the bed from column 16.
TEST_F(StatusScreen, TheDegreeSignMovesWithTheTargetAndLeavesNothingBehind) {
    struct Case {
        float target;
        const char *nozzle;  // columns 0..9
        const char *bed;     // columns 10..18; column 19 is not the status screen's
    } cases[] = {
        {250, "⓪ 25/250④ ", "① 24/250④"},   {5, "⓪ 25/5④   ", "① 24/5④  "},
        {50, "⓪ 25/50④  ", "① 24/50④ "},    {250, "⓪ 25/250④ ", "① 24/250④"},
        {50, "⓪ 25/50④  ", "① 24/50④ "},    {5, "⓪ 25/5④   ", "① 24/5④  "},
        {99.9f, "⓪ 25/99④  ", "① 24/99④ "}, {9.99f, "⓪ 25/9④   ", "① 24/9④  "},
    };
    Show_String(0, 0, "####################");
    for (const Case &c : cases) {
        Setting.targe_temperature[NOZZLE0] = c.target;
        Setting.targe_temperature[BED] = c.target;
        show_info_screen();
        EXPECT_EQ(row(0), std::string(c.nozzle) + c.bed + "#") << c.target;
    }
}

TEST_F(StatusScreen, ReadingsAreTruncatedAndNeverNegative) {
    struct Case {
        float reading;
        const char *shown;  // columns 1..3
    } cases[] = {
        {-12.5f, "  0"}, {-0.5f, "  0"}, {0.99f, "  0"}, {199.99f, "199"}, {305.2f, "305"}};
    for (const Case &c : cases) {
        Current_Temperature[NOZZLE0] = c.reading;
        show_info_screen();
        EXPECT_EQ(row(0).substr(3, 3), c.shown) << c.reading;  // after the 3-byte glyph
    }
}

TEST_F(StatusScreen, TheMixIsWrittenWithoutGaps) {
    struct Case {
        uint8_t r0, r1, r2;
        const char *shown;
    } cases[] = {{5, 15, 80, "Mx5/15/80   Z0.00   "},
                 {100, 0, 0, "Mx100/0/0   Z0.00   "},
                 {33, 33, 34, "Mx33/33/34  Z0.00   "},
                 {0, 100, 0, "Mx0/100/0   Z0.00   "},
                 {1, 1, 98, "Mx1/1/98    Z0.00   "}};
    Show_String(1, 0, "####################");
    for (const Case &c : cases) {
        mixer.rate[0] = c.r0;
        mixer.rate[1] = c.r1;
        mixer.rate[2] = c.r2;
        show_info_screen();
        EXPECT_EQ(row(1).substr(0, 19) + " ", c.shown);
    }
}

TEST_F(StatusScreen, HeightWithTwoDecimals) {
    struct Case {
        float z;
        const char *shown;  // columns 12..19
    } cases[] = {
        {0.3f, "Z0.30   "}, {-1.255f, "Z-1.25  "}, {123.456f, "Z123.46 "}, {228.0f, "Z228.00 "}};
    for (const Case &c : cases) {
        Current_Position[Z_AXIS] = c.z;
        show_info_screen();
        EXPECT_EQ(row(1).substr(12), c.shown) << c.z;
    }
}

TEST_F(StatusScreen, ProgressAndClock) {
    struct Case {
        uint8_t progress_shown;
        float percent;
        uint16_t h;
        uint8_t m, s;
        const char *shown;  // row 2 from column 1
    } cases[] = {
        {0, 0, 0, 0, 0, "100% SD---% ③000 00"},
        {1, 42.7f, 0, 5, 1, "100% SD 42% ③000:05"},
        {1, 100, 9, 59, 2, "100% SD100% ③009 59"},
        {0, 0, 10, 10, 3, "100% SD---% ③010:10"},
        {0, 0, 99, 0, 4, "100% SD---% ③099 00"},
        {0, 0, 123, 7, 5, "100% SD---% ③123:07"},
        // Four digits of hours run into the colon's column, which is drawn after them.
        {0, 0, 1234, 7, 5, "100% SD---% ③123:07"},
    };
    for (const Case &c : cases) {
        show_print_percent_flag = c.progress_shown;
        print_percent = c.percent;
        Print_Time_H = c.h;
        Print_Time_M = c.m;
        Print_Time_S = c.s;
        show_info_screen();
        EXPECT_EQ(row(2).substr(3), c.shown) << c.h << ":" << int(c.m);  // after the glyph
    }
}

TEST_F(StatusScreen, TheMessageLineShowsTwentyCharactersAndNothingOld) {
    strcpy(message, "A message longer than twenty characters");
    show_info_screen();
    EXPECT_EQ(row(3), "A message longer tha");
    strcpy(message, "Short");
    show_info_screen();
    EXPECT_EQ(row(3), "Short               ");
    message[0] = 0;
    show_info_screen();
    EXPECT_EQ(row(3), std::string(20, ' '));
}

// The message row is drawn by the system tick after message_refresh, only while
// the status screen is shown.
TEST_F(StatusScreen, MessageRefreshDrawsOnlyTheStatusScreensRow) {
    strcpy(message, "First");
    message_refresh();
    Status_message_tick();
    EXPECT_EQ(row(3), "First               ");
    EXPECT_EQ(row(0), std::string(20, ' ')) << "the rest is left for the periodic redraw";
    press();  // "Main"
    strcpy(message, "Second");
    message_refresh();
    Status_message_tick();
    EXPECT_EQ(row(3), " Mixer             →");
}

TEST_F(StatusScreen, TurningChangesTheFeedRateFactorWithinItsLimits) {
    show_info_screen();
    turn(3);
    EXPECT_EQ(percentage, 103);
    EXPECT_EQ(row(2).substr(3, 3), "103");
    percentage = 299;
    turn(5);
    EXPECT_EQ(percentage, 300);
    EXPECT_EQ(row(2).substr(3, 3), "300");
    percentage = 16;
    turn(-4);
    EXPECT_EQ(percentage, 15);
    EXPECT_EQ(row(2).substr(3, 3), " 15");
    EXPECT_EQ(page_stack_index, 0);
}

}  // namespace
