// The SD print job: its states, its controls and its end.
#include "sd_print.h"

#include <stdio.h>
#include <string.h>

#include "Command.h"
#include "Command_gcode.h"
#include "adc.h"
#include "delay.h"
#include "display.h"
#include "halt.h"
#include "main.h"
#include "menu.h"
#include "planner.h"
#include "serial_print.h"
#include "setting.h"

volatile uint8_t sd_print_status;
char Print_File_Path[512];
char *printer_file_path;
FIL Print_File;
FIL Print_File_Check;
uint8_t SD_Data_Buffer[SD_CHUNK_BYTES];
uint16_t SD_Data_Buffer_Count;
uint32_t Print_File_Br;
uint8_t f_status;
bool Comment_Mode;
float print_file_size;
uint32_t print_file_bytes;
volatile float print_percent;
volatile uint8_t show_print_percent_flag;

static_assert(sizeof Print_File_Path == sizeof SD_Path, "a path the browser holds fits the job");

namespace {

constexpr uint16_t END_PAUSE_MS = 1000;

SdPrintEnd last_end = SdPrintEnd::NONE;
// Why the job is to end before its file does: NONE, STOPPED or CARD_FAILED. Set by
// Sd_print_stop (any context) and the chunk reader; read at the end of the job.
volatile SdPrintEnd stop_cause = SdPrintEnd::NONE;
bool file_ended;         // Get_command consumed the file's last byte
bool file_line_running;  // the dispatcher runs a line of the file

void set_message(const char *text) {
    memset(message, 0, sizeof message);
    snprintf(message, sizeof message, "%s", text);
    message_refresh();
}

void run_line(const char *line) {
    strncpy(Command_Buffer, line, sizeof Command_Buffer);  // the rest zeroed
    Processing_command();
}

// Targets 0 and regulation off on every heater, as M104 and M140 without S do.
void heaters_off() {
    for (uint8_t h = 0; h < ADC_THERMISTORS; h++) {
        Setting.targe_temperature[h] = 0;
        Setting.hotend_enable[h] = DISABLE;
    }
    Temperature_Restart();
}

void close_files() {
    if (Print_File.fs) f_close(&Print_File);
    if (Print_File_Check.fs) f_close(&Print_File_Check);
}

// The flags a job leaves behind, cleared for what comes after it: a stop_flag left
// at 1 would end the next heat-and-wait at once (a host's M109 before its next
// print), SD_print_flag at 1 would keep G21 from ever marking a host print again.
void clear_job_flags() {
    SD_print_flag = 0;
    serial_SD_print_flag = 0;
    stop_flag = 0;
    pause_flag = 0;
    stop_cause = SdPrintEnd::NONE;
    file_ended = false;
    Comment_Mode = false;
}

// A job that ends before any line of it ran.
void end_unopened(SdPrintEnd why) {
    close_files();
    system_status = 0;
    strcpy(SD_Path, SD_Driver_Number);
    sd_print_flag = 0;
    clear_job_flags();
    last_end = why;
}

// ------------------------------------------------------------ state 1: open
void open_file() {
    close_files();
    if (stop_cause != SdPrintEnd::NONE) {  // stopped before it began
        end_unopened(SdPrintEnd::STOPPED);
        return;
    }
    // Moves a host queued before the start run first; the planner then starts afresh.
    pause_flag = 0;
    Queue_wait();
    plan_init();
    sd_status = f_open(&Print_File, printer_file_path, FA_READ);
    if (sd_status == FR_OK) sd_status = f_open(&Print_File_Check, printer_file_path, FA_READ);
    if (sd_status != FR_OK) {
        set_message("OPEN FILE ERR!");
        serial_printf("open failed, File: %s\n", printer_file_path);
        end_unopened(SdPrintEnd::OPEN_FAILED);
        return;
    }
    // The size of the file as opened, in whole bytes: a float holds byte counts
    // exactly only up to 16 MB, and the end of the file is found by that count.
    print_file_bytes = Print_File.fsize;
    print_file_size = static_cast<float>(print_file_bytes);
    fptr_buf = 0;
    sd_byte = 0;
    sd_line_num = 0;
    Comment_Mode = false;
    sd_card_removed = 0;
    sd_print_status = SD_JOB_RUN;
    SD_Data_Buffer_Count = 0;
    print_percent = 0;
    show_print_percent_flag = 1;
    clean_time();
    system_status = SYSTEM_STATUS_SD_PRINT;
    pause_flag = 0;
    stop_flag = 0;
    Fan_Control_Enable();
    Temperature_Control_Enable();
    // The serial receive interrupt stays on: host lines are served between file lines.
    SD_print_flag = 1;
}

// ------------------------------------------------------------ state 2: run
void card_failed() {
    serial_printf("Error: card read failed at byte %lu, print stopped\n",
                  static_cast<unsigned long>(fptr_buf));
    stop_cause = SdPrintEnd::CARD_FAILED;
    SD_print_flag = 0;
    stop_flag = 1;
    system_status = 0;
}

// Paused, the job holds between lines while the main loop goes on serving the host
// (which resumes with M24) and the menu; a stop that leaves the pause on waits here
// for the resume, since its homing needs the step tick. A trip ends the job at
// once: nothing of its end moves.
void run_next_line() {
    if (Printer_halted()) {
        sd_print_status = SD_JOB_FINISH;
        return;
    }
    if (pause_flag == 1) return;
    if (system_status != SYSTEM_STATUS_SD_PRINT) {
        sd_print_status = SD_JOB_FINISH;
        return;
    }
    if (!Get_command()) {
        card_failed();
        return;
    }
    file_line_running = true;
    Processing_command();
    file_line_running = false;
}

// ------------------------------------------------------------ state 3: finish
SdPrintEnd how_it_ended() {
    if (Printer_halted()) return SdPrintEnd::TRIPPED;
    if (stop_cause == SdPrintEnd::CARD_FAILED) return SdPrintEnd::CARD_FAILED;
    if (file_ended && stop_cause == SdPrintEnd::NONE) return SdPrintEnd::DONE;
    return SdPrintEnd::STOPPED;  // the menu's flags, M524
}

void end_message(SdPrintEnd end) {
    if (end == SdPrintEnd::TRIPPED) return;  // the trip's own message stays
    if (end == SdPrintEnd::CARD_FAILED) {
        set_message("CARD READ ERR!");
        return;
    }
    char text[sizeof message];
    snprintf(text, sizeof text, "%d Hours %d Minutes", static_cast<int>(Print_Time_H),
             static_cast<int>(Print_Time_M));
    set_message(text);
}

// A print that reaches its end has run its own end code; one that was stopped, or
// whose card failed, leaves nothing hot. After a trip the drivers are off and the
// position is unknown: the queued moves are dropped and nothing homes.
void finish() {
    const SdPrintEnd end = how_it_ended();
    fptr_buf = 0;
    memset(SD_Data_Buffer, 0, sizeof SD_Data_Buffer);
    if (end != SdPrintEnd::DONE) heaters_off();
    if (end != SdPrintEnd::TRIPPED) run_line("G28\r\n");  // waits for the queued moves first
    f_closedir(&dir);
    Block_clean();
    Current_Block_Clean();
    strcpy(SD_Path, SD_Driver_Number);
    plan_init();
    sd_print_flag = 0;
    end_message(end);
    Page_refresh_flag = 1;
    show_print_percent_flag = 0;
    delay_ms(END_PAUSE_MS);
    sd_print_status = SD_JOB_IDLE;
    close_files();
    clear_job_flags();
    last_end = end;
    if (end == SdPrintEnd::DONE) serial_puts("Done printing file\n");
    if (end == SdPrintEnd::STOPPED) serial_puts("echo:SD print stopped\n");
}

}  // namespace

