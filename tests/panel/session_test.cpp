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

namespace {

constexpr sim::Tick MS = sim::MS, US = sim::US;

// Virtual time only passes in waits, so these are what waits in the handlers cost
// the two lowest contexts: how late the temperature tick and the encoder's
// handlers ran, and how long the latter took.
struct Watch {
    sim::Tick pin_change = 0, pin_change_late = 0, temperature_late = 0;
};
Watch watch;

// The encoder's handlers: how long they ran, and how long after the pin's last
// change (the edge that raised them, or a bounce after it) they began.
template <void (*HANDLER)(), Pin PIN>
void pin_change() {
    const sim::Tick start = sim::now(), late = start - sim::pin_changed_at(PIN);
    if (late > watch.pin_change_late) watch.pin_change_late = late;
    HANDLER();
    if (sim::now() - start > watch.pin_change) watch.pin_change = sim::now() - start;
}

// A tick is held off while a handler of the same or a more urgent level waits:
// every wait begins with the wait hook, which notes since when the temperature
// tick has been pending; its handler then knows how late it runs.
sim::Tick temperature_pending_since = UINT64_MAX;
void note_pending(void *) {
    if (sim::irq_pending(Irq::TIM6) && temperature_pending_since == UINT64_MAX)
        temperature_pending_since = sim::now();
}
void temperature_tick() {
    if (temperature_pending_since != UINT64_MAX) {
        const sim::Tick late = sim::now() - temperature_pending_since;
        if (late > watch.temperature_late) watch.temperature_late = late;
        temperature_pending_since = UINT64_MAX;
    }
    TIM6_IRQHandler();
}

// The sliced cube in tests/data beside this source.
std::vector<std::string> print_lines() {
    const std::string here = __FILE__;
    const std::string tests = here.substr(0, here.rfind('/', here.rfind('/') - 1));
    std::ifstream in(tests + "/data/cube20.gcode");
    std::vector<std::string> lines;
    for (std::string raw; std::getline(in, raw);)
        for (const std::string &line : host_link::prepare_line(raw)) lines.push_back(line);
    return lines;
}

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
    sim::irq_set_handler(Irq::EXTI9_5, pin_change<EXTI9_5_IRQHandler, PE9>);
    sim::irq_set_handler(Irq::EXTI15_10, pin_change<EXTI15_10_IRQHandler, PE13>);
    sim::irq_set_handler(Irq::TIM6, temperature_tick);
    sim::set_wait_hook(note_pending, nullptr);
    const std::vector<std::string> lines = print_lines();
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
