// M commands: drivers, heaters, fans, reports and the display message, and the
// table through which every M number (configuration commands included) is run.
#include "Command_mcode.h"

#include <math.h>
#include <string.h>

#include "Command.h"
#include "Command_config.h"
#include "Command_delta.h"
#include "adc.h"
#include "delay.h"
#include "display.h"
#include "endstop.h"
#include "halt.h"
#include "main.h"
#include "menu.h"
#include "planner.h"
#include "sd_print.h"
#include "serial_print.h"
#include "setting.h"
#include "step_motor.h"
#include "usart1.h"

uint8_t targeted_hotend;

// The command letter of the line being run; the word searches move Strchr_Pointer.
static const char *command_letter;

constexpr uint32_t READING_PAUSE_US = 70;       // before each reading of a host report
constexpr uint32_t REPORT_LEAD_US = 100;        // before the M105 report
constexpr uint16_t HEAT_WAIT_STEP_MS = 100;     // one step of a heat-and-wait
constexpr float HEAT_WAIT_MARGIN_C = 5.0f;      // a wait may end this far below the target
constexpr float NOZZLE_MARGIN_FROM_C = 180.0f;  // nozzle targets from here use the margin

void Send_machine_info() {
    // SN holds up to 16 characters without a guaranteed terminator; the erased
    // bytes of a blank serial number are not text and would stop a host's reader.
    serial_printf(
        "FIRMWARE_NAME:%s PROTOCOL_VERSION:V1.0 MACHINE_TYPE:%s "
        "EXTRUDER_COUNT:3 UUID:%.*s\n ok\n",
        FIRMWARE_VERSION, MACHINE_MODEL, SN_text_length(), Setting.SN);
}

// The report's fields after `lead`. The last, "T:", is the nozzle's (heater 0,
// the one nozzle the three filaments share) for host programs that take the
// nozzle from a plain "T:" field. The pauses come first so the line goes out whole.
static void send_temperature_line(const char *lead, uint32_t pause_us) {
    for (int i = 0; i < 4; i++) delay_us(pause_us);
    serial_printf(
        "%sB:%.1f /%.1f T0:%.1f /%.1f T1:%.1f /%.1f T2:%.1f /%.1f @:0 B@:0 T:%.1f /%.1f\n", lead,
        Current_Temperature[BED], Setting.targe_temperature[BED], Current_Temperature[NOZZLE0],
        Setting.targe_temperature[NOZZLE0], Current_Temperature[NOZZLE1],
        Setting.targe_temperature[NOZZLE1], Current_Temperature[NOZZLE2],
        Setting.targe_temperature[NOZZLE2], Current_Temperature[NOZZLE0],
        Setting.targe_temperature[NOZZLE0]);
}

void Send_temperature_report(uint32_t pause_us) { send_temperature_line("ok ", pause_us); }

// Progress line of the heat-and-wait commands, with the nozzle's "T:" field last.
static void send_heating_progress(uint32_t pause_us) {
    for (int i = 0; i < 4; i++) delay_us(pause_us);
    serial_printf(" B:%.1f T0:%.1f T1:%.1f T2:%.1f T:%.1f /%.1f\n", Current_Temperature[BED],
                  Current_Temperature[NOZZLE0], Current_Temperature[NOZZLE1],
                  Current_Temperature[NOZZLE2], Current_Temperature[NOZZLE0],
                  Setting.targe_temperature[NOZZLE0]);
}

// ------------------------------------------------------------ temperature auto-report
// M155 S<seconds>: the report line without its "ok", every interval, sent by the
// main loop between commands (Temperature_auto_report). 0 or less stops it.
constexpr int32_t AUTO_REPORT_LONGEST_S = 3600;  // longer intervals are taken as an hour
static uint32_t auto_report_interval;            // system ticks; 0 = off
static uint32_t auto_report_due;                 // System_ticks value of the next report

static void m155_auto_report() {
    if (!Command_is('S')) return;
    int32_t seconds = Command_value_long();
    if (seconds > AUTO_REPORT_LONGEST_S) seconds = AUTO_REPORT_LONGEST_S;
    auto_report_interval =
        seconds > 0 ? static_cast<uint32_t>(seconds) * SYSTEM_TICKS_PER_SECOND : 0;
    auto_report_due = System_ticks + auto_report_interval;
}

void Temperature_auto_report() {
    if (auto_report_interval == 0) return;
    // Wrap-safe: the interval is far below half the counter's range.
    if (static_cast<int32_t>(System_ticks - auto_report_due) < 0) return;
    auto_report_due += auto_report_interval;
    // A report missed by more than an interval (a long command) is not repeated.
    if (static_cast<int32_t>(System_ticks - auto_report_due) >= 0)
        auto_report_due = System_ticks + auto_report_interval;
    send_temperature_line("", 0);
}

