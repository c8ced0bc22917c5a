// Printing from the card: the SD print job, and the card commands of the host link.
//
// The job (sd_print.cpp) feeds the lines of a G-code file to the dispatcher, one
// per main-loop pass: Print_sd() opens the file, then runs one line per call, and
// at the end (end of file, a stop, a card that fails, a heater trip) lets the
// queued moves finish, homes and cleans up. Lines are cut out of the file by
// Get_command() (comments stripped, the 128-byte wrap) from 512-byte chunks that
// Get_SD_Data_Buffer() reads twice, through two file objects, and compares
// (sd_print_read.cpp). Nothing of a chunk that was not read the same twice is
// executed; a chunk that keeps failing ends the job as a stop does. The host link
// stays up during a print: the main loop serves a host line between file lines.
// docs/sd-print.md has the design and its choices.
//
// The host side (sd_print_host.cpp): the boot announcement with the card listing,
// M20 list, M21 init, M23 select, M24 start/resume, M25 pause, M27 progress, M524
// stop, and the entry rules the listing and the menu's browser share.
//
// Contexts: Print_sd, Sd_print_start and the commands run in the main loop;
// Sd_print_pause, Sd_print_resume and Sd_print_stop only store flags and may also
// be called from the system tick (menu). Shared:
//   pause_flag, stop_flag, system_status, SD_print_flag   menu (tick) and main loop; bytes
//   print_percent, show_print_percent_flag                 main loop writes, tick reads
//   sd_card_removed (MMC_SD.h)                             tick sets, the job clears at open
#pragma once

#include <stdint.h>

#include "MMC_SD.h"
#include "ff.h"

// ------------------------------------------------------------ the job
constexpr uint8_t SYSTEM_STATUS_SD_PRINT = 8;  // system_status while the job may run lines
constexpr uint16_t SD_CHUNK_BYTES = 512;
// Reads of a chunk (each a pair, the second pair on after the file is opened again)
// before the job gives up on the card. Left to us: a card that keeps failing would
// otherwise be retried for ever; five pairs ride out a transient fault and still end
// a dead card within a few milliseconds of card time.
constexpr uint8_t SD_CHUNK_ATTEMPTS = 5;

enum SdJobState : uint8_t { SD_JOB_IDLE = 0, SD_JOB_OPEN = 1, SD_JOB_RUN = 2, SD_JOB_FINISH = 3 };

// How the last job ended (NONE: none has ended since power-up).
enum class SdPrintEnd : uint8_t {
    NONE,
    DONE,         // its last line ran; its own end code as written, then the homing move
    STOPPED,      // menu "Stop Print" or M524: heaters off, queued moves, homing
    CARD_FAILED,  // a chunk could not be read the same twice, or the card left the slot
    TRIPPED,      // a heater trip halted the printer: no homing, its message kept
    OPEN_FAILED,  // the file could not be opened; nothing ran
};

extern volatile uint8_t sd_print_status;  // SdJobState
extern char *printer_file_path;           // the file the job opens (points at Print_File_Path)
extern char Print_File_Path[512];         // the job's own copy of its path
extern FIL Print_File;                    // the open file; its fs pointer is non-null while open
extern FIL Print_File_Check;              // the same file, for the second read of every chunk
extern uint8_t SD_Data_Buffer[SD_CHUNK_BYTES];  // the current chunk
extern uint16_t SD_Data_Buffer_Count;           // next byte to consume; 0 = a new chunk is due
extern uint32_t Print_File_Br;                  // bytes delivered by the last read
extern uint8_t f_status;           // result of the last file operation of the chunk reader
extern bool Comment_Mode;          // a ';' was seen in the current file line
extern float print_file_size;      // bytes, for the progress (the job sets it at open)
extern uint32_t print_file_bytes;  // the same, exact: end of file and M27
// Progress 0..100 for the status screen, shown while the flag is 1.
extern volatile float print_percent;
extern volatile uint8_t show_print_percent_flag;

void Print_sd();  // main loop, while sd_print_flag = 1: one step of the job
// Fills Command_Buffer with the next line of the file that is not empty (the last
// one may be). False when a chunk could not be read: nothing of it was used.
bool Get_command();
// Reads the chunk at fptr_buf into SD_Data_Buffer, twice and compared, and moves
// fptr_buf on; 0 when it was read the same twice within SD_CHUNK_ATTEMPTS.
uint8_t Get_SD_Data_Buffer();
// Get_command, once the file's last byte is consumed: the job ends after this line.
void Sd_print_file_ended();

// Starts a print of `path` ("SD1:/dir/part.gcode"); the job opens it at its next
// step. Main loop only (the menu hands its choice to the main loop). False, and
// nothing changed, while a job is active, after a heater trip (halt.h) or when the
// path does not fit.
bool Sd_print_start(const char *path);
// Any context. Pause holds the job between lines and freezes the step tick (the
// menu's "Pause Print"); resume lifts it. Stop ends the job as the menu's "Stop
// Print" does, switching every heater off, and lifts a pause so that the stop can
// run. Each does nothing while no job is active.
void Sd_print_pause();
void Sd_print_resume();
void Sd_print_stop();
bool Sd_print_active();  // from Sd_print_start until the job's end is complete
bool Sd_print_paused();  // active and paused
SdPrintEnd Sd_print_last_end();
// True while the dispatcher runs a line of the file (not a host or menu line).
bool Sd_print_line_running();
// Main loop, for a host line in Command_Buffer: while the job is paused, a command
// that would queue or wait for motion (which the pause freezes) is refused with an
// "Error:" line instead of holding the main loop, and with it the host's own
// resume, for ever. True when refused.
bool Sd_print_refuses_host_line();

// ------------------------------------------------------------ listing and selection
constexpr int SD_NAME_SLOTS = 128;
constexpr int SD_NAME_CHARS = 50;  // 49 characters and the terminator
constexpr int SD_LISTED_MOST = SD_NAME_SLOTS - 1;

extern FATFS fats;
extern DIR dir;
extern FILINFO fno;
extern char lfn[256];
extern uint8_t dir_index;
extern char *file_name;
extern char sd_file_name[SD_NAME_SLOTS][SD_NAME_CHARS];  // the listing, cut to 49 characters
extern uint8_t sd_file_cmp;        // 1: M23 selected a file that no M24 has taken yet
extern uint8_t selected_file_pos;  // its position in the listing

// Entry rules, shared with the menu's card browser. Hidden: the long or the 8.3
// name begins with '.' ("." and ".." among them); never listed, never printed.
bool Sd_entry_hidden(const FILINFO &entry);
bool Sd_name_is_gcode(const char *name);  // contains "gcode", "gco" or "GCO"
// A G-code file the host listing shows: not hidden, not a directory, its 8.3 name
// a G-code name.
bool Sd_entry_listed(const FILINFO &entry);
// The name an entry is listed under: its long name if it has one, else its 8.3 name.
const char *Sd_entry_name(const FILINFO &entry);

void Send_SD_Dir(const char *path);  // lists the G-code files of a directory
void SD_file_select();               // M23
void Send_Info_To_Serial();          // the boot announcement

// Host commands (Mcode_command).
void Sd_command_list();      // M20
void Sd_command_init();      // M21
void Sd_command_start();     // M24
void Sd_command_pause();     // M25
void Sd_command_progress();  // M27
void Sd_command_stop();      // M524
