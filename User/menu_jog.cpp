// Jog pages, the tick's queue of menu commands and the guard of jog moves (part of
// the menu module).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "Command_delta.h"
#include "LCD2004.h"
#include "main.h"
#include "menu.h"
#include "menu_action.h"
#include "rotary_encoder.h"
#include "setting.h"
#include "step_motor.h"
#include "types.h"

uint8_t menu_commands_waiting;
volatile uint8_t menu_jog_refused;

namespace {

// ------------------------------------------------------------ the jog table
// The move of one detent, by axis and by the list the jog page was opened from.
struct Jog_move {
    uint8_t axis;  // X_AXIS, Y_AXIS, Z_AXIS or E_AXIS (all three extruder pages)
    const char *list;
    float distance;  // mm of a forward detent
    const char *forward;
    const char *backward;
};
constexpr Jog_move JOG_MOVES[] = {
    {X_AXIS, "Move 10mm", 10.0f, "G1 X10 F4800 \r\n", "G1 X-10 F4800 \r\n"},
    {X_AXIS, "Move 1mm", 1.0f, "G1 X1 F4800 \r\n", "G1 X-1 F4800 \r\n"},
    {X_AXIS, "Move 0.1mm", 0.1f, "G1 X0.1 F4800 \r\n", "G1 X-0.1 F4800 \r\n"},
    {Y_AXIS, "Move 10mm", 10.0f, "G1 Y10 F4800 \r\n", "G1 Y-10 F4800 \r\n"},
    {Y_AXIS, "Move 1mm", 1.0f, "G1 Y1 F4800 \r\n", "G1 Y-1 F4800 \r\n"},
    {Y_AXIS, "Move 0.1mm", 0.1f, "G1 Y0.1 F4800 \r\n", "G1 Y-0.1 F4800 \r\n"},
    {Z_AXIS, "Move 10mm", 10.0f, "G1 Z10 F4800 \r\n", "G1 Z-10 F4800 \r\n"},
    {Z_AXIS, "Move 1mm", 1.0f, "G1 Z1 F4800 \r\n", "G1 Z-1 F4800 \r\n"},
    {Z_AXIS, "Move 0.1mm", 0.1f, "G1 Z0.1 F4800 \r\n", "G1 Z-0.1 F4800 \r\n"},
    {E_AXIS, "Move 1mm", 1.0f, "G1 E1 F1800 \r\n", "G1 E-1 F1800 \r\n"},
    {E_AXIS, "Move 0.1mm", 0.1f, "G1 E0.1 F1800 \r\n", "G1 E-0.1 F1800 \r\n"},
};
constexpr char AXIS_LETTER[] = "XYZE";
constexpr int AXIS_FEED_MM_PER_MIN = 4800;  // the feed of every X, Y and Z jog

struct Jog_page {
    const char *label;  // row 1 of the page's list
    uint8_t axis;
    const char *tool;    // the mixing preset an extruder page selects first
    bool ends_gradient;  // "Extruder 1:" and "Extruder 2:" switch a gradient off
};
constexpr Jog_page JOG_PAGES[] = {
    {"X:", X_AXIS, nullptr, false},          {"Y:", Y_AXIS, nullptr, false},
    {"Z:", Z_AXIS, nullptr, false},          {"Extruder 0:", E_AXIS, "T0\r\n", false},
    {"Extruder 1:", E_AXIS, "T1\r\n", true}, {"Extruder 2:", E_AXIS, "T2\r\n", true},
};

constexpr uint8_t JOG_VALUE_END = 19;  // the position ends at column 18

// ------------------------------------------------------------ the tick's queue
enum class Command_kind : uint8_t { GROUP, JOG_FORWARD, JOG_BACKWARD, JOB };
struct Menu_cmd {
    Command_kind kind;
    uint8_t page;  // JOG_PAGES index
    uint8_t what;  // JOG_MOVES index, the Menu_group or the Menu_job
};
void (*const JOBS[])() = {Value_edits_job};  // by Menu_job
Menu_cmd waiting[MENU_COMMANDS_WAITING_MOST];
uint8_t waiting_first;  // index of the oldest; system tick only, as the whole queue

const char *const MOTORS_OFF_LINES[] = {"M400\r\n", "M18\r\n"};
const char *const HOME_LINES[] = {"G28\r\n"};
const char *const STORE_LINES[] = {"M500\r\n"};
const char *const RESTORE_LINES[] = {"M502\r\n"};
struct Group_lines {
    const char *const *lines;
    uint8_t count;
};
constexpr Group_lines GROUPS[] = {
    {MOTORS_OFF_LINES, 2}, {HOME_LINES, 1}, {STORE_LINES, 1}, {RESTORE_LINES, 1}};

constexpr uint8_t GROUP_LINES_MOST = 4;  // tool, G91, move, G90

uint8_t lines_of(const Menu_cmd &c, const char *lines[GROUP_LINES_MOST]) {
    if (c.kind == Command_kind::GROUP) {
        const Group_lines &g = GROUPS[c.what];
        for (uint8_t i = 0; i < g.count; i++) lines[i] = g.lines[i];
        return g.count;
    }
    uint8_t n = 0;
    if (const char *tool = JOG_PAGES[c.page].tool) lines[n++] = tool;
    lines[n++] = "G91\r\n";
    const Jog_move &m = JOG_MOVES[c.what];
    lines[n++] = c.kind == Command_kind::JOG_FORWARD ? m.forward : m.backward;
    lines[n++] = "G90\r\n";
    return n;
}

bool queue_command(const Menu_cmd &c) {
    if (menu_commands_waiting >= MENU_COMMANDS_WAITING_MOST) return false;
    waiting[(waiting_first + menu_commands_waiting) % MENU_COMMANDS_WAITING_MOST] = c;
    menu_commands_waiting = uint8_t(menu_commands_waiting + 1);
    Menu_commands_post();  // at once when the main loop's queue has room
    return true;
}

// ------------------------------------------------------------ jog pages
// The jog page shown and the move of its list, or false.
bool shown_jog(uint8_t *page, uint8_t *move) {
    if (page_stack_index < 1 || !page_buf[1]) return false;
    const char *list = page_stack[page_stack_index - 1];
    for (uint8_t p = 0; p < std::size(JOG_PAGES); p++) {
        if (!menu_text_is(page_buf[1], JOG_PAGES[p].label)) continue;
        for (uint8_t m = 0; m < std::size(JOG_MOVES); m++) {
            if (JOG_MOVES[m].axis != JOG_PAGES[p].axis || !menu_text_is(JOG_MOVES[m].list, list))
                continue;
            *page = p;
            *move = m;
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ the guard
// A jog that ends this close to a limit has reached it: the shortened move's text
// rounds its length down to a micrometre.
constexpr float JOG_LIMIT_SLACK_MM = 0.001f;

const Jog_move *jog_move_of(const char *line, bool *forward) {
    for (const Jog_move &m : JOG_MOVES) {
        *forward = menu_text_is(line, m.forward);
        if (*forward || menu_text_is(line, m.backward)) return &m;
    }
    return nullptr;
}

// The part of `step` the axis may move from where it is: up to its travel limit
// and, for X and Y, to the printable radius at the other axis's position. 0 when
// it is at or beyond the limit it moves towards.
float guarded_distance(uint8_t axis, float step) {
    float low = Setting.min_position[axis], high = Setting.max_position[axis];
    if (axis != Z_AXIS) {
        const float other = Current_Position[axis == X_AXIS ? Y_AXIS : X_AXIS];
        const float r = Setting.delta_printable_radius;
        const float room = r * r - other * other;
        if (!(room >= 0)) return 0;  // outside the radius along the other axis
        const float reach = sqrtf(room);
        if (high > reach) high = reach;
        if (low < -reach) low = -reach;
    }
    const float at = Current_Position[axis];
    if (step > 0) {
        if (!(at < high - JOG_LIMIT_SLACK_MM)) return 0;
        return high - at < step ? high - at : step;
    }
    if (!(at > low + JOG_LIMIT_SLACK_MM)) return 0;
    return low - at > step ? low - at : step;
}

void refuse_unknown_position() {
    memset(message, 0, sizeof message);
    strcpy(message, MENU_HOME_FIRST);
    message_refresh();
    menu_jog_refused = 1;
}

}  // namespace

// ------------------------------------------------------------ menu commands
bool Menu_command(Menu_group group) {
    return queue_command({Command_kind::GROUP, 0, uint8_t(group)});
}
bool Menu_command(Menu_job job) { return queue_command({Command_kind::JOB, 0, uint8_t(job)}); }

void Menu_commands_post() {
    while (menu_commands_waiting) {
        const Menu_cmd &c = waiting[waiting_first];
        const char *lines[GROUP_LINES_MOST];
        const bool posted = c.kind == Command_kind::JOB
                                ? Command_queue_post_job(JOBS[c.what])
                                : Command_queue_post(lines, lines_of(c, lines));
        if (!posted) return;  // again at the next tick
        waiting_first = uint8_t((waiting_first + 1) % MENU_COMMANDS_WAITING_MOST);
        menu_commands_waiting = uint8_t(menu_commands_waiting - 1);
    }
}

// A detent the tick's queue has no room for (MENU_COMMANDS_WAITING_MOST jogs ahead
// of the planner) is dropped.
bool Menu_jog_page() {
    uint8_t page, move;
    if (!shown_jog(&page, &move)) return false;
    const Jog_page &p = JOG_PAGES[page];
    LCD_Clear();
    Show_String(1, 1, p.label);
    if (decoder.decoder_turn_flag == 1) {
        if (decoder.decoder_dir == DECODER_FORWARD || decoder.decoder_dir == DECODER_BACKWARD) {
            const Command_kind kind = decoder.decoder_dir == DECODER_FORWARD
                                          ? Command_kind::JOG_FORWARD
                                          : Command_kind::JOG_BACKWARD;
            queue_command({kind, page, move});
            if (p.ends_gradient) color_change_flag = 0;
        }
        decoder.decoder_turn_flag = 0;
        decoder.decoder_dir = DECODER_NONE;
    }
    Show_Float_right(1, JOG_VALUE_END, "%0.01f", Current_Position[p.axis]);
    if (p.axis != E_AXIS && menu_jog_refused && !Position_known())
        Show_String(3, 0, MENU_HOME_FIRST);
    return true;
}

bool Menu_jog_page_shown() {
    uint8_t page, move;
    return shown_jog(&page, &move);
}

bool Menu_line_guard(char *line) {
    bool forward;
    const Jog_move *m = jog_move_of(line, &forward);
    if (!m || m->axis == E_AXIS) return true;  // the extruder moves before homing too
    if (!Position_known()) {
        refuse_unknown_position();
        return false;
    }
    const float step = forward ? m->distance : -m->distance;
    const float d = guarded_distance(m->axis, step);
    if (d == 0) return false;
    if (d != step) {
        const float micrometres = truncf(d * 1000.0f);  // towards the start: never past the limit
        snprintf(line, MENU_LINE_CHARS, "G1 %c%.3f F%d \r\n", AXIS_LETTER[m->axis],
                 double(micrometres / 1000.0f), AXIS_FEED_MM_PER_MIN);
    }
    return true;
}
