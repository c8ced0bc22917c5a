// The status screen: temperatures, mix and height, feed-rate factor, print
// progress and clock, and the message line (part of the menu module). Every field
// is rewritten in place; nothing is cleared first.
#include <string.h>

#include <atomic>

#include "LCD2004.h"
#include "display.h"
#include "main.h"
#include "menu.h"
#include "numparse.h"
#include "rotary_encoder.h"
#include "sd_print.h"
#include "setting.h"
#include "step_motor.h"

const char machine_name[] = "ORVEX 3D Controller";

namespace {

constexpr uint8_t ROW_TEMPERATURES = 0, ROW_MIX = 1, ROW_PRINT = 2, ROW_MESSAGE = 3;
constexpr uint8_t NOZZLE_COLUMN = 0, BED_COLUMN = 10;

// A temperature as the screen shows it: truncated toward zero, below 0 as 0.
int32_t shown_degrees(float celsius) { return celsius < 0 ? 0 : double_to_int32(celsius); }

uint8_t digits(uint32_t v) { return v >= 100 ? 3 : v >= 10 ? 2 : 1; }

// Glyph, reading, "/", target, and the degree sign right after the target, with
// spaces over what a longer target left (to column `column` + 8).
void temperature_field(uint8_t column, uint8_t glyph, float reading, float target) {
    Show_UI(ROW_TEMPERATURES, column, glyph);
    Show_Int(ROW_TEMPERATURES, uint8_t(column + 1), "%3d", shown_degrees(reading));
    Show_String(ROW_TEMPERATURES, uint8_t(column + 4), "/");
    const int32_t t = double_to_int32(target);
    Show_Int(ROW_TEMPERATURES, uint8_t(column + 5), "%d", t);
    if (t < 10) {
        Show_UI(ROW_TEMPERATURES, uint8_t(column + 6), GLYPH_DEGREE);
        Show_String(ROW_TEMPERATURES, uint8_t(column + 7), "  ");
    } else if (t < 100) {
        Show_UI(ROW_TEMPERATURES, uint8_t(column + 7), GLYPH_DEGREE);
        Show_String(ROW_TEMPERATURES, uint8_t(column + 8), " ");
    } else {
        Show_UI(ROW_TEMPERATURES, uint8_t(column + 8), GLYPH_DEGREE);
    }
}

void temperature_row() {
    temperature_field(NOZZLE_COLUMN, GLYPH_THERMOMETER, Current_Temperature[NOZZLE0],
                      Setting.targe_temperature[NOZZLE0]);
    Show_String(ROW_TEMPERATURES, 9, " ");
    temperature_field(BED_COLUMN, GLYPH_BED, Current_Temperature[BED],
                      Setting.targe_temperature[BED]);
}

// "Mx" and the three rates r0/r1/r2 from column 2, then "Z" and the height.
void mix_row() {
    Show_String(ROW_MIX, 0, "Mx        ");
    uint8_t column = 2;
    for (unsigned i = 0; i < 3; i++) {
        if (i) Show_String(ROW_MIX, column++, "/");
        Show_Int(ROW_MIX, column, "%d", mixer.rate[i]);
        column = uint8_t(column + digits(mixer.rate[i]));
    }
    Show_String(ROW_MIX, 10, "  ");
    Show_String(ROW_MIX, 12, "Z      ");
    Show_Float(ROW_MIX, 13, "%0.2f", Current_Position[Z_AXIS]);
}

// Hours in three digits at columns 14..16, the colon blinking with the seconds,
// minutes in two digits.
void clock_field() {
    const uint16_t hours = Print_Time_H;
    const uint8_t minutes = Print_Time_M;
    if (hours < 10) {
        Show_String(ROW_PRINT, 14, "00");
        Show_Int(ROW_PRINT, 16, "%d", hours);
    } else if (hours < 100) {
        Show_String(ROW_PRINT, 14, "0");
        Show_Int(ROW_PRINT, 15, "%d", hours);
    } else {
        Show_Float(ROW_PRINT, 14, "%0.0f", hours);
    }
    Show_String(ROW_PRINT, 17, (Print_Time_S & 1) ? ":" : " ");
    if (minutes < 10) {
        Show_String(ROW_PRINT, 18, "0");
        Show_Int(ROW_PRINT, 19, "%d", minutes);
    } else {
        Show_Int(ROW_PRINT, 18, "%d", minutes);
    }
}

void print_row() {
    Show_UI(ROW_PRINT, 0, GLYPH_FEEDRATE);
    Show_Int(ROW_PRINT, 1, "%3d", percentage);
    if (show_print_percent_flag == 1) {
        Show_String(ROW_PRINT, 4, "% SD   ");
        Show_Int(ROW_PRINT, 8, "%3d", double_to_int32(print_percent));
        Show_String(ROW_PRINT, 11, "% ");
    } else {
        Show_String(ROW_PRINT, 4, "% SD---% ");
    }
    Show_UI(ROW_PRINT, 13, GLYPH_CLOCK);
    clock_field();
}

void message_row() {
    Show_String(ROW_MESSAGE, 0, "                    ");
    Show_String_len(ROW_MESSAGE, 0, message, LCD_COLUMNS);
}

bool status_shown() { return strcmp(page_title(), MENU_STATUS_TITLE) == 0; }

}  // namespace

void show_info_screen() {
    feedrate_turn();
    temperature_row();
    mix_row();
    print_row();
    message_row();
}

volatile uint8_t message_redraw;

void message_refresh() {
    std::atomic_signal_fence(std::memory_order_release);  // the text before the flag
    message_redraw = 1;
}

void Status_message_draw() {
    message_redraw = 0;
    if (status_shown()) message_row();
}
