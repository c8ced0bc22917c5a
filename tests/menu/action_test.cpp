// The menu's actions as a press leaves them: which page is shown after it, what it
// set at once and which lines it handed to the main loop; the gradient templates
// and their mark; the toggle items and their state texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adc.h"
#include "endstop.h"
#include "harness.h"
#include "menu_action.h"
#include "menu_helpers.h"
#include "setting.h"
#include "step_motor.h"

namespace {

using namespace menu_test;
using Items = std::vector<std::string>;

using MenuActions = OnTheBoard;

// ------------------------------------------------------------ actions
struct ActionCase {
    std::vector<const char *> path;  // the list the item is on, from "Main"
    // Has to match the item's text in page_buf exactly, since the test compares the two as whole
    // strings.
    const char *item;
    bool to_status;  // else the same list stays, the item still selected
    Items queued;    // lines handed to the main loop
};

// An empty path stands for the main list; back() on an empty vector would be undefined, hence the
// check.
void PrintTo(const ActionCase &c, std::ostream *os) {
    *os << c.item << " on " << (c.path.empty() ? "Main" : c.path.back());
}

// The lines are listed in the order they must be queued, line ends included. The preheat and
// cooldown items expect an empty list because they act at the press itself and hand nothing to the
// main loop.
const ActionCase ACTIONS[] = {
    {{"Prepare"}, "Disable Steppers", false, {"M400\r\n", "M18\r\n"}},
    {{"Prepare"}, "Auto Home", false, {"G28\r\n"}},
    {{"Prepare"}, "Preheat PLA", true, {}},
    {{"Prepare"}, "Preheat ABS", true, {}},
    {{"Prepare"}, "Cooldown", true, {}},
    {{"Control"}, "Store Memory", false, {"M500\r\n"}},
    {{"Control"}, "Restore Defaults", false, {"M502\r\n"}},
    {{"Mixer", "OFP"}, "Store Memory", false, {"M500\r\n"}},
    {{"Mixer", "Custom", "Custom 2 Conf"}, "Store Memory", false, {"M500\r\n"}},
};

// WithParamInterface adds GetParam to the ordinary fixture, so the same board set-up serves the
// TEST_F tests and this table.
class MenuAction : public MenuActions, public testing::WithParamInterface<ActionCase> {};

// Walks to the list, records it, chooses the item and then compares page and queue with the case.
TEST_P(MenuAction, LeavesItsPageAndQueuesItsLines) {
    const ActionCase &c = GetParam();
    ASSERT_TRUE(open_path(c.path));
    // Taken before the press, as the reference for an item that must leave its list unchanged.
    const Items list = list_shown(), before = titles();
    ASSERT_TRUE(choose(c.item));
    // Index 0 is the bottom of the page stack, the info screen; an action that only went back one
    // list would leave a higher index.
    if (c.to_status) {
        EXPECT_EQ(page_stack_index, 0);
    } else {
        EXPECT_EQ(titles(), before);
        EXPECT_EQ(list_shown(), list);
        EXPECT_EQ(page_buf[decoder.pointer_index], std::string(c.item))
            << "the selection stays on the item";
    }
    // Compares the whole list, so an extra line, a missing one or a swapped pair such as M18
    // before M400 fails, and so does any line from an item that should queue none.
    EXPECT_EQ(queued_lines(), c.queued);
}

// Without a name generator the tests are numbered by their place in the table, so inserting a row
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Items, MenuAction, testing::ValuesIn(ACTIONS));

TEST_F(MenuActions, PreheatSetsThePresetTargetsAndRegulatesThem) {
    // Both heaters start disabled so that the ENABLE found later can only come from the preheat.
    Setting.hotend_enable[NOZZLE0] = DISABLE;  // as an M104 without S leaves it
    Setting.hotend_enable[BED] = DISABLE;
    ASSERT_TRUE(open_path({"Prepare"}));
    ASSERT_TRUE(choose("Preheat ABS"));
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 240);
    EXPECT_EQ(Setting.targe_temperature[BED], 95);
    EXPECT_EQ(Setting.hotend_enable[NOZZLE0], ENABLE);
    EXPECT_EQ(Setting.hotend_enable[BED], ENABLE);
    // The preheat left for the info screen, so the path has to be walked again.
    ASSERT_TRUE(open_path({"Prepare"}));
    ASSERT_TRUE(choose("Preheat PLA"));
    // The second preset lowers both targets, 240 to 200 and 95 to 70, which shows that a preset
    // replaces the old targets and does not just raise them.
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 200);
    EXPECT_EQ(Setting.targe_temperature[BED], 70);
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[0]), 0)
        << "the preset's fan value is not applied";
}

