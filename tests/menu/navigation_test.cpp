// The menu tree and its navigation: what each path of presses shows, the redraw
// (marker, back glyph, decorations, scrolling, clamping), the back rules, the
// card-print form of "Main" and the depth limit of the page stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_helpers.h"
#include "step_motor.h"

namespace {

using namespace menu_test;
using Items = std::vector<std::string>;

// ------------------------------------------------------------ the tree
struct TreeCase {
    std::vector<const char *> path;  // labels pressed after "Main" opened
    Items list;                      // the list then shown
};

void PrintTo(const TreeCase &c, std::ostream *os) {
    *os << "Main";
    for (const char *p : c.path) *os << " > " << p;
}

const TreeCase TREE[] = {
    {{}, {"Info screen", "Prepare", "Control", "Mixer", "SD Card"}},
    {{"Prepare"},
     {"Main", "Disable Steppers", "Auto Home", "Preheat PLA", "Preheat ABS", "Cooldown",
      "Move Axis"}},
    {{"Prepare", "Move Axis"}, {"Prepare", "Move 10mm", "Move 1mm", "Move 0.1mm"}},
    {{"Prepare", "Move Axis", "Move 10mm"}, {"Move Axis", "Move X", "Move Y", "Move Z"}},
    {{"Prepare", "Move Axis", "Move 1mm"},
     {"Move Axis", "Move X", "Move Y", "Move Z", "Extruder 0", "Extruder 1", "Extruder 2"}},
    {{"Prepare", "Move Axis", "Move 0.1mm"},
     {"Move Axis", "Move X", "Move Y", "Move Z", "Extruder 0", "Extruder 1", "Extruder 2"}},
    {{"Prepare", "Move Axis", "Move 10mm", "Move X"}, {" ", "X:"}},
    {{"Prepare", "Move Axis", "Move 10mm", "Move Y"}, {" ", "Y:"}},
    {{"Prepare", "Move Axis", "Move 10mm", "Move Z"}, {" ", "Z:"}},
    {{"Prepare", "Move Axis", "Move 1mm", "Extruder 0"}, {" ", "Extruder 0:"}},
    {{"Prepare", "Move Axis", "Move 0.1mm", "Extruder 1"}, {" ", "Extruder 1:"}},
    {{"Prepare", "Move Axis", "Move 0.1mm", "Extruder 2"}, {" ", "Extruder 2:"}},
    {{"Control"},
     {"Main", "Temperature", "Printer Settings", "Delta", "Motion", "Store Memory",
      "Restore Defaults", "Version"}},
    {{"Control", "Version"}, {" "}},
    {{"Control", "Temperature"},
     {"Control", "Nozzle:", "Bed:", "Fan speed:", "Autotemp:", "   Min:", "   Max:", "   Fact:",
      "N-PID", "B-PID", "Preheat PLA Conf", "Preheat ABS Conf"}},
    {{"Control", "Temperature", "N-PID"}, {"Temperature", "N-PID-P:", "N-PID-I:", "N-PID-D:"}},
    {{"Control", "Temperature", "B-PID"}, {"Temperature", "B-PID-P:", "B-PID-I:", "B-PID-D:"}},
    {{"Control", "Temperature", "Preheat PLA Conf"},
     {"Temperature", "Fan speed:", "Nozzle:", "Bed:"}},
    {{"Control", "Temperature", "Preheat ABS Conf"},
     {"Temperature", "Fan speed:", "Nozzle:", "Bed:"}},
    {{"Control", "Printer Settings"},
     {"Control",       "X Max:",       "X Min:",       "Y Max:",       "Y Min:",
      "Z Max:",        "Z Min:",       "Home X:",      "Home Y:",      "Home Z:",
      "X Motor Dir:",  "Y Motor Dir:", "Z Motor Dir:", "E Motor Dir:", "E1 Motor Dir:",
      "E2 Motor Dir:", "XmaxEndstop",  "XminEndstop",  "YmaxEndstop",  "YminEndstop",
      "ZmaxEndstop",   "ZminEndstop"}},
    {{"Control", "Printer Settings", "XmaxEndstop"},
     {"Printer settings", "Logic level:", "Status:"}},
    {{"Control", "Printer Settings", "ZminEndstop"},
     {"Printer settings", "Logic level:", "Status:"}},
    {{"Control", "Delta"},
     {"Control", "Segments/sec:", "Diagonal Rod:", "Smooth offs:", "Effector offs:",
      "Carriage offs:", "Delta Radius:", "Print Radius:"}},
    {{"Control", "Motion"},
     {"Control",    "Z offset:",  "Accel:",        "Vx-jerk:",      "Vy-jerk:",
      "Vz-jerk:",   "Ve-jerk:",   "Vmax X:",       "Vmax Y:",       "Vmax Z:",
      "Vmax E:",    "Vmin:",      "VTrav min:",    "Amax X:",       "Amax Y:",
      "Amax Z:",    "Amax E:",    "A-retract:",    "Xsteps/mm:",    "Ysteps/mm:",
      "Zsteps/mm:", "Esteps/mm:", "Home speed X:", "Home speed Y:", "Home speed Z:"}},
    {{"Mixer"},
     {"Prepare", "Filament 0:", "Filament 1:", "Filament 2:", "OFP", "Templates", "Custom"}},
    {{"Mixer", "OFP"}, {"Mixer", "OFP Max:", "OFP Min:", "Store Memory"}},
    {{"Mixer", "Templates"},
     {"Mixer", "Template 1", "Template 2", "Template 3", "Template 4", "Template 5", "Template 6",
      "Template 7", "Template 8", "Custom 1", "Custom 2", "Custom 3", "Custom 4", "Custom 5",
      "Custom 6"}},
    {{"Mixer", "Custom"},
     {"Mixer", "Custom 1 Conf", "Custom 2 Conf", "Custom 3 Conf", "Custom 4 Conf", "Custom 5 Conf",
      "Custom 6 Conf"}},
    {{"Mixer", "Custom", "Custom 4 Conf"},
     {"Custom", "Start Percent:", "End Percent:", "Start Height:", "End Height:", "Store Memory"}},
};

class MenuTree : public testing::TestWithParam<TreeCase> {};

TEST_P(MenuTree, APathOfPressesShowsItsList) {
    ASSERT_TRUE(open_path(GetParam().path));
    EXPECT_EQ(list_shown(), GetParam().list);
    Items expected_titles = {"Info screen", "Main"};
    for (const char *p : GetParam().path) expected_titles.push_back(p);
    EXPECT_EQ(titles(), expected_titles);
}

INSTANTIATE_TEST_SUITE_P(Paths, MenuTree, testing::ValuesIn(TREE));

// The back entry goes to the page below whatever its text says, and shows that
// page's list again.
TEST(MenuBack, TheBackEntryReturnsToThePageBelow) {
    ASSERT_TRUE(open_path({"Mixer"}));
    ASSERT_TRUE(choose("Prepare"));  // the back entry's text
    EXPECT_EQ(titles(), (Items{"Info screen", "Main"}));
    EXPECT_EQ(list_shown(), (Items{"Info screen", "Prepare", "Control", "Mixer", "SD Card"}));
    ASSERT_TRUE(open_path({"Control", "Printer Settings", "YminEndstop"}));
    ASSERT_TRUE(choose("Printer settings"));
    EXPECT_EQ(titles(), (Items{"Info screen", "Main", "Control", "Printer Settings"}));
    EXPECT_EQ(list_shown().size(), 22u);
    ASSERT_TRUE(choose("Control"));
    ASSERT_TRUE(choose("Main"));
    ASSERT_TRUE(choose("Info screen"));
    EXPECT_EQ(page_stack_index, 0);
    EXPECT_EQ(list_shown(), Items{});
}

// On a jog page a press goes back whatever is selected.
TEST(MenuBack, AJogPageReturnsOnAnyPress) {
    ASSERT_TRUE(open_path({"Prepare", "Move Axis", "Move 1mm", "Extruder 1"}));
    turn(1);
    EXPECT_EQ(decoder.pointer_index, 1);
    press();
    EXPECT_EQ(page_title(), std::string("Move 1mm"));
    EXPECT_EQ(list_shown().size(), 7u);
}

TEST(MenuBack, DisplayOnlyItemsAndNoCardDoNothing) {
    ASSERT_TRUE(open_path({"Control", "Temperature"}));
    for (const char *item : {"Autotemp:", "   Min:", "   Max:", "   Fact:"}) {
        ASSERT_TRUE(choose(item));
        EXPECT_EQ(titles(), (Items{"Info screen", "Main", "Control", "Temperature"})) << item;
    }
    page_main[4] = "No SD Card";
    ASSERT_TRUE(open_path({}));
    ASSERT_TRUE(choose("No SD Card"));
    EXPECT_EQ(titles(), (Items{"Info screen", "Main"}));
    EXPECT_EQ(list_shown(), (Items{"Info screen", "Prepare", "Control", "Mixer", "No SD Card"}));
    page_main[4] = "SD Card";
}

// ------------------------------------------------------------ redraw
TEST(MenuRedraw, MainShowsTheBackGlyphAndArrows) {
    ASSERT_TRUE(open_path({}));
    EXPECT_EQ(screen(), (Items{"⑤Info screen       ⑤", " Prepare           →",
                               " Control           →", " Mixer             →"}));
    turn(2);
    EXPECT_EQ(screen(), (Items{" Info screen       ⑤", " Prepare           →",
                               ">Control           →", " Mixer             →"}));
}

// A 25-entry list: forward scrolls a line each time the selection passes row 3;
// backward moves the marker up and scrolls only past row 0.
TEST(MenuRedraw, ScrollingAListOfTwentyFive) {
    ASSERT_TRUE(open_path({"Control", "Motion"}));
    ASSERT_EQ(list_shown().size(), 25u);
    const Items all = list_shown();
    // Every value of the list is 0 here (the settings are not loaded): "0.00" for
    // the Z offset and the step scales, "0" for the rest, ending at column 18.
    auto value_of = [](const std::string &label) -> std::string {
        if (label == "Control") return "";
        return label == "Z offset:" || label.find("steps/mm") != std::string::npos ? "0.00" : "0";
    };
    auto shown_from = [&](size_t first, int marked) {
        Items rows;
        for (size_t r = 0; r < 4; r++) {
            std::string row = std::string(r == size_t(marked) ? ">" : " ") + all[first + r];
            const std::string value = value_of(all[first + r]);
            row.resize(19 - value.size(), ' ');
            row += value + " ";
            if (first == 0 && r == 0) row = row.substr(0, 19) + "⑤";
            rows.push_back(row);
        }
        return rows;
    };
    for (int step = 1; step <= 24; step++) {
        turn(1);
        const size_t first = step < 4 ? 0 : size_t(step - 3);
        EXPECT_EQ(Page_sbuf.first_line, first) << step;
        EXPECT_EQ(Page_sbuf.show_index, step < 4 ? step : 3) << step;
        EXPECT_EQ(screen(), shown_from(first, Page_sbuf.show_index)) << step;
    }
    turn(3);  // at the last entry: stays
    EXPECT_EQ(decoder.pointer_index, 24);
    EXPECT_EQ(Page_sbuf.first_line, 21);
    turn(-3);  // the marker moves up, no scroll
    EXPECT_EQ(Page_sbuf.first_line, 21);
    EXPECT_EQ(Page_sbuf.show_index, 0);
    turn(-1);  // past row 0: the selection is shown on row 0
    EXPECT_EQ(Page_sbuf.first_line, 20);
    EXPECT_EQ(Page_sbuf.show_index, 0);
    EXPECT_EQ(screen(), shown_from(20, 0));
    turn(-30);  // at the first entry: stays
    EXPECT_EQ(decoder.pointer_index, 0);
    EXPECT_EQ(Page_sbuf.first_line, 0);
    EXPECT_EQ(screen()[0], "⑤Control           ⑤");
}

TEST(MenuRedraw, TemplatesMarkTheActiveOne) {
    ASSERT_TRUE(open_path({"Mixer", "Templates"}));
    color_change_flag = 3;
    turn(2);
    EXPECT_EQ(screen(), (Items{" Mixer             ⑤", " Template 1         ",
                               ">Template 2         ", " Template 3        *"}));
    color_change_flag = 0;
    display_ui();
    EXPECT_EQ(screen()[3], " Template 3         ");
}

TEST(MenuRedraw, AutotempRowsShowFixedValues) {
    ASSERT_TRUE(open_path({"Control", "Temperature"}));
    turn(7);
    EXPECT_EQ(screen(), (Items{" Autotemp:      Off ", "  ⓪ Min:        210 ",
                               "  ⓪ Max:        250 ", "> ⓪ Fact:           "}));
    // The back entry "Control" is also a label that opens a page: its arrow is
    // covered by the back glyph while the list is at its top.
    turn(-10);
    EXPECT_EQ(screen()[0], "⑤Control           ⑤");
}

// ------------------------------------------------------------ Main during a card print
TEST(MenuMain, DuringACardPrintMainOffersThePrintControls) {
    sd_print_flag = 1;
    ASSERT_TRUE(open_path({}));
    EXPECT_EQ(list_shown(),
              (Items{"Info screen", "Turn", "Control", "Mixer", "Pause Print", "Stop Print"}));
    ASSERT_TRUE(choose("Turn"));
    EXPECT_EQ(list_shown(), (Items{"Main", "Nozzle:", "Bed:", "Fan speed:"}));
    ASSERT_TRUE(choose("Main"));
    pause_flag = 1;
    ASSERT_TRUE(choose("Info screen"));
    press();
    EXPECT_EQ(list_shown(),
              (Items{"Info screen", "Turn", "Control", "Mixer", "Resume Print", "Stop Print"}));
    pause_flag = 0;
    sd_print_flag = 0;
    ASSERT_TRUE(choose("Info screen"));
    press();
    EXPECT_EQ(list_shown(), (Items{"Info screen", "Prepare", "Control", "Mixer", "SD Card"}));
}

// ------------------------------------------------------------ the card slot
TEST(MenuCard, ACardChangeRelabelsMainAndSaysSo) {
    ASSERT_TRUE(open_path({}));
    sd_plug_detect();  // the simulated slot is empty
    EXPECT_STREQ(message, "SD Card Removed!");
    EXPECT_STREQ(page_main[4], "No SD Card");
    EXPECT_EQ(Page_refresh_flag, 1);
    display_refresh();  // the system tick's refresh the flag asks for changes the shown row
    EXPECT_EQ(list_shown()[4], "No SD Card");
    // During a print the shown row is the print control and stays.
    sd_print_flag = 1;
    page_main[4] = "SD Card";
    ASSERT_TRUE(open_path({}));
    ASSERT_EQ(list_shown()[4], "Pause Print");
    sd_plug_detect();
    display_refresh();
    EXPECT_EQ(list_shown()[4], "Pause Print");
    EXPECT_STREQ(page_main[4], "No SD Card");
    sd_print_flag = 0;
    // On another page the shown list is left alone.
    ASSERT_TRUE(open_path({"Prepare"}));
    sd_plug_detect();
    display_refresh();
    EXPECT_EQ(list_shown()[4], "Preheat ABS");
}

// ------------------------------------------------------------ the stack
// 19 open pages are the most: a press that would open a twentieth does nothing.
TEST(MenuStack, APushBeyondTwentyEntriesIsRefused) {
    ASSERT_TRUE(open_path({"Control", "Temperature"}));
    while (page_stack_index < PAGE_STACK_ENTRIES - 1) {
        page_stack_index++;
        strcpy(page_stack[page_stack_index], "Temperature");
    }
    ASSERT_TRUE(choose("N-PID"));
    EXPECT_EQ(page_stack_index, PAGE_STACK_ENTRIES - 1);
    EXPECT_STREQ(page_title(), "Temperature");
    EXPECT_EQ(list_shown()[1], "Nozzle:");
    ASSERT_TRUE(choose("Control"));  // back still works
    EXPECT_EQ(page_stack_index, PAGE_STACK_ENTRIES - 2);
}

// ------------------------------------------------------------ periodic work
TEST(MenuTimers, OnlyTheMixerListIsRedrawnEveryTenthOfASecond) {
    for (auto path : {std::vector<const char *>{"Mixer"}, std::vector<const char *>{"Control"}}) {
        ASSERT_TRUE(open_path(path));
        Page_refresh_flag = 0;
        page_nomal_refresh();
        EXPECT_EQ(Page_refresh_flag, strcmp(path[0], "Mixer") == 0 ? 1 : 0) << path[0];
    }
}

}  // namespace