size_t Command_text_after_letter(size_t offset, char *dest, size_t capacity) {
    memset(dest, 0, capacity);
    const char *const end = Command_Buffer + sizeof Command_Buffer;
    const char *p = command_letter;
    if (p == nullptr || p < Command_Buffer || p >= end) return 0;
    // Walk to the start so that a short line ("M117") is never read past its end,
    // where an older, longer line may have left its bytes.
    for (size_t k = 0; k < offset; k++, p++)
        if (p >= end || *p == 0) return 0;
    size_t n = 0;
    while (n < capacity && p < end && *p != 0 && *p != '*' && *p != '\r' && *p != '\n')
        dest[n++] = *p++;
    return n;
}

// ------------------------------------------------------------ word helpers

// Heater index of the T word (a number truncated to an integer), 0 without T.
// An index that is not a heater slot gives heater 0 (with the message when asked).
// The range is checked on the whole number, so T256 is not taken for T0.
static uint8_t heater_from_T(bool report_bad) {
    if (!Command_is('T')) return 0;
    const float t = Command_value_float();
    const uint8_t slots = Setting.hotend_num < HEATER_SLOTS ? Setting.hotend_num : HEATER_SLOTS;
    if (t > -1.0f && t < (float)slots) return (uint8_t)(int32_t)t;
    if (report_bad) serial_puts("no find this hotend\r\n");
    return 0;
}

// Fan number of the P word, 0 without P. Numbers that do not fit a byte become
// 255, which the fan output ignores, instead of wrapping onto a real fan.
static uint8_t fan_from_P() {
    constexpr uint8_t NO_FAN = 0xFF;
    if (!Command_is('P')) return 0;
    const int32_t p = Command_value_long();
    return (p >= 0 && p <= NO_FAN) ? (uint8_t)p : NO_FAN;
}

// ------------------------------------------------------------ drivers

// A halted printer keeps its drivers off.
static void m17_enable_drivers() {
    if (Halt_refuses("M17")) return;
    for (const motor_pins_t &m : Motor_Pins) pin_reset(m.enable);
}

static void m18_disable_drivers() { Disable_all_Axis(); }

// ------------------------------------------------------------ heaters

// A target that is not a number is refused; after a trip only targets that heat
// nothing (0 or below) are taken.
static bool heating_refused(float target) {
    if (!isfinite(target)) {
        serial_puts("Error: Heating refused: S value not a number\n");
        return true;
    }
    return !(target <= 0) && Thermal_runaway_refuses_heating();
}

// Heater h to the S word's target (regulation on), or off without S. Returns
// false when the target is refused.
static bool set_target_or_off(uint8_t h) {
    if (!Command_is('S')) {
        Setting.targe_temperature[h] = 0;
        Setting.hotend_enable[h] = DISABLE;
        return true;
    }
    const float target = Command_value_float();
    if (heating_refused(target)) return false;
    Setting.targe_temperature[h] = target;
    Setting.hotend_enable[h] = ENABLE;
    return true;
}

static void m104_set_hotend() {
    targeted_hotend = heater_from_T(true);
    if (set_target_or_off(targeted_hotend)) Temperature_Restart();
}

// A line of a card print reports without the "ok": the host link is up during the
// print, and a host would take it for the answer to a line of its own.
static void m105_report() {
    delay_us(REPORT_LEAD_US);
    if (Sd_print_line_running()) {
        send_temperature_line("", READING_PAUSE_US);
        return;
    }
    Send_temperature_report(READING_PAUSE_US);
    serial_ack_flag = 0;
}

static void m109_heat_and_wait() {
    targeted_hotend = heater_from_T(false);
    const uint8_t h = targeted_hotend;
    if (Command_is('S')) {
        const float target = Command_value_float();
        if (heating_refused(target)) return;
        Setting.targe_temperature[h] = target;
        Setting.hotend_enable[h] = ENABLE;
        Temperature_Restart();
        // The menu may change the target or switch the heater off meanwhile.
        while (Current_Temperature[h] < shared_read(Setting.targe_temperature[h]) &&
               shared_read(Setting.hotend_enable[h]) != DISABLE) {
            delay_ms(HEAT_WAIT_STEP_MS);
            send_heating_progress(READING_PAUSE_US);
            if (stop_flag != 0) return;
            const float goal = shared_read(Setting.targe_temperature[h]);
            if (goal >= NOZZLE_MARGIN_FROM_C && Current_Temperature[h] >= goal - HEAT_WAIT_MARGIN_C)
                break;
        }
    }
    clean_time();  // a print's time counts from the end of heating
}

static void m140_set_bed() { set_target_or_off(BED); }

