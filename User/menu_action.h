// Menu actions, jog pages and the commands the menu hands to the main loop (part of
// the menu module: menu_action.cpp, menu_jog.cpp).
//
// Actions run in the system tick, in the press handling of display_refresh (the
// dispatch table of menu.cpp calls them) and leave the page as the menu expects:
// the same list ("stays": the pushed title is popped) or the status screen.
// Stores of flags, targets and toggled settings act at once. Whatever runs G-code,
// writes the flash or reloads the settings becomes a menu command: it waits in a
// small queue of the tick's own and goes, in order and whole, into the main loop's
// menu queue (Command_queue_post, main.h) as room frees up, so a burst of detents
// faster than the planner takes moves waits there, the tick never does.
//
// A jog page ("X:" ... "Extruder 2:") turns every detent into one group: "T0".."T2"
// on the extruder pages, "G91", the move of its list ("G1 X10 F4800 \r\n"), "G90".
// The main loop guards an X, Y or Z move just before it runs (Menu_line_guard),
// against the position it then starts from: refused while the position is unknown
// ("Auto Home first!" on the status line), shortened so that the axis stops at its
// travel limit and the nozzle at the printable radius.
//
// Shared between contexts:
//   menu_jog_refused   set by the main loop (guard), read by the system tick
//   the tick's command queue and everything else here: system tick only
#pragma once

#include <stdint.h>

// ------------------------------------------------------------ actions (system tick)
void Menu_disable_steppers();  // drivers off once the queued moves are done; stays
void Menu_auto_home();         // G28 in the main loop; stays
void Menu_preheat_pla();       // nozzle and bed targets of the preset; to status
void Menu_preheat_abs();
void Menu_cooldown();          // every heater target 0, fans at full power; to status
void Menu_store_memory();      // M500 in the main loop; stays
void Menu_restore_defaults();  // M502 in the main loop; stays
// "Template 1".."Template 8" (flags 1..8), "Custom 1".."Custom 6" (9..14): the
// gradient of that number on, or off when it is the one running; stays.
void Menu_gradient_toggle(uint8_t flag);
// A toggle item of the shown list (its title just pushed): the setting flipped
// between 0 and 1, the endstop inputs applied again where it concerns them; stays.
void Menu_toggle();
// The state text a toggle item shows in its list ("Max", "True", "High", "NO", ...),
// or null for an item that is not a toggle. `page` is the title of the list.
const char *Menu_toggle_state(const char *item, const char *page);

// The card print's controls on "Main" during a print: pause and resume change the
// row in place and stay, stop returns to the status screen.
void Menu_pause_print();
void Menu_resume_print();
void Menu_stop_print();

// ------------------------------------------------------------ jog pages (system tick)
// Called by value_adj at the end of every redraw: on a jog page, takes a pending
// detent, draws the page over the list and returns true; false on any other page.
bool Menu_jog_page();
// Jog pages are redrawn every 0.1 s, so that the position shown follows the moves.
bool Menu_jog_page_shown();

// ------------------------------------------------------------ menu commands
// The fixed groups the actions issue: "M400" "M18", "G28", "M500", "M502".
enum class Menu_group : uint8_t { MOTORS_OFF, HOME, STORE, RESTORE };
// The jobs the menu has the main loop run in a line's place (Command_queue_post_job):
// the value editor's edits that need the main loop (Value_edits_job, menu.h).
enum class Menu_job : uint8_t { VALUE_EDITS };
// System tick: queues the group or job behind the commands already waiting. False
// when the tick's queue is full (MENU_COMMANDS_WAITING_MOST waiting): nothing queued.
constexpr uint8_t MENU_COMMANDS_WAITING_MOST = 32;
bool Menu_command(Menu_group group);
bool Menu_command(Menu_job job);
// System tick, every tick: passes waiting commands on to the main loop's queue.
extern uint8_t menu_commands_waiting;
void Menu_commands_post();
inline void Menu_commands_tick() {
    if (menu_commands_waiting) Menu_commands_post();
}
// Main loop, for each line of the menu queue before it runs: a jog move is checked
// against the position and the limits and may be shortened in place (the line has
// room for MENU_LINE_CHARS characters). False: the line is not to run.
bool Menu_line_guard(char *line);
extern volatile uint8_t menu_jog_refused;  // an X, Y or Z jog met an unknown position

constexpr char MENU_HOME_FIRST[] = "Auto Home first!";
