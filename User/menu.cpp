// The page model, press handling and the redraw of the menu (part of the menu module).
#include "menu.h"

#include <string.h>

#include "LCD2004.h"
#include "MMC_SD.h"
#include "main.h"
#include "menu_action.h"
#include "menu_sd.h"
#include "rotary_encoder.h"
#include "step_motor.h"

// Holds the menu's navigation state and turns knob presses into page changes and redraws. A press
// changes the title stack first; the new top title is then looked up in a rule table, and the rule
// found loads a list into the row buffer or runs an action. Drawing works from that state: it
// bounds the selection, scrolls a four-row window, draws rows and marker, then lets the value code
// draw over them. Titles are copied while rows are borrowed pointers, so a title has to be pushed
// before a rule replaces the rows it came from.
const char *page_buf[PAGE_BUF_ROWS];
char page_stack[PAGE_STACK_ENTRIES][PAGE_TEXT_CHARS] = {"Info screen"};
uint8_t page_stack_index;
Page_struct Page_sbuf;
uint8_t custom_conf_select;
uint8_t dir_layer;

namespace {
constexpr char EMPTY[] = "";
constexpr uint8_t ITEM_COLUMN = 1;
// Column 1 plus 18 characters ends at column 18, which leaves column 0 to the selection marker and
// column 19 to the arrow, star or back glyph. Directory rows give one more column to the folder
// glyph, hence 17 characters from column 2.
constexpr uint8_t ITEM_CHARS = 18;
constexpr uint8_t DIRECTORY_COLUMN = 2;
constexpr uint8_t DIRECTORY_CHARS = 17;
constexpr uint8_t DECORATION_COLUMN = 19;
constexpr uint8_t VALUE_END = 19;          // right-aligned texts end in the column before
// Entry 0 is the status screen and entry 1 is "Main", so the card page opened from "Main" lands on
// entry 2.
constexpr uint8_t CARD_BROWSER_DEPTH = 2;  // stack entry of "SD Card" while it is open

// Gives an empty text for a row out of range or still null, as all rows are before the first
// page_buf_copy, so callers can read the first character without a test.
const char *row_text(int row) {
    return row >= 0 && row < PAGE_BUF_ROWS && page_buf[row] ? page_buf[row] : EMPTY;
}
bool is(const char *a, const char *b) { return menu_text_is(a, b); }

// Does no bounds check: page_enter tests for room first, and press_target calls it directly only
// from index 0.
void push_title(const char *text) {
    page_stack_index = uint8_t(page_stack_index + 1);
    strncpy(page_stack[page_stack_index], text, PAGE_TEXT_CHARS - 1);
    // strncpy writes no terminator when the text has 49 characters or more, so the last byte is
    // set here; a longer title is cut to 49.
    page_stack[page_stack_index][PAGE_TEXT_CHARS - 1] = 0;
}
}  // namespace

// ------------------------------------------------------------ page model
void page_buf_copy(Page_list list) {
    // Clearing all rows first keeps the tail of a longer previous list from showing up behind a
    // shorter new one.
    for (const char *&row : page_buf) row = EMPTY;
    // Stops one row short of the buffer, so at most 128 items are taken and the last row stays
    // empty as the end mark. The pointers are copied, not the texts: a later change of an entry in
    // the source list does not reach the shown rows.
    for (int i = 0; i < PAGE_BUF_ROWS - 1 && list[i][0]; i++) page_buf[i] = list[i];
    decoder.pointer_index = 0;
    Page_sbuf.select_index = 0;
    // Drops a detent still pending from the page being left, so that it does not act on the new
    // one.
    decoder.decoder_turn_flag = 0;
    Page_sbuf.first_line = 0;
}

// Relies on the closing "" of the list; there is no other bound.
int sizeof_strbuf(Page_list list) {
    int n = 0;
    while (list[n][0]) n++;
    return n;
}

// Counts the back entry too: a page with "back" and four items gives 5, and its last selectable
// index is 4.
int sizeof_sbuf() {
    int n = 0;
    while (n < PAGE_BUF_ROWS && row_text(n)[0]) n++;
    return n;
}