// After a halt the item still behaves as usual on the display, returning to the info screen, but
// both targets stay 0.
TEST_F(MenuActions, NothingHeatsAfterATrip) {
    Printer_halt(HaltCause::THERMAL_RUNAWAY, NOZZLE0);
    ASSERT_TRUE(open_path({"Prepare"}));
    ASSERT_TRUE(choose("Preheat PLA"));
    EXPECT_EQ(page_stack_index, 0);
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 0);
    EXPECT_EQ(Setting.targe_temperature[BED], 0);
}

// The heaters stop heating at once: targets 0, regulation off, outputs 0; the fans
// run at full power.
TEST_F(MenuActions, CooldownSwitchesEveryHeaterOffAndTheFansOn) {
    // Every heater gets a target, regulation and a running output first, so the zeros checked
    // below are the work of the press.
    for (uint8_t h = 0; h < ADC_THERMISTORS; h++) {
        Setting.targe_temperature[h] = 150;
        Setting.hotend_enable[h] = ENABLE;
        Set_Hotend_Power(h, 3000);
    }
    // The fans start from 0 for the same reason: full power afterwards must come from the
    // cooldown.
    Set_All_Fan_Power(0);
    ASSERT_TRUE(open_path({"Prepare"}));
    ASSERT_TRUE(choose("Cooldown"));
    for (uint8_t h = 0; h < ADC_THERMISTORS; h++) {
        EXPECT_EQ(Setting.targe_temperature[h], 0) << int(h);
        EXPECT_EQ(Setting.hotend_enable[h], DISABLE) << int(h);
        EXPECT_EQ(timer_compare(Timer::TIM3, HEATER_PWM_CHANNEL[h]), 0) << int(h);
    }
    for (uint8_t f = 0; f < FAN_COUNT; f++)
        EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[f]), PWM_FULL);
}

// Commands wait in the tick's own queue while the main loop's is full, and go on in
// their order as it empties.
TEST_F(MenuActions, CommandsWaitForRoomAndKeepTheirOrder) {
    ASSERT_TRUE(open_path({"Control"}));
    // These items keep their list open, so five presses need one walk. Even rounds store and odd
    // ones restore, giving M500, M502, M500, M502, M500, an alternation in which a changed order
    // would show.
    for (int i = 0; i < 5; i++) ASSERT_TRUE(choose(i % 2 ? "Restore Defaults" : "Store Memory"));
    ASSERT_TRUE(open_path({"Prepare"}));
    for (int i = 0; i < 4; i++) ASSERT_TRUE(choose("Disable Steppers"));  // 13 lines in all
    // Five single lines and the first M400/M18 pair make seven. The next pair is held back as a
    // whole, so M400 is never queued without its M18.
    EXPECT_EQ(queued_lines(), (Items{"M500\r\n", "M502\r\n", "M500\r\n", "M502\r\n", "M500\r\n",
                                     "M400\r\n", "M18\r\n"}))
        << "a group that does not fit whole waits";
    // Counts groups, not lines: of the four pairs one was queued and three wait, and 7 + 3 * 2
    // gives the 13 lines.
    EXPECT_EQ(menu_commands_waiting, 3);
    Items ran;
    // Both conditions are needed: the main queue runs empty while groups still wait, and the last
    // group leaves the waiting queue before its lines have run.
    while (Command_queue_busy() || menu_commands_waiting) {
        // The lines are recorded before the passes below consume them.
        for (const std::string &line : queued_lines()) ran.push_back(line);
        while (Command_queue_busy()) main_loop_pass();
        // Moves waiting groups on once the main queue has room; without it the loop would not end.
        Menu_commands_tick();
    }
    EXPECT_EQ(ran, (Items{"M500\r\n", "M502\r\n", "M500\r\n", "M502\r\n", "M500\r\n", "M400\r\n",
                          "M18\r\n", "M400\r\n", "M18\r\n", "M400\r\n", "M18\r\n", "M400\r\n",
                          "M18\r\n"}));
}

