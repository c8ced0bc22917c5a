// The menu tree: every page's items, exactly as the display shows them (leading
// spaces are part of the text), and the label sets that decorate rows and steer a
// press (part of the menu module). Entry 0 of each list is its back entry; a
// blank entry (" ") stands where a page has nothing to show for it.
#include <string.h>

#include "menu.h"

// Supplies the menu's page lists as plain text, where the same string is both what a row shows and
// the key that other code looks up. menu_value.cpp finds a row's value by its label, and where
// several lists share a label it also compares the title of the list. The three functions at the
// end test a label or title against the label sets, to decorate a row or steer a press. A label
// changed in one list therefore has to change in the sets, in the value table and in the title
// comparisons too. Each list ends with an empty string, which has to stay last.
const char MENU_STATUS_TITLE[] = "Info screen";
const char MENU_MAIN_TITLE[] = "Main";

// No rows: show_info_screen draws all four display rows of this page itself.
Page_item page_info[] = {""};

// The card entry ("SD Card" / "No SD Card") is changed by the card detection.
const char *page_main[] = {MENU_STATUS_TITLE, "Prepare", "Control", "Mixer", "SD Card", ""};

// ------------------------------------------------------------ Prepare
Page_item page_turn[] = {MENU_MAIN_TITLE, "Nozzle:", "Bed:", "Fan speed:", ""};
Page_item page_prepare[] = {MENU_MAIN_TITLE, "Disable Steppers", "Auto Home", "Preheat PLA",
                            "Preheat ABS",   "Cooldown",         "Move Axis", ""};
Page_item page_move[] = {"Prepare", "Move 10mm", "Move 1mm", "Move 0.1mm", ""};
Page_item page_move_10mm[] = {"Move Axis", "Move X", "Move Y", "Move Z", ""};
Page_item page_move_1mm[] = {"Move Axis",  "Move X",     "Move Y",     "Move Z",
                             "Extruder 0", "Extruder 1", "Extruder 2", ""};
Page_item page_move_01mm[] = {"Move Axis",  "Move X",     "Move Y",     "Move Z",
                              "Extruder 0", "Extruder 1", "Extruder 2", ""};
// Jog pages: the label on row 1 names the axis.
Page_item page_move_x[] = {" ", "X:", ""};
Page_item page_move_y[] = {" ", "Y:", ""};
Page_item page_move_z[] = {" ", "Z:", ""};
// The colon sets this row apart from the "Extruder 0" item of the move lists; the label sets hold
// only the form without it.
Page_item page_move_extruder0[] = {" ", "Extruder 0:", ""};
Page_item page_move_extruder1[] = {" ", "Extruder 1:", ""};
Page_item page_move_extruder2[] = {" ", "Extruder 2:", ""};

// ------------------------------------------------------------ Control
Page_item page_control[] = {
    MENU_MAIN_TITLE, "Temperature",      "Printer Settings", "Delta", "Motion",
    "Store Memory",  "Restore Defaults", "Version",          ""};
// Blank because value_adj clears the display and draws the model and firmware texts itself while
// the title is "Version".
Page_item page_version[] = {" ", ""};
// "Nozzle:", "Bed:" and "Fan speed:" also stand on the preheat lists. Under the title
// "Temperature" (or "Turn") they mean the live targets and the fan, so under_matches depends on
// that exact title.
Page_item page_temp[] = {
    "Control",  "Nozzle:", "Bed:",  "Fan speed:",       "Autotemp:",        "   Min:", "   Max:",
    "   Fact:", "N-PID",   "B-PID", "Preheat PLA Conf", "Preheat ABS Conf", ""};
Page_item page_npid[] = {"Temperature", "N-PID-P:", "N-PID-I:", "N-PID-D:", ""};
Page_item page_bpid[] = {"Temperature", "B-PID-P:", "B-PID-I:", "B-PID-D:", ""};
// The title "Preheat PLA Conf" leads these labels to Preheat_conf[0]: fan at index 0, nozzle at 1,
// bed at 2.
Page_item page_pla_conf[] = {"Temperature", "Fan speed:", "Nozzle:", "Bed:", ""};
// Same labels as the PLA list; only the title "Preheat ABS Conf" leads them to Preheat_conf[1]
// instead.
Page_item page_abs_conf[] = {"Temperature", "Fan speed:", "Nozzle:", "Bed:", ""};
// The six limit rows have entries in the value table. The home, motor direction and endstop rows
// have none, so value_row registers nothing for them.
Page_item page_printer[] = {"Control",
                            "X Max:",
                            "X Min:",
                            "Y Max:",
                            "Y Min:",
                            "Z Max:",
                            "Z Min:",
                            "Home X:",
                            "Home Y:",
                            "Home Z:",
                            "X Motor Dir:",
                            "Y Motor Dir:",
                            "Z Motor Dir:",
                            "E Motor Dir:",
                            "E1 Motor Dir:",
                            "E2 Motor Dir:",
                            "XmaxEndstop",
                            "XminEndstop",
                            "YmaxEndstop",
                            "YminEndstop",
                            "ZmaxEndstop",
                            "ZminEndstop",
                            ""};
