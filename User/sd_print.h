// SD print job support shared with the host: the boot announcement and the
// serial file listing.
#pragma once

#include <stdint.h>

#include "MMC_SD.h"
#include "ff.h"

constexpr int SD_NAME_SLOTS = 128;
constexpr int SD_NAME_CHARS = 50;

extern FATFS fats;
extern DIR dir;
extern FILINFO fno;
extern char lfn[256];
extern uint8_t dir_index;
extern char *file_name;
extern char sd_file_name[SD_NAME_SLOTS][SD_NAME_CHARS];
extern char sd_file_namebuf[SD_NAME_SLOTS][SD_NAME_CHARS];
extern char *printer_file_path;
// Progress of the print job, for the status screen (written by the job in the main
// loop, read by the system tick): shown while the flag is 1, in percent of the
// file's bytes read.
extern volatile uint8_t show_print_percent_flag;
extern volatile float print_percent;

void Send_SD_Dir(const char *path);  // lists the G-code files of a directory
void Send_Info_To_Serial();          // the boot announcement