static void m190_bed_and_wait() {
    if (!Command_is('S')) return;
    const float target = Command_value_float();
    if (heating_refused(target)) return;
    Setting.targe_temperature[BED] = target;
    Setting.hotend_enable[BED] = ENABLE;
    Temperature_Restart();
    while (Current_Temperature[BED] < shared_read(Setting.targe_temperature[BED]) &&
           shared_read(Setting.hotend_enable[BED]) != DISABLE) {
        delay_ms(HEAT_WAIT_STEP_MS);
        send_heating_progress(0);
        if (stop_flag != 0) return;
        if (Current_Temperature[BED] >=
            shared_read(Setting.targe_temperature[BED]) - HEAT_WAIT_MARGIN_C)
            break;
    }
}

// ------------------------------------------------------------ fans

static void m106_fan_power() {
    const uint8_t fan = fan_from_P();
    if (!Command_is('S')) return;
    Set_Fan_Speed(fan, Command_value_long());
}

static void m107_fan_off() { Set_Fan_Speed(fan_from_P(), 0); }

// ------------------------------------------------------------ reports and message

// ------------------------------------------------------------ extrusion mode and motion wait
// M82 / M83: E words absolute / relative, whatever G90 / G91 set for X, Y, Z
// (G91 still makes every axis relative, E included).
static void m82_absolute_extrusion() { relative_extrusion = 0; }
static void m83_relative_extrusion() { relative_extrusion = 1; }

static void m400_wait_for_moves() { Queue_wait(); }

static void m114_position() {
    serial_printf("X:%.3fY:%.3fZ:%.3fE:%.3f\r\n", Current_Position[X_AXIS],
                  Current_Position[Y_AXIS], Current_Position[Z_AXIS], Current_Position[E_AXIS]);
}

static void m115_identify() { Send_machine_info(); }

static void m117_message() {
    constexpr size_t TEXT_OFFSET = 5;  // "M117 " then the text
    // One byte is kept for the terminator the status screen relies on.
    char text[sizeof message - 1];
    Command_text_after_letter(TEXT_OFFSET, text, sizeof text);
    memset(message, 0, sizeof message);
    memcpy(message, text, sizeof text);
    message_refresh();
}

static void m119_endstops() {
    static const char *const NAME[NUM_TOWERS][2] = {
        {"X MIN", "X MAX"}, {"Y MIN", "Y MAX"}, {"Z MIN", "Z MAX"}};
    for (uint8_t axis = 0; axis < NUM_TOWERS; axis++) {
        for (uint8_t end = 0; end < 2; end++) {
            serial_printf("%s Endstop:%s\r\n", NAME[axis][end],
                          get_endstop_state(axis, end) ? "ON" : "OFF");
        }
    }
}

static void m220_feedrate_factor() {
    constexpr int32_t PERCENT_MIN = 10;
    constexpr int32_t PERCENT_MAX = 300;
    if (!Command_is('S')) return;
    int32_t s = Command_value_long();
    if (s > PERCENT_MAX) s = PERCENT_MAX;
    if (s < PERCENT_MIN) s = PERCENT_MIN;
    percentage = s;
}

// The tone command is accepted and plays nothing (the beeper only acknowledges
// encoder presses).
static void m300_tone() {}

// ------------------------------------------------------------ dispatch

struct mcode_entry_t {
    int32_t number;
    void (*run)();
};

// M110 is handled by the line intake.
static constexpr mcode_entry_t MCODE_TABLE[] = {
    {17, m17_enable_drivers},       {18, m18_disable_drivers},
    {20, Sd_command_list},          {21, Sd_command_init},
    {23, SD_file_select},           {24, Sd_command_start},
    {25, Sd_command_pause},         {27, Sd_command_progress},
    {82, m82_absolute_extrusion},   {83, m83_relative_extrusion},
    {84, m18_disable_drivers},      {92, Set_axis_steps_per_unit},
    {104, m104_set_hotend},         {105, m105_report},
    {106, m106_fan_power},          {107, m107_fan_off},
    {109, m109_heat_and_wait},      {114, m114_position},
    {115, m115_identify},           {117, m117_message},
    {119, m119_endstops},           {140, m140_set_bed},
    {155, m155_auto_report},        {190, m190_bed_and_wait},
    {220, m220_feedrate_factor},    {300, m300_tone},
    {301, Set_hotend_pid},          {304, Set_bed_pid},
    {400, m400_wait_for_moves},     {500, Config_store},
    {524, Sd_command_stop},         {502, Config_restore_defaults},
    {665, Config_delta_geometry},   {666, Config_endstop_adjust},
    {2000, Config_serial_number},   {2002, Config_report},
    {2003, Config_max_position},    {2004, Config_steps_per_mm},
    {2005, Config_motor_direction}, {2006, Config_max_feedrate},
};

void Mcode_command(int32_t n) {
    command_letter = Strchr_Pointer;
    for (const mcode_entry_t &entry : MCODE_TABLE) {
        if (entry.number == n) {
            entry.run();
            return;
        }
    }
}