void Print_sd() {
    switch (sd_print_status) {
    case SD_JOB_OPEN: open_file(); break;
    case SD_JOB_RUN: run_next_line(); break;
    case SD_JOB_FINISH: finish(); break;
    default: break;
    }
}

// Called by Get_command when the file's last byte has been consumed.
void Sd_print_file_ended() {
    file_ended = true;
    system_status = 0;
}

bool Sd_print_start(const char *path) {
    if (sd_print_flag || Printer_halted()) return false;
    const size_t length = strnlen(path, sizeof Print_File_Path);
    if (length >= sizeof Print_File_Path) return false;
    memmove(Print_File_Path, path, length + 1);  // path may be Print_File_Path itself
    printer_file_path = Print_File_Path;
    stop_cause = SdPrintEnd::NONE;
    file_ended = false;
    stop_flag = 0;
    sd_print_status = SD_JOB_OPEN;
    system_status = SYSTEM_STATUS_SD_PRINT;
    sd_print_flag = 1;  // last: the main loop takes the job up from here
    return true;
}

bool Sd_print_active() { return sd_print_flag == 1 || sd_print_status == SD_JOB_FINISH; }

bool Sd_print_paused() { return sd_print_flag == 1 && pause_flag == 1; }

void Sd_print_pause() {
    if (sd_print_flag == 1 && sd_print_status == SD_JOB_RUN &&
        system_status == SYSTEM_STATUS_SD_PRINT)
        pause_flag = 1;
}

void Sd_print_resume() {
    if (sd_print_flag == 1) pause_flag = 0;
}

// The pause is lifted: a stop that waited for a resume would leave a host's M524
// pending for ever, the heaters off and the moves frozen.
void Sd_print_stop() {
    if (sd_print_flag != 1) return;
    if (stop_cause == SdPrintEnd::NONE) stop_cause = SdPrintEnd::STOPPED;
    SD_print_flag = 0;
    stop_flag = 1;
    system_status = 0;
    pause_flag = 0;
    set_message("Print stopping...");
}

SdPrintEnd Sd_print_last_end() { return last_end; }

bool Sd_print_line_running() { return file_line_running; }

// ------------------------------------------------------------ host lines while paused
namespace {

// Commands that neither queue motion nor wait for it, so they can run while the
// pause holds the ring frozen: modes, reports, the card commands, heaters, fans,
// the message.
constexpr int32_t G_WHILE_PAUSED[] = {20, 21, 90, 91};
constexpr int32_t M_WHILE_PAUSED[] = {20,  21,  23,  24,  25,  27,  82,  83,  104,
                                      105, 106, 107, 109, 110, 114, 115, 117, 119,
                                      140, 155, 190, 220, 300, 524, 2002};

template <size_t N>
bool listed(const int32_t (&numbers)[N], int32_t n) {
    for (int32_t m : numbers)
        if (m == n) return true;
    return false;
}

}  // namespace

bool Sd_print_refuses_host_line() {
    if (!Sd_print_paused()) return false;
    const char letter = Gcode_is();
    if (letter == 0) return false;
    const int32_t n = Command_value_long();
    if (letter == 'G' && listed(G_WHILE_PAUSED, n)) return false;
    if (letter == 'M' && listed(M_WHILE_PAUSED, n)) return false;
    serial_printf("Error: %c%ld refused while the SD print is paused (M24 resumes, M524 stops)\n",
                  letter, static_cast<long>(n));
    return true;
}