// Returns -1 when the text is not found. An empty text is not found either, because the loop stops
// at the empty entry before comparing it.
int16_t get_line_num(Page_list list, const char *text) {
    for (int16_t i = 0; list[i][0]; i++)
        if (list[i][0] == text[0] && strcmp(list[i], text) == 0) return i;
    return -1;
}

// Replaces the row's pointer, so `to` must outlive the page. The source list keeps its own label,
// and loading it again undoes the change.
void str_change(uint8_t row, const char *from, const char *to) {
    if (row < PAGE_BUF_ROWS && is(row_text(row), from)) page_buf[row] = to;
}

// The stack holds the status screen and at most 19 open pages.
bool page_enter() {
    if (page_stack_index + 1 >= PAGE_STACK_ENTRIES) return false;
    push_title(row_text(Page_sbuf.select_index));
    return true;
}

// Leaves the rows as they are: the page below gets its list back when its title is looked up in
// the rules. At index 0 nothing happens, so the status title cannot be popped.
void page_exit() {
    if (page_stack_index == 0) return;
    page_stack[page_stack_index][0] = 0;
    page_stack_index = uint8_t(page_stack_index - 1);
}

const char *page_title() { return page_stack[page_stack_index]; }

void page_go_info() {
    // Wipes the titles above the root as well, so the way back from any depth is one step and no
    // old title remains in the stack.
    memset(page_stack, 0, sizeof page_stack);
    strcpy(page_stack[0], MENU_STATUS_TITLE);
    page_stack_index = 0;
    page_buf_copy(page_info);
    LCD_Clear();
}

// The entry carries one of two labels depending on the card, so both are tried; the row itself is
// the same either way.
int16_t page_main_card_row() {
    const int16_t row = get_line_num(page_main, "SD Card");
    return row >= 0 ? row : get_line_num(page_main, "No SD Card");
}

// During a card print "Main" offers the print controls: "Turn" for "Prepare", and
// "Pause Print" or "Resume Print" and "Stop Print" from the card entry's row.
void page_main_show() {
    page_buf_copy(page_main);
    if (sd_print_flag != 1) return;
    // If "Prepare" were absent, -1 would become 255 in the cast, which str_change rejects because
    // it is not below 129.
    str_change(uint8_t(get_line_num(page_main, "Prepare")), "Prepare", "Turn");
    const int16_t card = page_main_card_row();
    // "Stop Print" takes the row after the card entry, so that row has to exist in the buffer too.
    if (card < 0 || card + 1 >= PAGE_BUF_ROWS) return;
    page_main_pause_row();
    page_buf[card + 1] = "Stop Print";
}

// Overwrites the card entry's row in the shown buffer, not in page_main, so it is meant for when
// "Main" with the print controls is loaded.
void page_main_pause_row() {
    const int16_t card = page_main_card_row();
    if (card >= 0) page_buf[card] = pause_flag == 1 ? "Resume Print" : "Pause Print";
}

// Loads the rows without touching the stack, whose first entry is already the status title from
// its initialiser.
void page_init() {
    page_buf_copy(page_info);
    strncpy(message, machine_name, sizeof message - 1);
}

// The mixing rates follow the running mix, a jog page's position the moves.
void page_nomal_refresh() {
    // Requests a redraw instead of drawing, so the work is done by display_refresh along with
    // other requests; page_info_refresh below draws at once.
    if (is(page_title(), "Mixer") || Menu_jog_page_shown()) Page_refresh_flag = 1;
}

void page_info_refresh() {
    if (is(page_title(), MENU_STATUS_TITLE)) show_info_screen();
}