Page_item page_endstop_status[] = {"Printer settings", "Logic level:", "Status:", ""};
// An edit here queues the main loop's geometry job. "Delta Radius:" edits only an error term: with
// smooth 175, effector 33, carriage 18 and error 0.5 its page shows 175 - 33 - 18 + 0.5 = 124.5,
// while this list shows the radius in use until the job has run.
Page_item page_delta[] = {"Control",       "Segments/sec:",  "Diagonal Rod:",
                          "Smooth offs:",  "Effector offs:", "Carriage offs:",
                          "Delta Radius:", "Print Radius:",  ""};
// Edits differ in when they take effect. Jerk and Amax values are written at once and their
// derived limits follow in the main loop; steps/mm and "Z offset:" are only asked for and set
// there. Raising the Z offset by 0.1 lowers the logical Z by 0.1 once the position is known.
Page_item page_motion[] = {"Control",       "Z offset:",
                           "Accel:",        "Vx-jerk:",
                           "Vy-jerk:",      "Vz-jerk:",
                           "Ve-jerk:",      "Vmax X:",
                           "Vmax Y:",       "Vmax Z:",
                           "Vmax E:",       "Vmin:",
                           "VTrav min:",    "Amax X:",
                           "Amax Y:",       "Amax Z:",
                           "Amax E:",       "A-retract:",
                           "Xsteps/mm:",    "Ysteps/mm:",
                           "Zsteps/mm:",    "Esteps/mm:",
                           "Home speed X:", "Home speed Y:",
                           "Home speed Z:", ""};

// ------------------------------------------------------------ Mixer
Page_item page_mixer[] = {
    "Prepare", "Filament 0:", "Filament 1:", "Filament 2:", "OFP", "Templates", "Custom", ""};
// The two limits are tied: Min 10 makes Max 100 - 2 x 10 = 80, and Max 82 makes Min (100 - 82) / 2
// = 9. Drawing either row's value also runs Mixer_Init with the step tick held off.
Page_item page_ofp_conf[] = {"Mixer", "OFP Max:", "OFP Min:", "Store Memory", ""};
Page_item page_template[] = {"Mixer",      "Template 1", "Template 2", "Template 3",
                             "Template 4", "Template 5", "Template 6", "Template 7",
                             "Template 8", "Custom 1",   "Custom 2",   "Custom 3",
                             "Custom 4",   "Custom 5",   "Custom 6",   ""};
Page_item page_custom[] = {"Mixer",         "Custom 1 Conf", "Custom 2 Conf", "Custom 3 Conf",
                           "Custom 4 Conf", "Custom 5 Conf", "Custom 6 Conf", ""};
// One list serves every custom configuration. field_of adds custom_conf_select - 1 to the first
// configuration's field, so configuration 3 uses element 2; outside the valid range there is no
// field and no value is drawn.
Page_item page_custom_conf[] = {
    "Custom", "Start Percent:", "End Percent:", "Start Height:", "End Height:", "Store Memory", ""};

// ------------------------------------------------------------ label sets
namespace {
// Items that open a list or a jog page: "~" at column 19.
Page_item OPENS_PAGE[] = {"Prepare",
                          "Turn",
                          "Control",
                          "SD Card",
                          "Mixer",
                          "Templates",
                          "Custom",
                          "Custom 1 Conf",
                          "Custom 2 Conf",
                          "Custom 3 Conf",
                          "Custom 4 Conf",
                          "Custom 5 Conf",
                          "Custom 6 Conf",
                          "OFP",
                          "Move Axis",
                          "Move 10mm",
                          "Move 1mm",
                          "Move 0.1mm",
                          "Move X",
                          "Move Y",
                          "Move Z",
                          "Extruder 0",
                          "Extruder 1",
                          "Extruder 2",
                          "Temperature",
                          "Motion",
                          "Printer Settings",
                          "Delta",
                          "N-PID",
                          "B-PID",
                          "Preheat PLA Conf",
                          "Preheat ABS Conf",
                          "XmaxEndstop",
                          "XminEndstop",
                          "YmaxEndstop",
                          "YminEndstop",
                          "ZmaxEndstop",
                          "ZminEndstop",
                          ""};
// Pages on which a press goes back whatever is selected.
Page_item PRESS_RETURNS[] = {"Move X",      "Move Y",      "Move Z",      "Extruder 0",
                             "Extruder 1",  "Extruder 2",  "N-PID-P:",    "N-PID-I:",
                             "N-PID-D:",    "B-PID-P:",    "B-PID-I:",    "B-PID-D:",
                             "Filament 0:", "Filament 1:", "Filament 2:", ""};
// Items shown but not pressable.
Page_item DISPLAY_ONLY[] = {"Autotemp:", "   Min:", "   Max:", "   Fact:", ""};

// Index 0 is a match too, as for "Move X", the first entry of PRESS_RETURNS, hence >= 0.
bool listed(Page_list list, const char *text) { return get_line_num(list, text) >= 0; }
}  // namespace

// Only the text counts, not the list it stands on, so a label gets the same answer on every page.
bool menu_opens_page(const char *item) { return listed(OPENS_PAGE, item); }
// Takes the title of the shown page, not the selected row.
bool menu_press_returns(const char *title) { return listed(PRESS_RETURNS, title); }
// The leading spaces are part of the label: pass "   Min:" as the list holds it.
bool menu_display_only(const char *item) { return listed(DISPLAY_ONLY, item); }