// ------------------------------------------------------------ gradient templates
TEST_F(MenuActions, ATemplateChosenTwiceSwitchesItsGradientOnAndOff) {
    // A height other than 0, so that the copy checked below cannot be mistaken for an initial
    // value. 42.5 is exact in a float, so plain equality holds.
    Current_Position[Z_AXIS] = 42.5f;
    ASSERT_TRUE(open_path({"Mixer", "Templates"}));
    ASSERT_TRUE(choose("Template 3"));
    EXPECT_EQ(color_change_flag, 3);
    EXPECT_EQ(basic_axis_position[Z_AXIS], 42.5f) << "the gradient starts at the current height";
    EXPECT_EQ(titles(), (Items{"Info screen", "Main", "Mixer", "Templates"}));
    // The first row is the way back to the parent list. The selected row carries ">" in column 0
    // and the active gradient "*" in column 19; the other templates have no mark.
    EXPECT_EQ(screen(), (Items{" Mixer             ⑤", " Template 1         ",
                               " Template 2         ", ">Template 3        *"}));
    ASSERT_TRUE(choose("Template 3"));
    EXPECT_EQ(color_change_flag, 0);
    EXPECT_EQ(screen()[3], ">Template 3         ");
}

// Custom n gets the number 8 + n: Custom 2 is 10 and Custom 6 is 14. Only choosing the active
// entry again gives 0; choosing a different one changes the number directly.
TEST_F(MenuActions, ACustomGradientTakesTheNumbersAfterTheTemplates) {
    ASSERT_TRUE(open_path({"Mixer", "Templates"}));
    ASSERT_TRUE(choose("Template 8"));
    EXPECT_EQ(color_change_flag, 8);
    ASSERT_TRUE(choose("Custom 2"));  // another one replaces it
    EXPECT_EQ(color_change_flag, 10);
    EXPECT_EQ(screen()[3], ">Custom 2          *");
    ASSERT_TRUE(choose("Custom 6"));
    EXPECT_EQ(color_change_flag, 14);
    ASSERT_TRUE(choose("Custom 6"));
    EXPECT_EQ(color_change_flag, 0);
}

// ------------------------------------------------------------ toggle items
struct ToggleCase {
    std::vector<const char *> path;
    const char *item;
    // Must point into the global Setting, because the test turns it into a byte offset there.
    uint8_t *field;
    const char *shown_for_1;
    const char *shown_for_0;
};

// Takes back() unchecked, so each toggle case needs a path with at least one entry.
void PrintTo(const ToggleCase &c, std::ostream *os) { *os << c.item << " on " << c.path.back(); }

// The endstop pages share the item names "Logic level:" and "Status:", so the path decides which
// field a case is about.
const ToggleCase TOGGLES[] = {
    {{"Control", "Printer Settings"}, "Home X:", &Setting.home_position[X_AXIS], "Max", "Min"},
    {{"Control", "Printer Settings"}, "Home Z:", &Setting.home_position[Z_AXIS], "Max", "Min"},
    {{"Control", "Printer Settings"},
     "X Motor Dir:",
     &Setting.motor_direction[X_AXIS],
     "True",
     "False"},
    {{"Control", "Printer Settings"},
     "Z Motor Dir:",
     &Setting.motor_direction[Z_AXIS],
     "True",
     "False"},
    {{"Control", "Printer Settings"},
     "E2 Motor Dir:",
     &Setting.motor_direction[E2_AXIS],
     "True",
     "False"},
    {{"Control", "Printer Settings", "XminEndstop"},
     "Logic level:",
     &Setting.endstop_level[X_MIN],
     "High",
     "Low"},
    {{"Control", "Printer Settings", "YmaxEndstop"},
     "Logic level:",
     &Setting.endstop_level[Y_MAX],
     "High",
     "Low"},
    {{"Control", "Printer Settings", "ZminEndstop"},
     "Status:",
     &Setting.endstop_status[Z_MIN],
     "NO",
     "NC"},
    {{"Control", "Printer Settings", "ZmaxEndstop"},
     "Status:",
     &Setting.endstop_status[Z_MAX],
     "NO",
     "NC"},
};

class MenuToggle : public MenuActions, public testing::WithParamInterface<ToggleCase> {};