// ------------------------------------------------------------ press handling
namespace {

struct Menu_rule;
using Rule_action = void (*)(const Menu_rule &rule);

// One rule of the dispatch table: a press whose target is `label` (or, with no
// label, for which `applies` holds) runs `act`.
struct Menu_rule {
    // Null marks a rule chosen by `applies`, which must then be set, because rule_for calls it
    // without a test.
    const char *label;
    Rule_action act;
    Page_list list = nullptr;  // the list `act` opens
    uint8_t number = 0;        // which of a family (custom configuration 1..6)
    bool (*applies)() = nullptr;
};

void to_status(const Menu_rule &) { page_go_info(); }
// Also runs when a press goes back to a page, since the uncovered title is looked up the same way;
// the parent therefore reopens with its back entry selected and unscrolled.
void open_list(const Menu_rule &rule) { page_buf_copy(rule.list); }
// The press has already pushed "No SD Card" as a title; popping it again leaves "Main" shown, with
// its rows and selection untouched.
void back_down(const Menu_rule &) { page_exit(); }

// A value page: its own list, or the list below kept (the editor draws the page).
void open_value(const Menu_rule &rule) {
    if (Page_list list = value_page_list(rule.label))
        page_buf_copy(list);
    else
        decoder.decoder_turn_flag = 0;  // opening the page steps nothing
}

// Turns a plain function without arguments into one with the rule signature at compile time, so
// the table needs no extra field for it.
template <void (*ACTION)()>
void action(const Menu_rule &) {
    ACTION();
}
// Templates pass 1 to 8 and the custom gradients follow on from there, so "Custom 1" is 9 and
// "Custom 6" is 14.
void gradient(const Menu_rule &rule) { Menu_gradient_toggle(rule.number); }

void open_main(const Menu_rule &) { page_main_show(); }

void open_custom_conf(const Menu_rule &rule) {
    page_buf_copy(rule.list);
    custom_conf_select = rule.number;
}

// Tests a fixed stack entry rather than the top title, so it stays true when pages are stacked
// above "SD Card". The index is compared first so that a shallower stack is not taken for an open
// browser.
bool card_browser_open() {
    return page_stack_index >= CARD_BROWSER_DEPTH && is(page_stack[CARD_BROWSER_DEPTH], "SD Card");
}

// First match wins. A card entry named like one of the labels before the browser's
// rule acts as that label.
const Menu_rule RULES[] = {
    {MENU_STATUS_TITLE, to_status},
    {"Prepare", open_list, page_prepare},
    {"Turn", open_list, page_turn},
    {"Control", open_list, page_control},
    {"No SD Card", back_down},
    {MENU_MAIN_TITLE, open_main, page_main},
    {"Pause Print", action<Menu_pause_print>},
    {"Resume Print", action<Menu_resume_print>},
    {"Stop Print", action<Menu_stop_print>},
    {"Disable Steppers", action<Menu_disable_steppers>},
    {"Auto Home", action<Menu_auto_home>},
    {"Preheat PLA", action<Menu_preheat_pla>},
    {"Preheat ABS", action<Menu_preheat_abs>},
    {"Cooldown", action<Menu_cooldown>},
    {"Mixer", open_list, page_mixer},
    {"Filament 0:", open_value},
    {"Filament 1:", open_value},
    {"Filament 2:", open_value},
    {"Templates", open_list, page_template},
    {"Custom", open_list, page_custom},
    {"Template 1", gradient, nullptr, 1},
    {"Template 2", gradient, nullptr, 2},
    {"Template 3", gradient, nullptr, 3},
    {"Template 4", gradient, nullptr, 4},
    {"Template 5", gradient, nullptr, 5},
    {"Template 6", gradient, nullptr, 6},
    {"Template 7", gradient, nullptr, 7},
    {"Template 8", gradient, nullptr, 8},
    {"Custom 1", gradient, nullptr, 9},
    {"Custom 2", gradient, nullptr, 10},
    {"Custom 3", gradient, nullptr, 11},
    {"Custom 4", gradient, nullptr, 12},
    {"Custom 5", gradient, nullptr, 13},
    {"Custom 6", gradient, nullptr, 14},
    {"Custom 1 Conf", open_custom_conf, page_custom_conf, 1},
    {"Custom 2 Conf", open_custom_conf, page_custom_conf, 2},
    {"Custom 3 Conf", open_custom_conf, page_custom_conf, 3},
    {"Custom 4 Conf", open_custom_conf, page_custom_conf, 4},
    {"Custom 5 Conf", open_custom_conf, page_custom_conf, 5},
    {"Custom 6 Conf", open_custom_conf, page_custom_conf, 6},
    {"Start Percent:", open_value},
    {"End Percent:", open_value},
    {"Start Height:", open_value},
    {"End Height:", open_value},
    {"OFP", open_list, page_ofp_conf},
    {"OFP Min:", open_value},
    {"OFP Max:", open_value},
    {"Temperature", open_list, page_temp},
    {"Nozzle:", open_value},
    {"Bed:", open_value},
    {"Fan speed:", open_value},
    {"N-PID", open_list, page_npid},
    {"N-PID-P:", open_value},
    {"N-PID-I:", open_value},
    {"N-PID-D:", open_value},
    {"B-PID", open_list, page_bpid},
    {"B-PID-P:", open_value},
    {"B-PID-I:", open_value},
    {"B-PID-D:", open_value},
    {"Preheat PLA Conf", open_list, page_pla_conf},
    {"Preheat ABS Conf", open_list, page_abs_conf},
    {"Motion", open_list, page_motion},
    {"Printer Settings", open_list, page_printer},
    {"Delta", open_list, page_delta},
    {"Segments/sec:", open_value},
    {"Diagonal Rod:", open_value},
    {"Smooth offs:", open_value},
    {"Effector offs:", open_value},
    {"Carriage offs:", open_value},
    {"Delta Radius:", open_value},
    {"Print Radius:", open_value},
    {"Store Memory", action<Menu_store_memory>},
    {"Restore Defaults", action<Menu_restore_defaults>},
    {"Version", open_list, page_version},
    {"Move Axis", open_list, page_move},
    {"Move 10mm", open_list, page_move_10mm},
    {"Move 1mm", open_list, page_move_1mm},
    {"Move 0.1mm", open_list, page_move_01mm},
    {"Move X", open_list, page_move_x},
    {"Move Y", open_list, page_move_y},
    {"Move Z", open_list, page_move_z},
    {"Extruder 0", open_list, page_move_extruder0},
    {"Extruder 1", open_list, page_move_extruder1},
    {"Extruder 2", open_list, page_move_extruder2},
    {"SD Card", action<Sd_browser_open>},
    {nullptr, action<Sd_browser_entry>, nullptr, 0, card_browser_open},
    {"Accel:", open_value},
    {"Vx-jerk:", open_value},
    {"Vy-jerk:", open_value},
    {"Vz-jerk:", open_value},
    {"Ve-jerk:", open_value},
    {"Vmax X:", open_value},
    {"Vmax Y:", open_value},
    {"Vmax Z:", open_value},
    {"Vmax E:", open_value},
    {"Vmin:", open_value},
    {"VTrav min:", open_value},
    {"Amax X:", open_value},
    {"Amax Y:", open_value},
    {"Amax Z:", open_value},
    {"Amax E:", open_value},
    {"A-retract:", open_value},
    {"Xsteps/mm:", open_value},
    {"Ysteps/mm:", open_value},
    {"Zsteps/mm:", open_value},
    {"Esteps/mm:", open_value},
    {"Home speed X:", open_value},
    {"Home speed Y:", open_value},
    {"Home speed Z:", open_value},
    {"X Max:", open_value},
    {"X Min:", open_value},
    {"Y Max:", open_value},
    {"Y Min:", open_value},
    {"Z Max:", open_value},
    {"Z Min:", open_value},
    {"Home X:", action<Menu_toggle>},
    {"Home Y:", action<Menu_toggle>},
    {"Home Z:", action<Menu_toggle>},
    {"X Motor Dir:", action<Menu_toggle>},
    {"Y Motor Dir:", action<Menu_toggle>},
    {"Z Motor Dir:", action<Menu_toggle>},
    {"E Motor Dir:", action<Menu_toggle>},
    {"E1 Motor Dir:", action<Menu_toggle>},
    {"E2 Motor Dir:", action<Menu_toggle>},
    {"XmaxEndstop", open_list, page_endstop_status},
    {"XminEndstop", open_list, page_endstop_status},
    {"YmaxEndstop", open_list, page_endstop_status},
    {"YminEndstop", open_list, page_endstop_status},
    {"ZmaxEndstop", open_list, page_endstop_status},
    {"ZminEndstop", open_list, page_endstop_status},
    {"Logic level:", action<Menu_toggle>},
    {"Status:", action<Menu_toggle>},
};

const Menu_rule *rule_for(const char *target) {
    for (const Menu_rule &rule : RULES) {
        // A label decides by text alone; only a rule without one asks its condition. The order of
        // the table therefore matters, and a new label placed after the browser's rule is not
        // reached while the card browser is open.
        if (rule.label ? is(rule.label, target) : rule.applies()) return &rule;
    }
    return nullptr;
}

// The title a press leads to, with the stack already changed; null for none.
const char *press_target() {
    // On the status screen the selected row plays no part: each press opens "Main".
    if (page_stack_index == 0) {
        push_title(MENU_MAIN_TITLE);
        return page_title();
    }
    // Going back returns the uncovered title, so its rule runs again and reloads that page's list.
    // From "Move X" opened under "Move 1mm", for example, the target is "Move 1mm" and its
    // distance page is loaded anew.
    if (Page_sbuf.select_index == 0 || menu_press_returns(page_title())) {
        page_exit();
        return page_title();
    }
    // Tested before the push, so a press on such a row leaves the stack alone; a full stack gives
    // null as well.
    if (menu_display_only(row_text(Page_sbuf.select_index))) return nullptr;
    return page_enter() ? page_title() : nullptr;
}

}  // namespace

