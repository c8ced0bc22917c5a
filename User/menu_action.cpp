// The menu's action items: steppers, homing, preheating and cooling, the settings
// store, the gradient templates and the toggle items (part of the menu module).
#include "menu_action.h"

#include <string.h>

#include "adc.h"
#include "endstop.h"
#include "halt.h"
#include "menu.h"
#include "sd_print.h"
#include "setting.h"
#include "step_motor.h"
#include "types.h"

namespace {

// ------------------------------------------------------------ heaters
// A preset's nozzle and bed targets, regulation on, as M104 and M140 set them.
// Nothing heats after a trip: the status line already names it.
void preheat(const uint16_t (&preset)[3]) {
    constexpr uint8_t PRESET_NOZZLE = 1, PRESET_BED = 2;  // [0] is the fan, not applied
    if (!Printer_halted()) {
        Setting.targe_temperature[NOZZLE0] = preset[PRESET_NOZZLE];
        Setting.targe_temperature[BED] = preset[PRESET_BED];
        Setting.hotend_enable[NOZZLE0] = ENABLE;
        Setting.hotend_enable[BED] = ENABLE;
        Temperature_Control_Enable();
    }
    page_go_info();
}

// ------------------------------------------------------------ toggle items
enum class Toggle_kind : uint8_t { HOME, MOTOR_DIRECTION, ENDSTOP_LEVEL, ENDSTOP_STATUS };

struct Toggle_item {
    const char *item;
    Toggle_kind kind;
    uint8_t index;           // axis or motor; for the endstop items the page gives the endstop
    const char *set_text;    // shown for 1
    const char *clear_text;  // shown for 0
};

constexpr Toggle_item TOGGLES[] = {
    {"Home X:", Toggle_kind::HOME, X_AXIS, "Max", "Min"},
    {"Home Y:", Toggle_kind::HOME, Y_AXIS, "Max", "Min"},
    {"Home Z:", Toggle_kind::HOME, Z_AXIS, "Max", "Min"},
    {"X Motor Dir:", Toggle_kind::MOTOR_DIRECTION, X_AXIS, "True", "False"},
    {"Y Motor Dir:", Toggle_kind::MOTOR_DIRECTION, Y_AXIS, "True", "False"},
    {"Z Motor Dir:", Toggle_kind::MOTOR_DIRECTION, Z_AXIS, "True", "False"},
    {"E Motor Dir:", Toggle_kind::MOTOR_DIRECTION, E_AXIS, "True", "False"},
    {"E1 Motor Dir:", Toggle_kind::MOTOR_DIRECTION, E1_AXIS, "True", "False"},
    {"E2 Motor Dir:", Toggle_kind::MOTOR_DIRECTION, E2_AXIS, "True", "False"},
    {"Logic level:", Toggle_kind::ENDSTOP_LEVEL, 0, "High", "Low"},
    {"Status:", Toggle_kind::ENDSTOP_STATUS, 0, "NO", "NC"},
};

// The endstop an endstop page (its title) is about.
struct Endstop_page {
    const char *title;
    Endstop_Enum endstop;
};
constexpr Endstop_page ENDSTOP_PAGES[] = {
    {"XminEndstop", X_MIN}, {"XmaxEndstop", X_MAX}, {"YminEndstop", Y_MIN},
    {"YmaxEndstop", Y_MAX}, {"ZminEndstop", Z_MIN}, {"ZmaxEndstop", Z_MAX},
};

const Toggle_item *toggle_of(const char *item) {
    for (const Toggle_item &t : TOGGLES)
        if (menu_text_is(t.item, item)) return &t;
    return nullptr;
}

// The setting a toggle item flips, or null (an endstop item on a page that names
// no endstop).
uint8_t *toggled_field(const Toggle_item &t, const char *page) {
    switch (t.kind) {
    case Toggle_kind::HOME: return &Setting.home_position[t.index];
    case Toggle_kind::MOTOR_DIRECTION: return &Setting.motor_direction[t.index];
    case Toggle_kind::ENDSTOP_LEVEL:
    case Toggle_kind::ENDSTOP_STATUS:
        for (const Endstop_page &p : ENDSTOP_PAGES) {
            if (!menu_text_is(p.title, page)) continue;
            return t.kind == Toggle_kind::ENDSTOP_LEVEL ? &Setting.endstop_level[p.endstop]
                                                        : &Setting.endstop_status[p.endstop];
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace

// The drivers go off after the moves already queued (M400), so none of them is
// stepped into de-energised motors.
void Menu_disable_steppers() {
    Menu_command(Menu_group::MOTORS_OFF);
    page_exit();
}

void Menu_auto_home() {
    Menu_command(Menu_group::HOME);
    page_exit();
}

void Menu_preheat_pla() { preheat(Setting.Preheat_conf[0]); }
void Menu_preheat_abs() { preheat(Setting.Preheat_conf[1]); }

// "Cooldown" also ends the heating it promises to end: every target 0 and
// regulation off (as M104 and M140 without S), outputs 0 at once; fans at full.
void Menu_cooldown() {
    for (uint8_t h = 0; h < ADC_THERMISTORS; h++) {
        Setting.targe_temperature[h] = 0;
        Setting.hotend_enable[h] = DISABLE;
    }
    Temperature_Control_Enable();
    Set_All_Fan_Power(PWM_FULL);
    page_go_info();
}

// Through the main loop: the flash write and the settings reload then never run in
// the middle of a command that reads the settings, nor beside a host's M500.
void Menu_store_memory() {
    Menu_command(Menu_group::STORE);
    page_exit();
}

void Menu_restore_defaults() {
    Menu_command(Menu_group::RESTORE);
    page_exit();
}

void Menu_gradient_toggle(uint8_t flag) {
    if (color_change_flag == flag)
        color_change_flag = 0;
    else
        Gradient_select(flag);  // the current height becomes the gradient's base
    page_exit();
}

// The row changes in place with the job's state: a pause asked for before the job
// runs its first line does not hold it, and the row says so. On a "Main" left from
// a print that has ended since, a press shows "Main" as it is now.
static void print_control(void (*change)()) {
    page_exit();
    if (!Sd_print_active()) {
        page_main_show();
        return;
    }
    change();
    page_main_pause_row();
}

void Menu_pause_print() { print_control(Sd_print_pause); }
void Menu_resume_print() { print_control(Sd_print_resume); }

// The job switches every heater off, lifts a pause and says "Print stopping...".
void Menu_stop_print() {
    Sd_print_stop();
    page_go_info();
}

// A new homing side or endstop level changes which pin and level mean "at the
// switch": the home-side inputs are set up again at once.
void Menu_toggle() {
    const char *page = page_stack_index > 0 ? page_stack[page_stack_index - 1] : "";
    const Toggle_item *t = toggle_of(page_title());
    if (uint8_t *field = t ? toggled_field(*t, page) : nullptr) {
        *field = uint8_t(!*field);
        if (t->kind != Toggle_kind::MOTOR_DIRECTION) Endstop_GPIO_config();
    }
    page_exit();
}

const char *Menu_toggle_state(const char *item, const char *page) {
    const Toggle_item *t = toggle_of(item);
    const uint8_t *field = t ? toggled_field(*t, page) : nullptr;
    if (!field) return nullptr;
    return *field == 1 ? t->set_text : t->clear_text;
}
