// The LCD menu: a tree of pages keyed by text, and the status screen at its root.
//
// Every page but the status screen ("Info screen") is a list of items shown four
// rows at a time. A page is known by its title, the text of the item that opened
// it; page_stack holds the titles from the status screen to the shown page. A
// press acts on the selected item: entry 0 of every list goes back; any other item
// is pushed as the new title and the first rule of the dispatch table (menu.cpp)
// whose label matches it runs: it opens a list, returns to the status screen, or
// acts (value pages, actions and the card browser come with the value editor).
//
// Contexts: everything here runs in the system tick (display_refresh when
// Page_refresh_flag is set, the 0.1 s, 0.5 s and 10 s timers), except page_init at
// start-up and message_refresh, which any context may call. Work in the tick is
// bounded: it draws into the display shadow, and commands it issues go to the main
// loop (Command_queue_post, main.h), so no menu work waits in the tick.
//
// Shared: `message` (written by the main loop's commands and sd_plug_detect, read
// here whole at each redraw); page_main's card entry and Page_refresh_flag (also
// set by sd_plug_detect, single stores); show_print_percent_flag and print_percent
// (sd_print.h); the feed-rate factor `percentage` (written here and by M220, read
// by the planner).
#pragma once

#include <stdint.h>
#include <string.h>

constexpr uint8_t PAGE_BUF_ROWS = 129;
constexpr uint8_t PAGE_STACK_ENTRIES = 20;
constexpr uint8_t PAGE_TEXT_CHARS = 50;  // 49 and the terminator
constexpr uint8_t PAGE_DISPLAY_ROWS = 4;

struct Page_struct {
    const char *name;        // not used by the navigation
    uint8_t first_line;      // list index shown on display row 0
    uint8_t min_menu_value;  // lowest selectable index, 0
    uint8_t max_menu_value;  // not used by the navigation
    uint8_t refresh_flag;    // not used by the navigation
    uint8_t show_index;      // display row (0..3) of the selected item
    uint8_t select_index;    // list index captured when the switch was pressed
    const char *page[20];    // not used by the navigation
};

// The items of the shown page. A row points at its text, which stays put while the
// page is shown (a list of menu_tree.cpp, a fixed label, a row of the card
// listing); an empty text (never a null pointer) ends the list.
extern const char *page_buf[PAGE_BUF_ROWS];
extern char page_stack[PAGE_STACK_ENTRIES][PAGE_TEXT_CHARS];
extern uint8_t page_stack_index;  // 0 = the status screen is shown
extern Page_struct Page_sbuf;
extern uint8_t custom_conf_select;  // 1..6: the custom configuration being edited
extern uint8_t dir_layer;           // depth of the listed card directory (card browser)
extern const char machine_name[];   // the product line, the status message at start-up

// ------------------------------------------------------------ the tree (menu_tree.cpp)
// Each list ends with "". page_main's card entry changes between "SD Card" and
// "No SD Card" with the card.
using Page_item = const char *const;
using Page_list = Page_item *;
extern const char *page_main[];
extern Page_item page_info[], page_turn[], page_prepare[], page_move[], page_move_10mm[],
    page_move_1mm[], page_move_01mm[], page_move_x[], page_move_y[], page_move_z[],
    page_move_extruder0[], page_move_extruder1[], page_move_extruder2[], page_control[],
    page_version[], page_temp[], page_npid[], page_bpid[], page_pla_conf[], page_abs_conf[],
    page_printer[], page_endstop_status[], page_delta[], page_motion[], page_mixer[],
    page_ofp_conf[], page_template[], page_custom[], page_custom_conf[];
extern const char MENU_STATUS_TITLE[];  // "Info screen"
extern const char MENU_MAIN_TITLE[];    // "Main"
// Labels that draw "~" at column 19, titles on which a press always goes back, and
// items a press ignores.
bool menu_opens_page(const char *item);
bool menu_press_returns(const char *title);
bool menu_display_only(const char *item);

// Text keys compared: most labels differ in their first character, and that test
// spares the call.
inline bool menu_text_is(const char *a, const char *b) { return a[0] == b[0] && strcmp(a, b) == 0; }

// ------------------------------------------------------------ page model
void page_buf_copy(Page_list list);  // rows from the list; selection and scroll reset
int sizeof_strbuf(Page_list list);
int sizeof_sbuf();
int16_t get_line_num(Page_list list, const char *text);
void str_change(uint8_t row, const char *from, const char *to);
bool page_enter();  // the selected row becomes the top title; false when the stack is full
void page_exit();
const char *page_title();  // the top title
void page_go_info();
void page_init();
int16_t page_main_card_row();  // the row of "SD Card" / "No SD Card" in page_main
void page_main_show();         // "Main" loaded, with the print controls during a print
void page_main_pause_row();    // the shown "Main"'s pause row for the job's state
void page_nomal_refresh();     // 0.1 s: a redraw of "Mixer"
void page_info_refresh();      // 0.5 s: the status screen, when shown
void display_refresh();        // a press handled (drawn at the next call), or the redraw
void display_ui();
void display_icon_value(uint8_t row, const char *item);
void value_adj();  // value pages, jogs and the version page drawn over the list

// ------------------------------------------------------------ value pages (menu_value.cpp)
// One pending detent applied to `value`: a step towards the limit it points at, or
// the limit itself once the value is there (so a value just inside a limit can end
// one step past it). Consumes the detent and puts the selection on the back entry.
float value_turn(float min, float max, float rate, float value);
// The list a value page opens with; null for a label that is no value page and for
// the two pages that keep the list below ("Filament 2:", "Z offset:").
Page_list value_page_list(const char *label);
// Whether the shown page is one value_adj draws whole (display_ui then draws no list).
bool value_page_shown();
// A list row that shows a value (display_icon_value): the value is drawn by the
// system ticks that follow, one row each (Value_edits_tick).
void value_row(uint8_t row, const char *item);
extern uint8_t value_rows_pending;  // system tick only
void Value_rows_draw();
// Edits the tick cannot finish (step scale, logical Z, delta geometry, derived limits):
// one main-loop job queued behind the menu's commands, tried again each tick while the
// queue is full. value_job_retry: system tick only. Value_edits_tick: every system tick.
void Value_edits_job();  // main loop, in its turn among the menu's lines
extern volatile uint8_t value_job_retry;
void Value_edits_retry();
inline void Value_edits_tick() {
    if (value_job_retry) Value_edits_retry();
    if (value_rows_pending) Value_rows_draw();
}
// Card inserted or removed (main loop, after SD_Card_detect saw the change): the
// volume is chosen again, "Main" shows "SD Card" or "No SD Card" and the status
// message says "SD Card OK!" or "SD Card Removed!".
void sd_plug_detect();

// ------------------------------------------------------------ status screen (menu_status.cpp)
void show_info_screen();
// Asks for the status screen's message row to be drawn again (any context); the
// system tick draws it in Status_message_tick.
extern volatile uint8_t message_redraw;  // set by message_refresh, cleared by the tick
void message_refresh();
void Status_message_draw();
inline void Status_message_tick() {
    if (message_redraw) Status_message_draw();
}