// A target no rule knows stays the title over the unchanged list (the value editor
// recognises some titles by themselves). The page a press leaves is drawn in the
// next tick, so that no tick both looks the press up and draws (docs/panel.md).
void display_refresh() {
    Sd_browser_refresh();
    bool redraw = false;
    if (Page_refresh_flag == 1) {
        // Cleared before drawing, so a request raised while the redraw runs survives and leads to
        // another one.
        Page_refresh_flag = 0;
        redraw = true;
    }
    if (decoder.key_press == 1) {
        if (const char *target = press_target()) {
            if (const Menu_rule *rule = rule_for(target)) rule->act(*rule);
        }
        decoder.key_press = 0;
        // Set even when the press had no target. It also restores a redraw request that was taken
        // above and is dropped by the return.
        Page_refresh_flag = 1;
        return;
    }
    if (redraw) display_ui();
}

// ------------------------------------------------------------ redraw
namespace {

// Keeps the selection within the rows after free turning of the knob. With five rows, a pointer of
// 7 becomes 4 and one of -2 becomes the minimum; an empty list also gives the minimum.
void clamp_selection() {
    const int n = sizeof_sbuf();
    if (decoder.pointer_index < 1 || n == 0)
        decoder.pointer_index = Page_sbuf.min_menu_value;
    else if (decoder.pointer_index >= n - 1)
        decoder.pointer_index = n - 1;
}

// Moves the window only when the selection leaves it in the direction of the turn. With first_line
// 0 and the pointer going forward to 4, first_line becomes 1 and the marker sits on display row 3;
// turning back to 0 sets first_line to 0.
void scroll() {
    const int32_t selected = decoder.pointer_index;
    if (decoder.decoder_dir == DECODER_FORWARD &&
        selected - Page_sbuf.first_line >= PAGE_DISPLAY_ROWS)
        Page_sbuf.first_line = uint8_t(Page_sbuf.first_line + 1);
    else if (decoder.decoder_dir == DECODER_BACKWARD && selected < Page_sbuf.first_line)
        Page_sbuf.first_line = uint8_t(selected);
    const int32_t row = selected - Page_sbuf.first_line;
    Page_sbuf.show_index = uint8_t(row > PAGE_DISPLAY_ROWS - 1 ? PAGE_DISPLAY_ROWS - 1 : row);
}

void draw_rows() {
    const int n = sizeof_sbuf();
    for (uint8_t r = 0; r < PAGE_DISPLAY_ROWS; r++) {
        const int index = Page_sbuf.first_line + r;
        // The remaining display rows need no blanking, because LCD_Clear ran just before.
        if (index >= n) break;
        const char *item = row_text(index);
        if (Sd_browser_row_is_directory(index)) {
            Show_UI(r, DIRECTORY_COLUMN - 1, GLYPH_FOLDER);
            Show_String_len(r, DIRECTORY_COLUMN, item, DIRECTORY_CHARS);
        } else {
            Show_String_len(r, ITEM_COLUMN, item, ITEM_CHARS);
        }
        display_icon_value(r, item);
    }
}

void draw_marker() {
    if (is(page_title(), MENU_STATUS_TITLE)) return;
    // List entry 0 is the way back, so it is marked by the back glyph instead of '>'.
    if (decoder.pointer_index == 0)
        Show_UI(0, 0, GLYPH_BACK);
    else
        Show_Char(Page_sbuf.show_index, 0, '>');
    if (Page_sbuf.first_line == 0) Show_UI(0, DECORATION_COLUMN, GLYPH_BACK);
}

}  // namespace

