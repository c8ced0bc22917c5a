// Boot announcement and the serial file listing.
#include "sd_print.h"

#include <string.h>

#include "Command_mcode.h"
#include "MMC_SD.h"
#include "delay.h"
#include "main.h"
#include "serial_print.h"

FATFS fats;
DIR dir;
FILINFO fno;
char lfn[256];
uint8_t dir_index;
char *file_name;
char sd_file_name[SD_NAME_SLOTS][SD_NAME_CHARS];
char sd_file_namebuf[SD_NAME_SLOTS][SD_NAME_CHARS];
char *printer_file_path;
volatile uint8_t show_print_percent_flag;
volatile float print_percent;

constexpr uint16_t ANNOUNCE_PAUSE_MS = 10;
constexpr uint32_t ANNOUNCE_REPORT_PAUSE_US = 170;
constexpr uint8_t LAST_LISTED_INDEX = SD_NAME_SLOTS;  // at most 127 names

static bool is_gcode_name(const char *name) {
    return strstr(name, "gcode") || strstr(name, "gco") || strstr(name, "GCO");
}

// Copies a name into a slot, cut to the slot's 49 characters.
static void store_name(char *slot, const char *name) {
    strncpy(slot, name, SD_NAME_CHARS - 1);
    slot[SD_NAME_CHARS - 1] = 0;
}

void Send_SD_Dir(const char *path) {
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    dir_index = 1;
    printer_file_path = nullptr;
    if (f_opendir(&dir, path) == FR_OK) {
        serial_puts("Begin file list\n");
        delay_ms(ANNOUNCE_PAUSE_MS);
        while (dir_index < LAST_LISTED_INDEX && f_readdir(&dir, &fno) == FR_OK) {
            if (fno.fname[0] == '.') continue;
            if (fno.fname[0] == 0) break;
            if (!is_gcode_name(fno.fname)) continue;
            file_name = fno.lfname[0] ? fno.lfname : fno.fname;
            serial_printf("%s\n", file_name);
            store_name(sd_file_name[dir_index - 1], file_name);
            store_name(sd_file_namebuf[dir_index - 1], file_name);
            dir_index += 1;
        }
        serial_puts("End file list\n");
        serial_puts("ok\r\n");
    }
    f_closedir(&dir);
    dir_index = 0;
}

static void announce_card() {
    serial_puts(SD_Initialize() == 0 ? "echo:SD card ok\n" : "echo:SD init fail\n");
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