// The item's row shows the state right-aligned to column 18; a press flips the one
// field it names, and only that one, and the list stays.
TEST_P(MenuToggle, APressFlipsItsSettingAndItsStateText) {
    const ToggleCase &c = GetParam();
    ASSERT_TRUE(open_path(c.path));
    const setting_t before = Setting;
    const int row = row_of(c.item);
    ASSERT_GE(row, 0);
    // Two rounds show both state texts whichever value the setting starts with.
    for (int round = 0; round < 2; round++) {
        const uint8_t was = *c.field;
        // Copied anew each round, before the press, to become the expected settings.
        setting_t others = Setting;
        // The encoder moves relative to the selection; in the second round the difference is 0, as
        // the item is still selected.
        turn(row - decoder.pointer_index);
        const std::string shown = screen()[Page_sbuf.show_index];
        const std::string text = was ? c.shown_for_1 : c.shown_for_0;
        // The text must end in column 18 with column 19 blank: "Max" takes columns 16 to 18 and
        // "False" 14 to 18. The extra character in the substring is that blank.
        EXPECT_EQ(shown.substr(19 - text.size(), text.size() + 1), text + " ") << shown;
        press();
        EXPECT_EQ(*c.field, uint8_t(!was));
        // The field's byte offset within Setting locates the same byte in the copy. Only that byte
        // is updated, so the comparison below fails if any other one differs.
        reinterpret_cast<uint8_t *>(&others)[c.field - reinterpret_cast<uint8_t *>(&Setting)] =
            *c.field;
        EXPECT_EQ(memcmp(&others, &Setting, sizeof Setting), 0) << "no other setting changed";
        EXPECT_EQ(page_title(), std::string(c.path.back()));
        // Read without turning the encoder, so the press itself must have redrawn the row with the
        // new text.
        const std::string after = screen()[Page_sbuf.show_index];
        const std::string now = was ? c.shown_for_0 : c.shown_for_1;
        EXPECT_EQ(after.substr(19 - now.size(), now.size()), now) << after;
    }
    // Holds only for a field that starts as 0 or 1, since a flip yields nothing else.
    EXPECT_EQ(memcmp(&before, &Setting, sizeof Setting), 0)
        << "two presses leave the settings as they were";
}

INSTANTIATE_TEST_SUITE_P(Items, MenuToggle, testing::ValuesIn(TOGGLES));

// A new level or homing side is applied to the home-side inputs at once: the pull
// and the level that means "not at the switch" follow.
TEST_F(MenuActions, EndstopTogglesApplyTheInputsAtOnce) {
    // The test relies on Z homing to its maximum; otherwise the ZmaxEndstop page would not belong
    // to the home-side input.
    ASSERT_EQ(Setting.home_position[Z_AXIS], 1);
    // Brings the inputs in line with the current settings, so the pull and level read next are a
    // valid starting point.
    Endstop_Init();
    const PinMode pull = sim::pin_mode_of(Endstop_Pins[Z_MAX]);
    const uint8_t untriggered = normal_end_signal[Z_AXIS];
    ASSERT_TRUE(open_path({"Control", "Printer Settings", "ZmaxEndstop"}));
    ASSERT_TRUE(choose("Status:"));
    EXPECT_NE(sim::pin_mode_of(Endstop_Pins[Z_MAX]), pull);
    // The second press restores the pull, so the level is then toggled from the original status.
    ASSERT_TRUE(choose("Status:"));
    EXPECT_EQ(sim::pin_mode_of(Endstop_Pins[Z_MAX]), pull);
    ASSERT_TRUE(choose("Logic level:"));
    EXPECT_NE(normal_end_signal[Z_AXIS], untriggered);
    // This is the endstop page's row back to its parent list, spelled with a small "s" unlike that
    // list's title.
    ASSERT_TRUE(choose("Printer settings"));
    ASSERT_TRUE(choose("Home Z:"));  // now towards Z_MIN, whose level is applied
    // The untriggered signal is the inverse of the configured level: level 1 gives 0, level 0
    // gives 1. Only Z_MAX's level was toggled above, so the expected value is read from Z_MIN's
    // own setting.
    EXPECT_EQ(normal_end_signal[Z_AXIS], Setting.endstop_level[Z_MIN] == 1 ? 0 : 1);
}

}  // namespace