void display_ui() {
    if (page_stack_index == 0) {
        show_info_screen();
    } else {
        clamp_selection();
        scroll();
        if (!value_page_shown()) {  // a value page is drawn whole by value_adj
            LCD_Clear();
            draw_rows();
            draw_marker();
        }
    }
    // Runs after the list so that what it draws lies on top, and on value pages it does the whole
    // drawing.
    value_adj();
    Sd_browser_draw();
    // Forgotten only after scroll has used it; otherwise a later redraw without a turn could
    // scroll the list again.
    decoder.decoder_dir = DECODER_NONE;
}

// The Autotemp rows show fixed texts: the feature is not built into this machine.
void display_icon_value(uint8_t row, const char *item) {
    if (menu_opens_page(item)) Show_Char(row, DECORATION_COLUMN, LCD_CHAR_RIGHT_ARROW);
    // Adding first_line turns the display row into a list index, which is what the flag is
    // compared with: with first_line 2, display row 1 is entry 3.
    if (is(page_title(), "Templates") && Page_sbuf.first_line + row == color_change_flag)
        Show_Char(row, DECORATION_COLUMN, '*');
    if (is(item, "Autotemp:")) {
        Show_String_right(row, VALUE_END, "Off");
    } else if (is(item, "   Min:") || is(item, "   Max:") || is(item, "   Fact:")) {
        Show_UI(row, 2, GLYPH_THERMOMETER);
        if (is(item, "   Min:")) Show_Int_right(row, VALUE_END, "%3d", 210);
        if (is(item, "   Max:")) Show_Int_right(row, VALUE_END, "%3d", 250);
    }
    if (const char *state = Menu_toggle_state(item, page_title()))
        Show_String_right(row, VALUE_END, state);
    value_row(row, item);
}

// ------------------------------------------------------------ card slot
// Runs in the main loop. The shown "Main" and an open browser are the system
// tick's: it follows the new label at its next refresh (Sd_browser_refresh).
void sd_plug_detect() {
    // Found under the old label, before that entry is rewritten below.
    const int16_t row = page_main_card_row();
    SD_Select_Init();
    const bool ready = sd_status == 0;
    memset(message, 0, sizeof message);
    strcpy(message, ready ? "SD Card OK!" : "SD Card Removed!");
    if (row >= 0) page_main[row] = ready ? "SD Card" : "No SD Card";
    Sd_browser_card_changed();
    // Raised after the label and browser updates, so the system tick, which can interrupt this
    // loop, does not use up the request before they are in place.
    Page_refresh_flag = 1;
    message_refresh();
}
