// A whole session at the panel during a print: a sliced print streamed by the
// host while the operator turns and presses through the menus. The controller
// must see no write that breaks its rules, and no interrupt must wait long enough
// to keep the temperature tick or the encoder from being served within 1 ms.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "encoder.h"
#include "harness.h"
#include "host_link.h"
#include "lcd.h"
#include "main.h"
#include "menu.h"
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
    case 0: encoder::press(); break;                   // Main
    case 1: encoder::turn(2); encoder::press(); break;  // Control (a press may come mid-turn)
    case 2: encoder::turn(4); encoder::press(); break;
    case 3: encoder::turn(30); encoder::turn(-30); break;
    case 4: encoder::press(); encoder::press(); break;
    case 5: encoder::turn(3); encoder::turn(-3); break;
    }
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
    EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
    EXPECT_EQ(page_stack_index, 0) << "back on the status screen";
    EXPECT_EQ(watch.pin_change, 0u) << "the encoder's handlers never wait";
    EXPECT_LT(watch.pin_change_late, 1 * MS);
    EXPECT_LT(watch.temperature_late, 1 * MS);
    printf("held off by waits: temperature tick %.1f us, encoder %.1f us\n",
           double(watch.temperature_late) / US, double(watch.pin_change_late) / US);
}

}  // namespace
