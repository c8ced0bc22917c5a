// Value pages: every value the menu edits, with its limits, step, stored form and
// drawn formats in one table; the editor that steps it, the list rows that show it,
// and the version page (part of the menu module).
//
// A value page is a title on the page stack; the value lives in its record. Each
// redraw runs value_adj once: a pending detent steps the value (value_turn), the
// result takes the field's stored form and is written back, and the page is drawn
// whole (display_ui draws no list under it). Opening a page (a pass without a
// detent) and a detent at a limit write nothing.
//
// What the system tick may not do itself goes to the main loop as one job among
// the menu's commands (Value_edits_job): a new step scale (M92, which waits for the
// queued moves and counts the planner's position again), the logical Z that
// follows a new Z offset, the delta geometry made from the edited delta settings,
// and the limits derived from the jerks and maximum accelerations. Until the job
// has run, the page steps and shows the value it asked for.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "Command_delta.h"
#include "Command_mcode.h"
#include "LCD2004.h"
#include "adc.h"
#include "board.h"
#include "irq_priority.h"
#include "main.h"
#include "menu.h"
#include "menu_action.h"
#include "numparse.h"
#include "planner.h"
#include "rotary_encoder.h"
#include "setting.h"
#include "step_motor.h"

// ------------------------------------------------------------ the value pages' lists
// A blank back entry and the value's label. "Filament 2:" and "Z offset:" have none:
// the list below stays loaded under them.
Page_item page_tnozzle[] = {" ", "Nozzle:", ""};
Page_item page_tbed[] = {" ", "Bed:", ""};
Page_item page_fanspeed[] = {" ", "Fan speed:", ""};
Page_item page_mix_filament0[] = {" ", "Filament 0:", ""};
Page_item page_mix_filament1[] = {" ", "Filament 1:", ""};
Page_item page_ofp_min[] = {" ", "OFP Min:", ""};
Page_item page_ofp_max[] = {" ", "OFP Max:", ""};
Page_item page_start_percent[] = {" ", "Start Percent:", ""};
Page_item page_end_percent[] = {" ", "End Percent:", ""};
Page_item page_start_height[] = {" ", "Start Height:", ""};
Page_item page_end_height[] = {" ", "End Height:", ""};
Page_item page_npid_p[] = {" ", "N-PID-P:", ""};
Page_item page_npid_i[] = {" ", "N-PID-I:", ""};
Page_item page_npid_d[] = {" ", "N-PID-D:", ""};
Page_item page_bpid_p[] = {" ", "B-PID-P:", ""};
Page_item page_bpid_i[] = {" ", "B-PID-I:", ""};
Page_item page_bpid_d[] = {" ", "B-PID-D:", ""};
Page_item page_accel[] = {" ", "Accel:", ""};
Page_item page_vxjerk[] = {" ", "Vx-jerk:", ""};
Page_item page_vyjerk[] = {" ", "Vy-jerk:", ""};
Page_item page_vzjerk[] = {" ", "Vz-jerk:", ""};
Page_item page_vejerk[] = {" ", "Ve-jerk:", ""};
Page_item page_vmaxx[] = {" ", "Vmax X:", ""};
Page_item page_vmaxy[] = {" ", "Vmax Y:", ""};
Page_item page_vmaxz[] = {" ", "Vmax Z:", ""};
Page_item page_vmaxe[] = {" ", "Vmax E:", ""};
Page_item page_vmin[] = {" ", "Vmin:", ""};
Page_item page_vtrav_min[] = {" ", "VTrav min:", ""};
Page_item page_amaxx[] = {" ", "Amax X:", ""};
Page_item page_amaxy[] = {" ", "Amax Y:", ""};
Page_item page_amaxz[] = {" ", "Amax Z:", ""};
Page_item page_amaxe[] = {" ", "Amax E:", ""};
Page_item page_aretract[] = {" ", "A-retract:", ""};
Page_item page_xsteps_mm[] = {" ", "Xsteps/mm:", ""};
Page_item page_ysteps_mm[] = {" ", "Ysteps/mm:", ""};
Page_item page_zsteps_mm[] = {" ", "Zsteps/mm:", ""};
Page_item page_esteps_mm[] = {" ", "Esteps/mm:", ""};
Page_item page_homespeed_x[] = {" ", "Home speed X:", ""};
Page_item page_homespeed_y[] = {" ", "Home speed Y:", ""};
Page_item page_homespeed_z[] = {" ", "Home speed Z:", ""};
Page_item page_xmax[] = {" ", "X Max:", ""};
Page_item page_xmin[] = {" ", "X Min:", ""};
Page_item page_ymax[] = {" ", "Y Max:", ""};
Page_item page_ymin[] = {" ", "Y Min:", ""};
Page_item page_zmax[] = {" ", "Z Max:", ""};
Page_item page_zmin[] = {" ", "Z Min:", ""};
Page_item page_delta_segments_per_sec[] = {" ", "Segments/sec:", ""};
Page_item page_delta_diagonal_rod[] = {" ", "Diagonal Rod:", ""};
Page_item page_delta_smooth_offset[] = {" ", "Smooth offs:", ""};
Page_item page_delta_effector_offset[] = {" ", "Effector offs:", ""};
Page_item page_delta_carriage_offset[] = {" ", "Carriage offs:", ""};
Page_item page_delta_radius[] = {" ", "Delta Radius:", ""};
Page_item page_delta_printable_radius[] = {" ", "Print Radius:", ""};

