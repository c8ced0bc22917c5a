// A sliced print streamed by the host while the operator jogs, browses the card and
// switches a gradient template at the panel: the menu's commands and card work go
// through the main loop beside the host's lines, and neither holds the temperature
// tick or the encoder off for 1 ms.
#include <fstream>
#include <string>
#include <vector>

#include "card_print.h"
#include "host_link.h"
#include "step_motor.h"
#include "support/holdoff_watch.h"
#include "support/panel_knob.h"
#include "support/sliced_lines.h"

namespace {

constexpr sim::Tick MS = sim::MS, US = sim::US, SECOND = sim::SECOND;

// What the operator does, half a second a step; the display returns to the status
// screen 10 s after the last step of each part.
struct Step {
    double at;
    int turn;  // detents, or 0 for a press
};
const Step OPERATOR[] = {
    // Prepare, Move Axis, Move 1mm, Move Y: five jogs forward, five back, out
    {0.0, 0},
    {0.5, 1},
    {1.0, 0},
    {1.5, 6},
    {2.0, 0},
    {2.5, 2},
    {3.0, 0},
    {3.5, 2},
    {4.0, 0},
    {4.5, 5},
    {5.5, -5},
    {6.5, 0},
    // after the return: SD Card, DIR1, SUB, "..", "..", notes.txt (refused)
    {20.0, 0},
    {20.5, 4},
    {21.0, 0},
    {22.0, 1},
    {22.5, 0},
    {23.5, 1},
    {24.0, 0},
    {25.0, 0},
    {26.0, 0},
    {27.0, 3},
    {27.5, 0},
    // after the return: Mixer, Templates, Template 3 on and off
    {45.0, 0},
    {45.5, 3},
    {46.0, 0},
    {46.5, 5},
    {47.0, 0},
    {47.5, 3},
    {48.0, 0},
    {48.5, 0},
};

TEST(PanelWhileHostPrints, JogsAndTheBrowserHoldNothingOff) {
    card_print::boot_with(card_print::card_of({{"a.gcode", "G28\n"},
                                               {"notes.txt", "-"},
                                               {"DIR1/inner.gcode", "G28\n"},
                                               {"DIR1/SUB/deep.gcode", "G28\n"}}));
    holdoff::start();
    bool saw_jog_page = false, saw_sub = false, saw_refusal = false;
    uint8_t flags_seen = 0;
    knob::Timeline t;
    for (const Step &s : OPERATOR) {
        t.at(sim::Tick(s.at * double(SECOND)), [s] {
            if (s.turn)
                encoder::turn(s.turn);
            else
                encoder::press();
        });
        t.at(sim::Tick((s.at + 0.45) * double(SECOND)), [&] {
            saw_jog_page = saw_jog_page || knob::shown()[1].substr(0, 3) == " Y:";
            saw_sub = saw_sub ||
                      (page_buf[0] == sd_file_name[0] && std::string(SD_Path) == "SD1:/DIR1/SUB");
            saw_refusal = saw_refusal || knob::shown()[1] == "FILE TYPE NOT MATCH!";
            flags_seen = color_change_flag ? color_change_flag : flags_seen;
        });
    }
    // From the first layer on: during the heat-and-wait of the start code the main
    // loop takes neither moves nor card work (BrowserBehindAHeatAndWait).
    constexpr size_t OPERATOR_FROM_LINE = 40;
    const std::vector<std::string> lines = sliced_lines("cube20.gcode");
    for (size_t i = 0; i < lines.size(); i++) {
        if (i == OPERATOR_FROM_LINE) t.start();
        const std::string reply = harness::command(lines[i], "ok", 30 * 60 * SECOND);
        ASSERT_NE(reply.find("ok"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(t.done());
    knob::settle(15 * SECOND);
    EXPECT_TRUE(saw_jog_page);
    EXPECT_TRUE(saw_sub);
    EXPECT_TRUE(saw_refusal);
    EXPECT_EQ(flags_seen, 3);
    EXPECT_EQ(color_change_flag, 0);
    EXPECT_EQ(page_stack_index, 0) << "back on the status screen";
    EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report();
    EXPECT_EQ(holdoff::watch.pin_change, 0u) << "the encoder's handlers never wait";
    EXPECT_LT(holdoff::watch.pin_change_late, 1 * MS);
    EXPECT_LT(holdoff::watch.temperature_late, 1 * MS);
    printf("held off by waits: temperature tick %.1f us, encoder %.1f us\n",
           double(holdoff::watch.temperature_late) / US,
           double(holdoff::watch.pin_change_late) / US);
}

}  // namespace
