// A whole session at the panel during a print: a sliced print streamed by the
// host while the operator turns and presses through the menus. The controller
// must see no write that breaks its rules, and no interrupt must wait long enough
// to keep the temperature tick or the encoder from being served within 1 ms.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder.h"
#include "harness.h"
#include "host_link.h"
#include "lcd.h"
#include "main.h"
#include "menu.h"
#include "rotary_encoder.h"
#include "setting.h"
#include "stm32f10x_it.h"
#include "support/holdoff_watch.h"
#include "support/sliced_lines.h"

namespace {

constexpr sim::Tick MS = sim::MS, US = sim::US;
using holdoff::watch;

// What the operator does every so often: into the menus and around, back by the
// back entries, a wait for the 10 s return, the feed rate on the status screen.
void operator_step(unsigned n) {
    switch (n % 6) {
    case 0: encoder::press(); break;  // Main
    case 1:
        encoder::turn(2);
        encoder::press();
        break;  // Control (a press may come mid-turn)
    case 2:
        encoder::turn(4);
        encoder::press();
        break;
    case 3:
        encoder::turn(30);
        encoder::turn(-30);
        break;
    case 4:
        encoder::press();
        encoder::press();
        break;
    case 5:
        encoder::turn(3);
        encoder::turn(-3);
        break;
    }
}

void expect_nothing_held_off() {
    EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
    EXPECT_EQ(watch.pin_change, 0u) << "the encoder's handlers never wait";
    EXPECT_LT(watch.pin_change_late, 1 * MS);
    EXPECT_LT(watch.temperature_late, 1 * MS);
    printf("held off by waits: temperature tick %.1f us, encoder %.1f us\n",
           double(watch.temperature_late) / US, double(watch.pin_change_late) / US);
}

TEST(PanelSession, APrintWithTheOperatorAtThePanel) {
    harness::boot();
    holdoff::start();
    const std::vector<std::string> lines = sliced_lines("cube20.gcode");
    ASSERT_GT(lines.size(), 1000u);
    unsigned step = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string reply = harness::command(lines[i], "ok", 30 * 60 * sim::SECOND);
        ASSERT_NE(reply.find("ok"), std::string::npos) << lines[i];
        if (i % 150 == 0 && encoder::idle()) operator_step(step++);
    }
    harness::run_until([] { return encoder::idle(); }, 60 * sim::SECOND);
    harness::run_for(15 * sim::SECOND);
    EXPECT_GE(step, 20u);
    EXPECT_GT(encoder::detents_done() + int64_t(encoder::presses_done()), 0);
    EXPECT_EQ(page_stack_index, 0) << "back on the status screen";
    expect_nothing_held_off();
}

// The operator on the value pages during the print: one action whenever the knob is
// still, each edit turned up and back again. A label not on the shown list (the
// 10 s return came first) starts the round again from the status screen.
struct Action {
    const char *label;  // turned to and pressed; null: `detents` turned, or a press when 0
    int detents;
};
const Action VALUE_ROUND[] = {
    {nullptr, 0},   {"Control", 0},     {"Motion", 0},    {"Vx-jerk:", 0},   {nullptr, 5},
    {nullptr, -5},  {nullptr, 0},       {"Z offset:", 0}, {nullptr, 1},      {nullptr, -1},
    {nullptr, 0},   {"Esteps/mm:", 0},  {nullptr, 1},     {nullptr, -1},     {nullptr, 0},
    {"Control", 0}, {"Temperature", 0}, {"N-PID", 0},     {"N-PID-P:", 0},   {nullptr, 3},
    {nullptr, -3},  {nullptr, 0},       {nullptr, 0},     {"Fan speed:", 0}, {nullptr, -5},
    {nullptr, 5},   {nullptr, 0},       {"Control", 0},   {"Delta", 0},      {"Segments/sec:", 0},
    {nullptr, 1},   {nullptr, -1},      {nullptr, 0},     {nullptr, 0},      {nullptr, 0},
    {"Mixer", 0},   {"OFP", 0},         {nullptr, 0},     {nullptr, 0},      {"Info screen", 0},
};

int shown_row_of(const char *label) {
    for (int i = 0; i < PAGE_BUF_ROWS && page_buf[i][0]; i++)
        if (strcmp(page_buf[i], label) == 0) return i;
    return -1;
}

// One action; returns the index of the next.
size_t value_action(size_t n) {
    const Action &a = VALUE_ROUND[n % std::size(VALUE_ROUND)];
    if (!a.label) {
        if (a.detents)
            encoder::turn(a.detents);
        else
            encoder::press();
        return n + 1;
    }
    const int row = shown_row_of(a.label);
    if (row < 0) {
        if (page_stack_index != 0) encoder::press();  // towards the status screen
        return page_stack_index != 0 ? n : 0;
    }
    if (row != decoder.pointer_index) {
        encoder::turn(row - decoder.pointer_index);
        return n;  // the press when the turn is done
    }
    encoder::press();
    return n + 1;
}

TEST(PanelSession, APrintWithTheOperatorOnTheValuePages) {
    harness::boot();
    holdoff::start();
    const std::vector<std::string> lines = sliced_lines("cube20.gcode");
    size_t action = 0, value_pages = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string reply = harness::command(lines[i], "ok", 30 * 60 * sim::SECOND);
        ASSERT_NE(reply.find("ok"), std::string::npos) << lines[i];
        if (!encoder::idle()) continue;
        if (strchr(page_title(), ':')) value_pages++;
        action = value_action(action);
    }
    harness::run_until([] { return encoder::idle(); }, 60 * sim::SECOND);
    EXPECT_GE(action, 2 * std::size(VALUE_ROUND)) << "the round was done more than once";
    EXPECT_GT(value_pages, 40u);
    EXPECT_EQ(Setting.max_x_jerk, 20) << "every edit was turned back";
    EXPECT_EQ(Setting.delta_segments_per_sec, 200);
    expect_nothing_held_off();
}

}  // namespace
