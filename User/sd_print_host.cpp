// The card on the host link: the boot announcement, the listing and the SD commands.
#include <stdio.h>
#include <string.h>

#include "Command.h"
#include "Command_gcode.h"
#include "Command_mcode.h"
#include "MMC_SD.h"
#include "delay.h"
#include "halt.h"
#include "main.h"
#include "menu_sd.h"
#include "planner.h"
#include "sd_print.h"
#include "serial_print.h"
#include "step_motor.h"

FATFS fats;
DIR dir;
FILINFO fno;
char lfn[256];
uint8_t dir_index;
char *file_name;
char sd_file_name[SD_NAME_SLOTS][SD_NAME_CHARS];
uint8_t sd_file_cmp;
uint8_t selected_file_pos;

namespace {

constexpr uint16_t ANNOUNCE_PAUSE_MS = 10;
constexpr uint32_t ANNOUNCE_REPORT_PAUSE_US = 170;
constexpr size_t M23_NAME_OFFSET = 4;  // "M23 " then the name

// The file M23 selected: its name as listed, in full (the listing's slots keep 49
// characters, and a file is opened by its whole name), and its size.
char selected_name[FF_LFN_BUF];
uint32_t selected_size;

// Copies a name into a slot, cut to the slot's 49 characters.
void store_name(char *slot, const char *name) {
    strncpy(slot, name, SD_NAME_CHARS - 1);
    slot[SD_NAME_CHARS - 1] = 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(const char *a, const char *b) {
    for (; *a && *b; a++, b++)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

// Mounts the card, unless a print is running: a new mount would invalidate the
// print's open file objects, and the volume is mounted while they are open.
bool card_mounted() {
    if (sd_print_flag == 1) return true;
    sd_status = f_mount(&fats, SD_Driver_Number, 1);
    return sd_status == FR_OK;
}

// Walks the directory at SD_Path for the listed entry named `name` (its listed
// name or its 8.3 name, without regard to case), as the listing numbers entries.
bool find_listed(const char *name) {
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    bool found = false;
    if (f_opendir(&dir, SD_Path) == FR_OK) {
        uint8_t position = 0;
        while (!found && f_readdir(&dir, &fno) == FR_OK && fno.fname[0] != 0) {
            if (!Sd_entry_listed(fno)) continue;
            if (same_name(name, Sd_entry_name(fno)) || same_name(name, fno.fname)) {
                strncpy(selected_name, Sd_entry_name(fno), sizeof selected_name - 1);
                selected_size = fno.fsize;
                selected_file_pos = position;
                found = true;
            }
            position += position < SD_LISTED_MOST ? 1 : 0;
        }
    }
    f_closedir(&dir);
    return found;
}

void announce_card() {
    serial_puts(SD_Initialize() == 0 ? "echo:SD card ok\n" : "echo:SD init fail\n");
}

}  // namespace

// ------------------------------------------------------------ entry rules
bool Sd_entry_hidden(const FILINFO &entry) {
    return entry.fname[0] == '.' || (entry.lfname != nullptr && entry.lfname[0] == '.');
}

bool Sd_name_is_gcode(const char *name) {
    return strstr(name, "gcode") || strstr(name, "gco") || strstr(name, "GCO");
}

bool Sd_entry_listed(const FILINFO &entry) {
    return !Sd_entry_hidden(entry) && (entry.fattrib & AM_DIR) == 0 &&
           Sd_name_is_gcode(entry.fname);
}

const char *Sd_entry_name(const FILINFO &entry) {
    return entry.lfname != nullptr && entry.lfname[0] != 0 ? entry.lfname : entry.fname;
}

// ------------------------------------------------------------ listing
void Send_SD_Dir(const char *path) {
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    dir_index = 1;
    if (sd_print_flag != 1) printer_file_path = nullptr;  // a running print keeps its file
    if (f_opendir(&dir, path) == FR_OK) {
        Sd_listing_taken();  // a card browser shown lists its directory again
        serial_puts("Begin file list\n");
        delay_ms(ANNOUNCE_PAUSE_MS);
        while (dir_index <= SD_LISTED_MOST && f_readdir(&dir, &fno) == FR_OK) {
            if (fno.fname[0] == 0) break;  // the end of the directory
            if (!Sd_entry_listed(fno)) continue;
            file_name = const_cast<char *>(Sd_entry_name(fno));
            serial_printf("%s\n", file_name);
            store_name(sd_file_name[dir_index - 1], file_name);
            dir_index += 1;
        }
        serial_puts("End file list\n");
        serial_puts("ok\r\n");
    }
    f_closedir(&dir);
    dir_index = 0;
}

void Send_Info_To_Serial() {
    delay_ms(ANNOUNCE_PAUSE_MS);
    Send_machine_info();
    delay_ms(ANNOUNCE_PAUSE_MS);
    announce_card();
    delay_ms(ANNOUNCE_PAUSE_MS);
    serial_puts("echo:Unknown command: \nok\n");
    for (int i = 0; i < 5; i++) {
        delay_ms(ANNOUNCE_PAUSE_MS);
        serial_puts("ok\n");
    }
    delay_ms(ANNOUNCE_PAUSE_MS);
    announce_card();
    delay_ms(ANNOUNCE_PAUSE_MS);
    serial_puts("echo:Unknown command: \nok\n");
    delay_ms(ANNOUNCE_PAUSE_MS);
    serial_puts("ok\n");
    delay_ms(ANNOUNCE_PAUSE_MS);
    Send_machine_info();
    delay_ms(ANNOUNCE_PAUSE_MS);
    Send_temperature_report(ANNOUNCE_REPORT_PAUSE_US);
    if (f_mount(&fats, SD_Driver_Number, 1) == FR_OK) Send_SD_Dir(SD_Path);
    serial_connect_flag = 1;
}

// ------------------------------------------------------------ commands
void Sd_command_list() {
    if (!card_mounted()) {
        serial_puts("echo:SD init fail\n");
        return;
    }
    Send_SD_Dir(SD_Path);
}

void Sd_command_init() { announce_card(); }

// The name runs from after "M23 " to the checksum's '*' or the line end, trailing
// blanks dropped: hosts put the '*' right after the name, and a name typed in a
// terminal has no checksum at all. A later M23 replaces the selection.
void SD_file_select() {
    char name[sizeof Command_Buffer];
    size_t n = Command_text_after_letter(M23_NAME_OFFSET, name, sizeof name - 1);
    while (n > 0 && name[n - 1] == ' ') name[--n] = 0;
    if (card_mounted() && find_listed(name)) {
        sd_file_cmp = 1;
        serial_printf("File opened: %s Size: %lu\n", selected_name,
                      static_cast<unsigned long>(selected_size));
        serial_puts("File selected\n");
        return;
    }
    sd_file_cmp = 0;
    serial_printf("open failed, File: %s\n", name);
}

// M24 starts the selected file, or resumes a paused print. Any file the listing
// shows prints, ".gco" as well as ".gcode", as from the menu's browser. The path is
// the directory the file was selected in and its whole name; one that does not fit
// is refused, SD_Path as it was.
void Sd_command_start() {
    if (sd_print_flag == 1) {
        Sd_print_resume();
        return;
    }
    if (sd_file_cmp != 1 || Halt_refuses("SD print")) return;
    sd_file_cmp = 0;
    const size_t dir_length = strnlen(SD_Path, sizeof SD_Path);
    const size_t name_length = strnlen(selected_name, sizeof selected_name);
    const size_t length = dir_length + 1 + name_length;
    if (length >= sizeof Print_File_Path) {
        serial_printf("Error: file path too long (%lu characters), print not started\n",
                      static_cast<unsigned long>(length));
        return;
    }
    memcpy(Print_File_Path, SD_Path, dir_length);
    Print_File_Path[dir_length] = '/';
    memcpy(Print_File_Path + dir_length + 1, selected_name, name_length + 1);
    serial_SD_print_flag = 1;
    Sd_print_start(Print_File_Path);
}

// M25 pauses a running print; without one it does what it always did: drivers off,
// and the menu's browser leaves its loop.
void Sd_command_pause() {
    if (sd_print_flag == 1) {
        Sd_print_pause();
        return;
    }
    Disable_all_Axis();
    serial_SD_print_flag = 0;
    system_status = SYSTEM_STATUS_HOST_PRINT;
}

void Sd_command_progress() {
    if (sd_print_flag != 1) {
        serial_puts("Not SD printing\n");
        return;
    }
    serial_printf("SD printing byte %lu/%lu\n", static_cast<unsigned long>(sd_byte),
                  static_cast<unsigned long>(print_file_bytes));
}

void Sd_command_stop() { Sd_print_stop(); }