namespace {

// ------------------------------------------------------------ the table
enum class Stored : uint8_t {
    FLOAT,  // as stepped
    WHOLE,  // a float truncated toward zero
    U8,     // a byte
    U16,    // a half-word
};

// How a value is drawn, right-aligned on its row so that it ends at column 18.
enum class Shown : uint8_t {
    INT5,      // "%5d" of the integer part
    INT4,      // "%4d"
    INT3,      // "%3d"
    FIXED2,    // "%0.2f"
    FIXED1,    // "%0.1f"
    PERCENT5,  // "%5d" ending at column 17, "%" at column 18
    PERCENT3,  // "%3d" the same way
    PID,       // the sign at column 11, the magnitude "%07.2f"
    RADIUS,    // the delta radius "%0.1f": the page's result, or the one in use
};

// What an edit does besides writing its field.
enum class After : uint8_t {
    NONE,
    PART_FAN,   // the part fan runs at the new speed, as M106 sets it
    FILAMENT0,  // the shares stay 100 in all (see couple_filaments)
    FILAMENT1,
    FILAMENT2,
    OFP_MIN,   // OFP Max = 100 - 2 x OFP Min
    OFP_MAX,   // OFP Min = (100 - OFP Max) / 2
    LIMITS,    // the largest jerk and the accelerations in steps/s^2 follow (main loop)
    GEOMETRY,  // the delta geometry is made again from the settings (main loop)
    Z_OFFSET,  // deferred: the main loop sets it and moves the logical Z with it
    STEPS,     // deferred: the main loop sets it as M92 does
};

// The list a label is on, where the label alone does not say which value it is.
enum class Under : uint8_t { ANY, TEMPERATURE_OR_TURN, PLA_CONF, ABS_CONF };

// A limit: a fixed number, or one read from the settings when it is used.
struct Bound {
    float fixed;
    float (*of)();
    float value() const { return of ? of() : fixed; }
};
constexpr Bound fixed(float v) { return {v, nullptr}; }
constexpr Bound of(float (*f)()) { return {0, f}; }

constexpr uint8_t HARD = 1;    // the stored value is held inside the limits (see below)
constexpr uint8_t CUSTOM = 2;  // the field of custom configuration custom_conf_select

struct Value_item {
    const char *label;
    Page_list list;  // the page's own list; null: the list below stays
    Under under;
    void *field;  // of custom configuration 1 for CUSTOM items
    Stored stored;
    Bound min, max;
    float step;
    Shown page, row;  // on the value page, in the list
    After after;
    uint8_t flags;
    uint8_t deferred;  // Z_OFFSET, STEPS: the slot of the value asked for
};

constexpr float TOP = 65535;  // the editor's largest value for most settings
constexpr float PERCENT = 100;
constexpr float FAN_TOP = 255;
constexpr float BYTE_TOP = 255;
constexpr float HEIGHT_TOP = 228;  // gradient heights: the built-in Z travel

// Limits read from the settings.
constexpr Bound NOZZLE_MIN = of([] { return Setting.min_temperature[NOZZLE0]; });
constexpr Bound NOZZLE_MAX = of([] { return Setting.max_temperature[NOZZLE0]; });
constexpr Bound BED_MIN = of([] { return Setting.min_temperature[BED]; });
constexpr Bound BED_MAX = of([] { return Setting.max_temperature[BED]; });
constexpr Bound OFP_LOW = of([] { return float(Setting.mixer_ofp_min); });
constexpr Bound OFP_HIGH = of([] { return float(Setting.mixer_ofp_max); });
constexpr Bound FILAMENT2_HIGH = of([] { return PERCENT - Step_state.mixer.rate[0]; });
constexpr Bound X_MIN_POSITION = of([] { return Setting.min_position[X_AXIS]; });
constexpr Bound Y_MIN_POSITION = of([] { return Setting.min_position[Y_AXIS]; });
constexpr Bound Z_MIN_POSITION = of([] { return Setting.min_position[Z_AXIS]; });
constexpr Bound X_MAX_POSITION = of([] { return Setting.max_position[X_AXIS]; });
constexpr Bound Y_MAX_POSITION = of([] { return Setting.max_position[Y_AXIS]; });
constexpr Bound Z_MAX_POSITION = of([] { return Setting.max_position[Z_AXIS]; });

// Limits held (HARD), why in docs/panel.md ("Value pages"): what the planner divides
// by, or a load drops at 0, starts at 1; steps/mm keep M92's range; "Vmin:" and
// "VTrav min:" stop at 255 (bytes); "OFP Min:" stops at 50 (OFP Max = 100 - 2 x min).
constexpr Bound ONE = fixed(1);
constexpr Bound ZERO = fixed(0);
constexpr Bound NEGATIVE_TOP = fixed(-TOP);
constexpr float OFP_MIN_TOP = 50;

constexpr uint8_t DEFERRED_Z_OFFSET = NUM_AXIS;  // slots 0..3: steps per mm of X, Y, Z, E
constexpr uint8_t DEFERRED_SLOTS = NUM_AXIS + 1;

using S = Stored;
using D = Shown;
using A = After;
using U = Under;

#define F(field) static_cast<void *>(&Setting.field)
#define MIX(i) static_cast<void *>(&Step_state.mixer.rate[i])

// clang-format off
constexpr Value_item VALUES[] = {
//   label             list                         under                   field                            stored   min             max                  step   page         row          after        flags         deferred
    {"Nozzle:",        page_tnozzle,                U::TEMPERATURE_OR_TURN, F(targe_temperature[NOZZLE0]),   S::WHOLE, NOZZLE_MIN,    NOZZLE_MAX,          1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Bed:",           page_tbed,                   U::TEMPERATURE_OR_TURN, F(targe_temperature[BED]),       S::WHOLE, BED_MIN,       BED_MAX,             1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Fan speed:",     page_fanspeed,               U::TEMPERATURE_OR_TURN, F(fanspeed),                     S::U8,    ZERO,          fixed(FAN_TOP),      1,     D::INT5,     D::INT3,     A::PART_FAN, 0,            0},
    {"Fan speed:",     page_fanspeed,               U::PLA_CONF,            F(Preheat_conf[0][0]),           S::U16,   ZERO,          fixed(FAN_TOP),      1,     D::INT5,     D::INT3,     A::NONE,     0,            0},
    {"Nozzle:",        page_tnozzle,                U::PLA_CONF,            F(Preheat_conf[0][1]),           S::U16,   NOZZLE_MIN,    NOZZLE_MAX,          1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Bed:",           page_tbed,                   U::PLA_CONF,            F(Preheat_conf[0][2]),           S::U16,   BED_MIN,       BED_MAX,             1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Fan speed:",     page_fanspeed,               U::ABS_CONF,            F(Preheat_conf[1][0]),           S::U16,   ZERO,          fixed(FAN_TOP),      1,     D::INT5,     D::INT3,     A::NONE,     0,            0},
    {"Nozzle:",        page_tnozzle,                U::ABS_CONF,            F(Preheat_conf[1][1]),           S::U16,   NOZZLE_MIN,    NOZZLE_MAX,          1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Bed:",           page_tbed,                   U::ABS_CONF,            F(Preheat_conf[1][2]),           S::U16,   BED_MIN,       BED_MAX,             1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Filament 0:",    page_mix_filament0,          U::ANY,                 MIX(0),                          S::U8,    OFP_LOW,       OFP_HIGH,            1,     D::PERCENT5, D::PERCENT5, A::FILAMENT0, 0,           0},
    {"Filament 1:",    page_mix_filament1,          U::ANY,                 MIX(1),                          S::U8,    OFP_LOW,       OFP_HIGH,            1,     D::PERCENT5, D::PERCENT5, A::FILAMENT1, 0,           0},
    {"Filament 2:",    nullptr,                     U::ANY,                 MIX(2),                          S::U8,    OFP_LOW,       FILAMENT2_HIGH,      1,     D::PERCENT5, D::PERCENT5, A::FILAMENT2, 0,           0},
    {"OFP Min:",       page_ofp_min,                U::ANY,                 F(mixer_ofp_min),                S::U8,    ZERO,          fixed(OFP_MIN_TOP),  1,     D::PERCENT5, D::PERCENT5, A::OFP_MIN,  HARD,         0},
    {"OFP Max:",       page_ofp_max,                U::ANY,                 F(mixer_ofp_max),                S::U8,    ZERO,          fixed(PERCENT),      2,     D::PERCENT5, D::PERCENT5, A::OFP_MAX,  HARD,         0},
    {"Start Percent:", page_start_percent,          U::ANY,                 F(custom_conf_start_percent[0]), S::U8,    ZERO,          fixed(PERCENT),      1,     D::PERCENT3, D::PERCENT3, A::NONE,     CUSTOM,       0},
    {"End Percent:",   page_end_percent,            U::ANY,                 F(custom_conf_end_percent[0]),   S::U8,    ZERO,          fixed(PERCENT),      1,     D::PERCENT3, D::PERCENT3, A::NONE,     CUSTOM,       0},
    {"Start Height:",  page_start_height,           U::ANY,                 F(custom_conf_start_height[0]),  S::FLOAT, ZERO,          fixed(HEIGHT_TOP),   1,     D::FIXED1,   D::FIXED1,   A::NONE,     CUSTOM,       0},
    {"End Height:",    page_end_height,             U::ANY,                 F(custom_conf_end_height[0]),    S::FLOAT, ZERO,          fixed(HEIGHT_TOP),   1,     D::FIXED1,   D::FIXED1,   A::NONE,     CUSTOM,       0},
    {"N-PID-P:",       page_npid_p,                 U::ANY,                 F(Kp[NOZZLE0]),                  S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.01f, D::PID,      D::PID,      A::NONE,     0,            0},
    {"N-PID-I:",       page_npid_i,                 U::ANY,                 F(Ki[NOZZLE0]),                  S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.01f, D::PID,      D::PID,      A::NONE,     0,            0},
    {"N-PID-D:",       page_npid_d,                 U::ANY,                 F(Kd[NOZZLE0]),                  S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.01f, D::PID,      D::PID,      A::NONE,     0,            0},
    {"B-PID-P:",       page_bpid_p,                 U::ANY,                 F(Kp[BED]),                      S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.01f, D::PID,      D::PID,      A::NONE,     0,            0},
    {"B-PID-I:",       page_bpid_i,                 U::ANY,                 F(Ki[BED]),                      S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.01f, D::PID,      D::PID,      A::NONE,     0,            0},
    {"B-PID-D:",       page_bpid_d,                 U::ANY,                 F(Kd[BED]),                      S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.01f, D::PID,      D::PID,      A::NONE,     0,            0},
    {"Z offset:",      nullptr,                     U::ANY,                 F(z_offset),                     S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.1f,  D::FIXED2,   D::FIXED2,   A::Z_OFFSET, 0,            DEFERRED_Z_OFFSET},
    {"Accel:",         page_accel,                  U::ANY,                 F(acceleration),                 S::WHOLE, ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Vx-jerk:",       page_vxjerk,                 U::ANY,                 F(max_x_jerk),                   S::WHOLE, ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"Vy-jerk:",       page_vyjerk,                 U::ANY,                 F(max_y_jerk),                   S::WHOLE, ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"Vz-jerk:",       page_vzjerk,                 U::ANY,                 F(max_z_jerk),                   S::WHOLE, ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"Ve-jerk:",       page_vejerk,                 U::ANY,                 F(max_e_jerk),                   S::WHOLE, ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"Vmax X:",        page_vmaxx,                  U::ANY,                 F(max_feedrate[X_AXIS]),         S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Vmax Y:",        page_vmaxy,                  U::ANY,                 F(max_feedrate[Y_AXIS]),         S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Vmax Z:",        page_vmaxz,                  U::ANY,                 F(max_feedrate[Z_AXIS]),         S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Vmax E:",        page_vmaxe,                  U::ANY,                 F(max_feedrate[E_AXIS]),         S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Vmin:",          page_vmin,                   U::ANY,                 F(min_feedrate),                 S::U8,    ONE,           fixed(BYTE_TOP),     1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"VTrav min:",     page_vtrav_min,              U::ANY,                 F(min_travel_feedrate),          S::U8,    ONE,           fixed(BYTE_TOP),     1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Amax X:",        page_amaxx,                  U::ANY,                 F(max_acceleration[X_AXIS]),     S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"Amax Y:",        page_amaxy,                  U::ANY,                 F(max_acceleration[Y_AXIS]),     S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"Amax Z:",        page_amaxz,                  U::ANY,                 F(max_acceleration[Z_AXIS]),     S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"Amax E:",        page_amaxe,                  U::ANY,                 F(max_acceleration[E_AXIS]),     S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::LIMITS,   HARD,         0},
    {"A-retract:",     page_aretract,               U::ANY,                 F(retract_acceleration),         S::WHOLE, ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Xsteps/mm:",     page_xsteps_mm,              U::ANY,                 F(steps_per_mm[X_AXIS]),         S::FLOAT, fixed(STEPS_PER_MM_FLOOR), fixed(STEPS_PER_MM_CEILING), 0.1f, D::FIXED2, D::FIXED2, A::STEPS, HARD, X_AXIS},
    {"Ysteps/mm:",     page_ysteps_mm,              U::ANY,                 F(steps_per_mm[Y_AXIS]),         S::FLOAT, fixed(STEPS_PER_MM_FLOOR), fixed(STEPS_PER_MM_CEILING), 0.1f, D::FIXED2, D::FIXED2, A::STEPS, HARD, Y_AXIS},
    {"Zsteps/mm:",     page_zsteps_mm,              U::ANY,                 F(steps_per_mm[Z_AXIS]),         S::FLOAT, fixed(STEPS_PER_MM_FLOOR), fixed(STEPS_PER_MM_CEILING), 0.1f, D::FIXED2, D::FIXED2, A::STEPS, HARD, Z_AXIS},
    {"Esteps/mm:",     page_esteps_mm,              U::ANY,                 F(steps_per_mm[E_AXIS]),         S::FLOAT, fixed(STEPS_PER_MM_FLOOR), fixed(STEPS_PER_MM_CEILING), 0.1f, D::FIXED2, D::FIXED2, A::STEPS, HARD, E_AXIS},
    {"Home speed X:",  page_homespeed_x,            U::ANY,                 F(home_speed[X_AXIS]),           S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Home speed Y:",  page_homespeed_y,            U::ANY,                 F(home_speed[Y_AXIS]),           S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"Home speed Z:",  page_homespeed_z,            U::ANY,                 F(home_speed[Z_AXIS]),           S::U16,   ONE,           fixed(TOP),          1,     D::INT5,     D::INT5,     A::NONE,     HARD,         0},
    {"X Max:",         page_xmax,                   U::ANY,                 F(max_position[X_AXIS]),         S::WHOLE, X_MIN_POSITION, fixed(TOP),         1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"X Min:",         page_xmin,                   U::ANY,                 F(min_position[X_AXIS]),         S::WHOLE, ZERO,          X_MAX_POSITION,      1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Y Max:",         page_ymax,                   U::ANY,                 F(max_position[Y_AXIS]),         S::WHOLE, Y_MIN_POSITION, fixed(TOP),         1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Y Min:",         page_ymin,                   U::ANY,                 F(min_position[Y_AXIS]),         S::WHOLE, ZERO,          Y_MAX_POSITION,      1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Z Max:",         page_zmax,                   U::ANY,                 F(max_position[Z_AXIS]),         S::WHOLE, Z_MIN_POSITION, fixed(TOP),         1,     D::FIXED2,   D::INT5,     A::NONE,     0,            0},
    {"Z Min:",         page_zmin,                   U::ANY,                 F(min_position[Z_AXIS]),         S::WHOLE, ZERO,          Z_MAX_POSITION,      1,     D::INT5,     D::INT5,     A::NONE,     0,            0},
    {"Segments/sec:",  page_delta_segments_per_sec, U::ANY,                 F(delta_segments_per_sec),       S::FLOAT, ONE,           fixed(SEGMENTS_PER_SEC_CEILING), 1, D::INT4, D::INT4,    A::GEOMETRY, HARD,         0},
    {"Diagonal Rod:",  page_delta_diagonal_rod,     U::ANY,                 F(delta_diagonal_rod),           S::FLOAT, ZERO,          fixed(TOP),          1,     D::INT4,     D::INT4,     A::GEOMETRY, 0,            0},
    {"Smooth offs:",   page_delta_smooth_offset,    U::ANY,                 F(delta_smooth_rod_offset),      S::FLOAT, ZERO,          fixed(TOP),          1,     D::INT4,     D::INT4,     A::GEOMETRY, 0,            0},
    {"Effector offs:", page_delta_effector_offset,  U::ANY,                 F(delta_effector_offset),        S::FLOAT, ZERO,          fixed(TOP),          1,     D::INT4,     D::INT4,     A::GEOMETRY, 0,            0},
    {"Carriage offs:", page_delta_carriage_offset,  U::ANY,                 F(delta_carriage_offset),        S::FLOAT, ZERO,          fixed(TOP),          1,     D::INT4,     D::INT4,     A::GEOMETRY, 0,            0},
    {"Delta Radius:",  page_delta_radius,           U::ANY,                 F(delta_radius_error),           S::FLOAT, NEGATIVE_TOP,  fixed(TOP),          0.1f,  D::RADIUS,   D::RADIUS,   A::GEOMETRY, 0,            0},
    {"Print Radius:",  page_delta_printable_radius, U::ANY,                 F(delta_printable_radius),       S::FLOAT, ZERO,          fixed(TOP),          1,     D::INT4,     D::INT4,     A::GEOMETRY, 0,            0},
};
// clang-format on
#undef F
#undef MIX

bool is(const char *a, const char *b) { return menu_text_is(a, b); }

// ------------------------------------------------------------ finding a label
// Every row of every list drawn asks whether it shows a value, so the table is
// found through a hash of the label (its first character, the one before its last,
// which is the colon of every value label, and its length) into slots that hold
// the item's index, the items of one label next to each other: a row costs a
// length, a hash and about two slots (a label of no value, less than one).
constexpr uint8_t NO_ITEM = 0xFF;
constexpr unsigned INDEX_SLOTS = 256;
static_assert(std::size(VALUES) < NO_ITEM && std::size(VALUES) * 2 <= INDEX_SLOTS,
              "the index has room");

constexpr unsigned length_of(const char *s) {
    unsigned n = 0;
    while (s[n]) n++;
    return n;
}

constexpr unsigned hash_of(const char *s, unsigned n) {
    if (n < 2) return n;
    return (unsigned(uint8_t(s[0])) * 31u + unsigned(uint8_t(s[n - 2])) * 7u + n * 13u) %
           INDEX_SLOTS;
}

struct Label_index {
    uint8_t slot[INDEX_SLOTS];
};

constexpr Label_index make_index() {
    Label_index index{};
    for (uint8_t &s : index.slot) s = NO_ITEM;
    for (unsigned i = 0; i < std::size(VALUES); i++) {
        unsigned h = hash_of(VALUES[i].label, length_of(VALUES[i].label));
        while (index.slot[h] != NO_ITEM) h = (h + 1) % INDEX_SLOTS;
        index.slot[h] = uint8_t(i);
    }
    return index;
}
constexpr Label_index INDEX = make_index();

// With no title, any list: the page of a label (the same list for all its items).
bool under_matches(Under under, const char *list_title) {
    if (!list_title) return true;
    switch (under) {
    case Under::ANY: return true;
    case Under::TEMPERATURE_OR_TURN: return is(list_title, "Temperature") || is(list_title, "Turn");
    case Under::PLA_CONF: return is(list_title, "Preheat PLA Conf");
    case Under::ABS_CONF: return is(list_title, "Preheat ABS Conf");
    }
    return false;
}

// The item `label` names on the list `list_title`, or null.
const Value_item *item_of(const char *label, const char *list_title) {
    for (unsigned h = hash_of(label, length_of(label)); INDEX.slot[h] != NO_ITEM;
         h = (h + 1) % INDEX_SLOTS) {
        const Value_item &v = VALUES[INDEX.slot[h]];
        if (is(v.label, label) && under_matches(v.under, list_title)) return &v;
    }
    return nullptr;
}

// ------------------------------------------------------------ fields
// The field of a CUSTOM item belongs to the configuration chosen on "Custom"; with
// none chosen (never from the menu tree) there is no field.
void *field_of(const Value_item &v) {
    if (!(v.flags & CUSTOM)) return v.field;
    if (custom_conf_select < 1 || custom_conf_select > COLOR_CUSTOM_CONFS) return nullptr;
    const unsigned c = custom_conf_select - 1u;
    if (v.stored == Stored::U8) return static_cast<uint8_t *>(v.field) + c;
    return static_cast<float *>(v.field) + c;
}

float read_field(const Value_item &v, const void *field) {
    switch (v.stored) {
    case Stored::U8: return *static_cast<const uint8_t *>(field);
    case Stored::U16: return *static_cast<const uint16_t *>(field);
    default: return *static_cast<const float *>(field);
    }
}

// The value asked for from the main loop (Z offset, steps per mm), and whether it
// is still to be taken: `pending` is set by the tick after `wanted`, cleared by the
// job before it reads `wanted`; `taking` is set by the job while it takes it.
volatile float wanted[DEFERRED_SLOTS];
volatile uint8_t pending[DEFERRED_SLOTS];
volatile uint8_t taking[DEFERRED_SLOTS];
volatile uint8_t geometry_pending, limits_pending;
volatile uint8_t job_queued;  // set by the tick when it queues the job, cleared as it starts

bool deferred(const Value_item &v) { return v.after == After::Z_OFFSET || v.after == After::STEPS; }

// The value as the page steps and shows it.
float current(const Value_item &v, const void *field) {
    if (deferred(v) && (pending[v.deferred] || taking[v.deferred])) return wanted[v.deferred];
    return read_field(v, field);
}

// The stepped value in the field's stored form, never wrapped around its width.
float stored_form(const Value_item &v, float value) {
    if (v.flags & HARD) {
        const float lo = v.min.value(), hi = v.max.value();
        if (value < lo) value = lo;
        if (value > hi) value = hi;
    }
    switch (v.stored) {
    case Stored::FLOAT: return value;
    case Stored::WHOLE: return truncf(value);
    case Stored::U8: return value < 0 ? 0 : value > BYTE_TOP ? BYTE_TOP : truncf(value);
    case Stored::U16: return value < 0 ? 0 : value > TOP ? TOP : truncf(value);
    }
    return value;
}

void write_field(const Value_item &v, void *field, float value) {
    switch (v.stored) {
    case Stored::U8: *static_cast<uint8_t *>(field) = uint8_t(value); break;
    case Stored::U16: *static_cast<uint16_t *>(field) = uint16_t(value); break;
    default: *static_cast<float *>(field) = value; break;
    }
}

// ------------------------------------------------------------ what an edit does
void request_job();

// The three shares with the step tick held off, so that it never takes an extruder
// step from a mix that is half written. A gradient ends with the edit.
void set_mix(const int32_t rates[3]) {
    const uint32_t mask = irq_mask_from(IRQ_STEP_TICK.preempt);
    color_change_flag = 0;
    for (int i = 0; i < 3; i++) mixer.rate[i] = uint8_t(rates[i]);
    irq_unmask(mask);
}

int32_t share(int32_t v) { return v < 0 ? 0 : v > int32_t(PERCENT) ? int32_t(PERCENT) : v; }

// Filament 0 or 1: at most what the other leaves, filament 2 the rest. Filament 2: at
// most what 0 and 1 leave, filament 0 the rest. Each share stays within 0..100 even
// when the mix did not add up (see docs/panel.md, "Value pages").
void couple_filaments(After which, int32_t edited) {
    int32_t r[3] = {mixer.rate[0], mixer.rate[1], mixer.rate[2]};
    if (which == After::FILAMENT2) {
        r[2] = edited;
        if (r[2] > share(100 - r[0] - r[1])) r[2] = share(100 - r[0] - r[1]);
        r[0] = share(100 - r[1] - r[2]);
    } else {
        const int i = which == After::FILAMENT0 ? 0 : 1, other = 1 - i;
        r[i] = edited;
        if (r[i] > share(100 - r[other])) r[i] = share(100 - r[other]);
        r[2] = share(100 - r[0] - r[1]);
    }
    if (r[0] != mixer.rate[0] || r[1] != mixer.rate[1] || r[2] != mixer.rate[2]) set_mix(r);
}

// A detent's result, in its stored form. A share is coupled to the others even when
// it stays (the mix may not add up); any other value is written only when it changes.
void apply(const Value_item &v, void *field, float before, float value) {
    switch (v.after) {
    case After::FILAMENT0:
    case After::FILAMENT1:
    case After::FILAMENT2: couple_filaments(v.after, int32_t(value)); return;
    default: break;
    }
    if (value == before) return;
    switch (v.after) {
    case After::Z_OFFSET:
    case After::STEPS:
        wanted[v.deferred] = value;
        pending[v.deferred] = 1;
        request_job();
        return;
    default: break;
    }
    write_field(v, field, value);
    switch (v.after) {
    case After::PART_FAN: Set_Fan_Speed(PART_FAN, Setting.fanspeed); break;
    case After::OFP_MIN:
        Setting.mixer_ofp_max = uint8_t(PERCENT - 2 * Setting.mixer_ofp_min);
        break;
    case After::OFP_MAX:
        Setting.mixer_ofp_min = uint8_t((PERCENT - Setting.mixer_ofp_max) / 2);
        color_change_flag = 0;
        break;
    case After::LIMITS:
        limits_pending = 1;
        request_job();
        break;
    case After::GEOMETRY:
        geometry_pending = 1;
        request_job();
        break;
    default: break;
    }
}

// ------------------------------------------------------------ the main loop's part
// What Delta_Init will make of the delta settings as they stand.
float radius_of_settings() {
    return ((Setting.delta_smooth_rod_offset - Setting.delta_effector_offset) -
            Setting.delta_carriage_offset) +
           Setting.delta_radius_error;
}

// The delta geometry from the settings. A new rod or radius leaves the head where it
// is but its believed position wrong: as after M665, the position is unknown until
// the next homing and the planner counts from the believed point.
void take_geometry() {
    const float rod = delta_diagonal_rod, radius = delta_radius;
    Delta_Init();
    if (delta_diagonal_rod == rod && delta_radius == radius) return;
    Queue_wait();
    Position_known_set(false);
    Plan_position_from_logical();
}

// A new Z offset. The logical Z moves with it as homing would have set it
// (Z = max Z - z_offset), so a G1 Z after the edit goes where the operator expects;
// the head does not move. Before the first homing there is no Z to move.
void take_z_offset(float offset) {
    const float shift = offset - Setting.z_offset;
    Setting.z_offset = offset;
    if (shift == 0 || !Position_known()) return;
    char line[MENU_LINE_CHARS];
    snprintf(line, sizeof line, "G92 Z%.9g", double(Current_Position[Z_AXIS] - shift));
    Command_run_internal(line);
}

// The steps per mm asked for, as one M92 (which checks them, waits for the queued
// moves and counts the planner's position again in the new steps).
void take_steps(const bool asked[NUM_AXIS], const float values[NUM_AXIS]) {
    char line[MENU_LINE_CHARS * 2] = "M92";
    for (unsigned i = 0; i < NUM_AXIS; i++) {
        if (!asked[i]) continue;
        const size_t used = strlen(line);
        snprintf(line + used, sizeof line - used, " %c%.9g", Coordinate_Axias[i],
                 double(values[i]));
    }
    Command_run_internal(line);
}

}  // namespace

// The job (main loop, between commands). Each flag is cleared before its values
// are read, so an edit made meanwhile queues the job again.
void Value_edits_job() {
    job_queued = 0;
    bool asked[NUM_AXIS] = {};
    float values[NUM_AXIS];
    for (unsigned i = 0; i < NUM_AXIS; i++) {
        if (!pending[i]) continue;
        taking[i] = 1;
        pending[i] = 0;
        asked[i] = true;
        values[i] = wanted[i];
    }
    if (asked[X_AXIS] || asked[Y_AXIS] || asked[Z_AXIS] || asked[E_AXIS]) take_steps(asked, values);
    for (unsigned i = 0; i < NUM_AXIS; i++) taking[i] = 0;
    if (pending[DEFERRED_Z_OFFSET]) {
        taking[DEFERRED_Z_OFFSET] = 1;
        pending[DEFERRED_Z_OFFSET] = 0;
        take_z_offset(wanted[DEFERRED_Z_OFFSET]);
        taking[DEFERRED_Z_OFFSET] = 0;
    }
    if (geometry_pending) {
        geometry_pending = 0;
        take_geometry();
    }
    if (limits_pending) {
        limits_pending = 0;
        Setting_derive_max_jerk();
        Setting_derive_step_limits();
    }
    Page_refresh_flag = 1;  // the page shows what was taken
}

namespace {

// Behind the menu's commands already waiting (a jog, "Store Memory"), so that the
// main loop takes them in the order the operator gave them.
void request_job() {
    if (job_queued) return;
    value_job_retry = !Menu_command(Menu_job::VALUE_EDITS);
    if (!value_job_retry) job_queued = 1;
}

// ------------------------------------------------------------ drawing
constexpr uint8_t VALUE_ROW = 1;
constexpr uint8_t LABEL_COLUMN = 1;
constexpr uint8_t VALUE_END = 19;  // right-aligned texts end in the column before
constexpr uint8_t PERCENT_SIGN = 18;
constexpr uint8_t PID_SIGN = 11;

// A gain: its sign at column 11 and its magnitude "%07.2f" (a plus sign before a
// negative value would misread it). A magnitude of 10000 or more reaches column 11:
// the sign goes right before it.
void draw_gain(uint8_t row, float value) {
    char text[LCD_NUMBER_CHARS];
    const size_t length = LCD_format_float(text, sizeof text, "%07.2f", fabsf(value));
    const uint8_t from = uint8_t(VALUE_END - length);
    Show_Char(row, from <= PID_SIGN ? uint8_t(from - 1) : PID_SIGN, value < 0 ? '-' : '+');
    Show_String_right(row, VALUE_END, text);
}

void draw(Shown how, uint8_t row, float value, bool on_page) {
    const int32_t whole = double_to_int32(value);
    switch (how) {
    case Shown::INT5: Show_Int_right(row, VALUE_END, "%5d", whole); break;
    case Shown::INT4: Show_Int_right(row, VALUE_END, "%4d", whole); break;
    case Shown::INT3: Show_Int_right(row, VALUE_END, "%3d", whole); break;
    case Shown::FIXED2: Show_Float_right(row, VALUE_END, "%0.2f", value); break;
    case Shown::FIXED1: Show_Float_right(row, VALUE_END, "%0.1f", value); break;
    case Shown::PERCENT5:
    case Shown::PERCENT3:
        Show_Int_right(row, PERCENT_SIGN, how == Shown::PERCENT5 ? "%5d" : "%3d", whole);
        Show_Char(row, PERCENT_SIGN, '%');
        break;
    case Shown::PID: draw_gain(row, value); break;
    case Shown::RADIUS:
        Show_Float_right(row, VALUE_END, "%0.1f", on_page ? radius_of_settings() : delta_radius);
        break;
    }
}

// The whole value page: its label at row 1, column 1 and the value on the same row.
// A negative value carries its own sign, which covers column 15.
void draw_page(const Value_item &v, float value) {
    LCD_Clear();
    Show_String(VALUE_ROW, LABEL_COLUMN, v.label);
    draw(v.page, VALUE_ROW, value, true);
}

// The filament rows bring the share into the mixing limits first (it may come from
// a tool change or a gradient); the OFP rows make the mixer take the limits: drawing
// the OFP list re-initialises the mix.
void row_side_effect(const Value_item &v, void *field) {
    if (v.after == After::OFP_MIN || v.after == After::OFP_MAX) {
        const uint32_t mask = irq_mask_from(IRQ_STEP_TICK.preempt);
        Mixer_Init();
        irq_unmask(mask);
    }
    if (v.after != After::FILAMENT0 && v.after != After::FILAMENT1 && v.after != After::FILAMENT2)
        return;
    uint8_t *rate = static_cast<uint8_t *>(field);
    if (*rate <= Setting.mixer_ofp_min)
        *rate = Setting.mixer_ofp_min;
    else if (*rate >= Setting.mixer_ofp_max)
        *rate = Setting.mixer_ofp_max;
}

void draw_version() {
    LCD_Clear();
    Show_String(0, 0, MACHINE_MODEL);
    Show_String(2, 0, FIRMWARE_VERSION);
}

}  // namespace

// ------------------------------------------------------------ interface
float value_turn(float min, float max, float rate, float value) {
    if (decoder.decoder_turn_flag == 1 && decoder.decoder_dir == DECODER_FORWARD) {
        if (value < max)
            value += rate;
        else
            value = max;
    }
    if (decoder.decoder_turn_flag == 1 && decoder.decoder_dir == DECODER_BACKWARD) {
        if (value > min)
            value -= rate;
        else
            value = min;
    }
    decoder.decoder_turn_flag = 0;
    decoder.pointer_index = 0;  // a press goes back to the list below
    decoder.decoder_dir = DECODER_NONE;
    return value;
}

Page_list value_page_list(const char *label) {
    const Value_item *v = item_of(label, nullptr);
    return v ? v->list : nullptr;
}

// The value page shown, with its field, or null (the shown page is none).
const Value_item *shown_page(void **field) {
    if (page_stack_index == 0) return nullptr;
    const Value_item *v = item_of(page_title(), page_stack[page_stack_index - 1]);
    if (!v || !(*field = field_of(*v))) return nullptr;
    return v;
}

bool value_page_shown() {
    void *field;
    return is(page_title(), "Version") || shown_page(&field);
}

void value_adj() {
    if (Menu_jog_page()) return;
    if (is(page_title(), "Version")) {
        draw_version();
        return;
    }
    void *field;
    if (const Value_item *v = shown_page(&field)) {
        const float before = current(*v, field);
        const bool detent = decoder.decoder_turn_flag == 1;
        const float after =
            stored_form(*v, value_turn(v->min.value(), v->max.value(), v->step, before));
        if (detent) apply(*v, field, before, after);
        draw_page(*v, current(*v, field));
    }
}

// ------------------------------------------------------------ list rows
// A list row's value is drawn in the system ticks after the list, one row a tick,
// so that a list full of values costs its redraw no more than one without: the
// writer sends a row's value cells long after that (80 cells take 80 ticks). A row
// whose list has been redrawn, scrolled or left meanwhile is dropped.
namespace {
struct Row_value {
    const char *item;  // the row's text as the list showed it
    uint8_t first_line, depth;
};
Row_value row_values[PAGE_DISPLAY_ROWS];
bool value_rows_fresh;  // registered in this tick: drawn from the next
}  // namespace

uint8_t value_rows_pending;  // bit r: row r's value to draw

void value_row(uint8_t row, const char *item) {
    if (row >= PAGE_DISPLAY_ROWS || !item_of(item, page_title())) return;
    row_values[row] = {item, Page_sbuf.first_line, page_stack_index};
    value_rows_pending = uint8_t(value_rows_pending | 1u << row);
    value_rows_fresh = true;
}

void Value_rows_draw() {
    if (value_rows_fresh) {
        value_rows_fresh = false;
        return;
    }
    uint8_t row = 0;
    while (!(value_rows_pending & 1u << row)) row++;
    value_rows_pending = uint8_t(value_rows_pending & ~(1u << row));
    const Row_value &r = row_values[row];
    const int index = r.first_line + row;
    if (r.depth != page_stack_index || r.first_line != Page_sbuf.first_line ||
        index >= PAGE_BUF_ROWS || page_buf[index] != r.item)
        return;
    const Value_item *v = item_of(r.item, page_title());
    void *field = v ? field_of(*v) : nullptr;
    if (!field) return;
    row_side_effect(*v, field);
    draw(v->row, row, current(*v, field), false);
}

volatile uint8_t value_job_retry;

void Value_edits_retry() { request_job(); }
