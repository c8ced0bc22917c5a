// The card browser: the requests of the menu (system tick) and the card work they
// ask for (main loop). See menu_sd.h.
#include "menu_sd.h"

#include <string.h>

#include <atomic>

#include "LCD2004.h"
#include "MMC_SD.h"
#include "display.h"
#include "main.h"
#include "menu.h"
#include "rotary_encoder.h"
#include "sd_print.h"

uint8_t dir_number;
uint8_t sd_notice_shown;

namespace {

enum class Request : uint8_t { NONE, OPEN, ENTER, LEAVE, RELIST };
enum class Result : uint8_t {
    LISTED,        // the listing of the new directory (or of the same one again)
    RELISTED,      // the chosen row was gone from the card: its directory listed again
    NO_CARD,       // no card, or it did not mount
    CLOSED,        // the directory to show could not be opened: back to "Main"
    OPEN_DIR_ERR,  // the chosen directory could not be opened; the listing stays
    NOT_GCODE,     // the chosen file is not G-code
    TOO_DEEP,      // the chosen directory lies deeper than SD_DIR_DEPTH_MOST
    TO_STATUS,     // the print started, or cannot start now (a job runs, a trip)
};
enum class Owner : uint8_t { NONE, BROWSER, HOST };

// The mailbox. The tick writes a request, then its number; a later one replaces it
// (a request the operator gave up is replaced by NONE). The main loop takes the
// newest number it has not done, copies the request, checks that the number is
// still the same (else it takes the newer one at its next pass), runs it and
// writes the result, then its number: the tick shows only the result of its own
// newest request.
volatile Request request;
volatile uint8_t request_row;
volatile uint8_t request_number;
volatile Result result;
volatile uint8_t result_number;
uint8_t done_number;  // main loop only
volatile Owner sd_listing_owner;
volatile uint8_t sd_browser_card_new;
uint8_t directory_rows[(SD_NAME_SLOTS + 7) / 8];  // a bit per listed row: a directory

constexpr char EMPTY[] = "";
constexpr uint32_t NOTICE_TICKS = SD_NOTICE_MS * SYSTEM_TICKS_PER_SECOND / 1000;
constexpr uint8_t CARD_BROWSER_DEPTH = 2;  // stack entry of "SD Card"
static_assert(CARD_BROWSER_DEPTH + SD_DIR_DEPTH_MOST + 1 < PAGE_STACK_ENTRIES,
              "the deepest directory and a chosen file's title fit the page stack");

void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// ------------------------------------------------------------ system tick
// What the tick remembers of a request: the page it was made on.
enum class Shown : uint8_t { MAIN, LISTING };
struct Pending {
    bool waiting;
    uint8_t number;
    uint8_t stack_index;
    Shown shown;
    int32_t pointer;
    uint8_t first_line;
};
Pending pending;

struct Notice {
    const char *text;
    uint8_t column;
    uint32_t since;
    int32_t pointer;  // the selection the notice keeps while it is shown
};
Notice notice;

bool listing_shown() { return page_buf[0] == sd_file_name[0]; }

bool browser_open() {
    return page_stack_index >= CARD_BROWSER_DEPTH &&
           menu_text_is(page_stack[CARD_BROWSER_DEPTH], "SD Card");
}

// The listing as the shown list, its first row selected.
void attach_listing() {
    int r = 0;
    for (; r < SD_NAME_SLOTS && sd_file_name[r][0]; r++) page_buf[r] = sd_file_name[r];
    for (; r < PAGE_BUF_ROWS; r++) page_buf[r] = EMPTY;
    decoder.pointer_index = 0;
    Page_sbuf.select_index = 0;
    decoder.decoder_turn_flag = 0;
    Page_sbuf.first_line = 0;
}

void send(Request what, uint8_t row) {
    request = what;
    request_row = row;
    fence();
    request_number = uint8_t(request_number + 1);
}

void post(Request what, uint8_t row) {
    pending = {true,
               uint8_t(request_number + 1),
               page_stack_index,
               listing_shown() ? Shown::LISTING : Shown::MAIN,
               decoder.pointer_index,
               Page_sbuf.first_line};
    page_buf_copy(page_info);  // the listing may change under the card work
    send(what, row);
}

// The list shown before the request, with its selection.
void restore_list() {
    if (pending.shown == Shown::LISTING)
        attach_listing();
    else
        page_main_show();
    decoder.pointer_index = pending.pointer;
    Page_sbuf.first_line = pending.first_line;
}

void back_to_main() {
    while (page_stack_index > 1) page_exit();
    page_main_show();
}

// The operator leaves "SD Loading..." (a press, or the 10 s return): a request the
// main loop has not taken yet is never done, and "Main" is shown (the listing may
// be in the making). The main loop may be held for minutes inside a command that
// waits, a heat-and-wait of the host's.
void give_up() {
    pending.waiting = false;
    send(Request::NONE, 0);
    if (page_stack_index == 0) return;
    back_to_main();
    if (pending.shown == Shown::MAIN) {
        decoder.pointer_index = pending.pointer;
        Page_sbuf.first_line = pending.first_line;
    }
}

void show_notice(const char *text, uint8_t column) {
    notice = {text, column, System_ticks, decoder.pointer_index};
    sd_notice_shown = 1;
}

// The request's outcome on the pages; a page left meanwhile (the 10 s return to
// the status screen) is left alone.
void show_result(Result r) {
    switch (r) {
    case Result::LISTED: attach_listing(); break;
    case Result::RELISTED:
        page_exit();
        attach_listing();
        break;
    case Result::NO_CARD:
        page_exit();
        restore_list();
        break;
    case Result::CLOSED:
        back_to_main();
        show_notice("OPEN DIR ERR!", 3);
        break;
    case Result::OPEN_DIR_ERR:
        page_exit();
        restore_list();
        show_notice("OPEN DIR ERR!", 3);
        break;
    case Result::NOT_GCODE:
        page_exit();
        restore_list();
        show_notice("FILE TYPE NOT MATCH!", 0);
        break;
    case Result::TOO_DEEP:
        page_exit();
        restore_list();
        show_notice("DIR TOO DEEP!", 3);
        break;
    case Result::TO_STATUS: page_go_info(); break;
    }
}

// The card-detect path chose the volume again: "Main" shows the slot's new label,
// and a browser of the old card closes.
void show_card_change() {
    const int16_t row = page_main_card_row();
    if (menu_text_is(page_title(), "Main") && row >= 0) {
        str_change(uint8_t(row), "SD Card", page_main[row]);
        str_change(uint8_t(row), "No SD Card", page_main[row]);
    }
    if (browser_open()) back_to_main();
}

void hold_input() {
    if (pending.waiting && decoder.key_press == 1) give_up();
    decoder.key_press = 0;
    decoder.decoder_turn_flag = 0;
    decoder.decoder_dir = DECODER_NONE;
    if (sd_notice_shown) decoder.pointer_index = notice.pointer;
}

// ------------------------------------------------------------ main loop
void mark_directory(uint8_t row, bool directory) {
    const uint8_t bit = uint8_t(1u << (row % 8));
    directory_rows[row / 8] =
        uint8_t(directory ? directory_rows[row / 8] | bit : directory_rows[row / 8] & ~bit);
}

// A row holds the first 49 characters of a name.
void store_row(char *row, const char *name) {
    strncpy(row, name, SD_NAME_CHARS - 1);
    row[SD_NAME_CHARS - 1] = 0;
}

bool shows_as(const char *row, const char *name) {
    const size_t n = strnlen(name, SD_NAME_CHARS - 1);
    return strlen(row) == n && strncmp(row, name, n) == 0;
}

// The entry of row `row` of the listing into fno, found again by its position
// among the listed entries and checked against the row's text.
bool find_row(uint8_t row) {
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    bool found = false;
    if (row >= 1 && f_opendir(&dir, SD_Path) == FR_OK) {
        uint8_t listed = 0;
        while (f_readdir(&dir, &fno) == FR_OK && fno.fname[0] != 0) {
            if (Sd_entry_hidden(fno)) continue;
            if (++listed < row) continue;
            found = shows_as(sd_file_name[row], Sd_entry_name(fno));
            break;
        }
    }
    f_closedir(&dir);
    return found;
}

// The name of fno that goes after `used` characters of a path and a '/': the long
// name where it leaves room for `parts_after` more names in 8.3 form (the levels
// that may still follow and a file), else the 8.3 name, which opens the same entry.
// So every path the browser builds fits: at depth d it holds at most
// 511 - 13 * (11 - d) characters.
constexpr size_t SHORT_PART = 1 + 12;  // '/' and "NAME.EXT"
static_assert(sizeof "SD1:" - 1 + (SD_DIR_DEPTH_MOST + 1) * SHORT_PART < sizeof SD_Path &&
                  sizeof SD_Path == sizeof Print_File_Path,
              "a path of 8.3 names as deep as the browser goes, and a file, fits");

const char *path_part(size_t used, unsigned parts_after) {
    const char *name = Sd_entry_name(fno);
    return used + 1 + strlen(name) + parts_after * SHORT_PART < sizeof SD_Path ? name : fno.fname;
}

// path + '/' + part into `out` (which may be path) of `size`; false, nothing
// written, when it would not fit.
bool join(char *out, size_t size, const char *path, const char *part) {
    const size_t at = strlen(path), n = strlen(part);
    if (at + 1 + n >= size) return false;
    memmove(out, path, at);
    out[at] = '/';
    memcpy(out + at + 1, part, n + 1);
    return true;
}

// A directory that cannot be listed leaves its parent's listing, read again.
Result enter_directory() {
    if (dir_layer >= SD_DIR_DEPTH_MOST) return Result::TOO_DEEP;
    const size_t at = strlen(SD_Path);
    const unsigned levels_below = SD_DIR_DEPTH_MOST - dir_layer - 1u;
    if (!join(SD_Path, sizeof SD_Path, SD_Path, path_part(at, levels_below + 1)))
        return Result::TOO_DEEP;
    dir_layer = uint8_t(dir_layer + 1);
    if (show_sd_dir(SD_Path)) return Result::LISTED;
    SD_Path[at] = 0;
    dir_layer = uint8_t(dir_layer - 1);
    return show_sd_dir(SD_Path) ? Result::OPEN_DIR_ERR : Result::CLOSED;
}

// The job opens the file from its own copy of the path; SD_Path stays the directory.
Result start_print() {
    if (Sd_print_active()) return Result::TO_STATUS;
    if (!join(Print_File_Path, sizeof Print_File_Path, SD_Path, path_part(strlen(SD_Path), 0)))
        return Result::TOO_DEEP;
    if (Sd_print_start(Print_File_Path)) {
        memset(message, 0, sizeof message);
        strncpy(message, Sd_entry_name(fno), sizeof message - 1);
        message_refresh();
    }
    return Result::TO_STATUS;
}

// What the chosen row is decides, by its directory entry: a directory by its
// attribute (a name with a dot may be one, a file without a dot is none).
Result enter(uint8_t row) {
    if (!find_row(row)) return show_sd_dir(SD_Path) ? Result::RELISTED : Result::CLOSED;
    if (fno.fattrib & AM_DIR) return enter_directory();
    if (Sd_name_is_gcode(Sd_entry_name(fno))) return start_print();
    return Result::NOT_GCODE;
}

// A new mount while the job has the file open would make its file objects invalid:
// the browser does not open during a print.
Result open_card() {
    if (Sd_print_active()) return Result::TO_STATUS;
    SD_Select_Init();
    for (uint16_t i = 0; i < SD_MOUNT_ATTEMPTS; i++) {
        sd_status = f_mount(&fats, SD_Driver_Number, 1);
        if (sd_status == FR_OK) break;
    }
    if (sd_status != FR_OK) return Result::NO_CARD;
    dir_layer = 0;
    return show_sd_dir(SD_Path) ? Result::LISTED : Result::CLOSED;
}

Result leave() {
    char *slash = strrchr(SD_Path, '/');
    if (dir_layer == 0 || !slash) return Result::CLOSED;
    *slash = 0;
    dir_layer = uint8_t(dir_layer - 1);
    if (show_sd_dir(SD_Path)) return Result::LISTED;
    *slash = '/';
    dir_layer = uint8_t(dir_layer + 1);
    return Result::CLOSED;
}

Result run(Request what, uint8_t row) {
    switch (what) {
    case Request::OPEN: return open_card();
    case Request::ENTER: return enter(row);
    case Request::LEAVE: return leave();
    case Request::RELIST: break;
    case Request::NONE: return Result::LISTED;  // shown by no one
    }
    return show_sd_dir(SD_Path) ? Result::LISTED : Result::CLOSED;
}

}  // namespace

// ------------------------------------------------------------ system tick
void Sd_browser_open() { post(Request::OPEN, 0); }

// The back entry below the first level reaches here with the title popped; any
// other row with its name pushed. On a page that is no listing (an entry named like
// a menu label opened one) the back entry lists the directory again, other rows
// choose nothing.
void Sd_browser_entry() {
    const uint8_t row = Page_sbuf.select_index;
    if (listing_shown())
        post(row == 0 ? Request::LEAVE : Request::ENTER, row);
    else if (row == 0)
        post(Request::RELIST, 0);
    else
        page_exit();
}

void Sd_browser_refresh() {
    if (pending.waiting && page_stack_index != pending.stack_index) give_up();
    if (pending.waiting && result_number == pending.number) {
        fence();
        pending.waiting = false;
        show_result(result);
    }
    if (!pending.waiting && sd_browser_card_new) {
        sd_browser_card_new = 0;
        show_card_change();
    }
    if (!pending.waiting && listing_shown() && sd_listing_owner != Owner::BROWSER)
        post(Request::RELIST, 0);
    if (pending.waiting || sd_notice_shown) hold_input();
}

void Sd_browser_draw() {
    if (page_stack_index == 0) return;
    if (pending.waiting) {
        LCD_Clear();
        Show_String(1, 3, "SD Loading...");
    } else if (sd_notice_shown) {
        LCD_Clear();
        Show_String(1, notice.column, notice.text);
    }
}

bool Sd_browser_row_is_directory(int row) {
    if (!listing_shown() || row < 0 || row >= SD_NAME_SLOTS) return false;
    if (row == 0) return dir_layer > 0;  // ".."; "Main" is none
    return directory_rows[row / 8] & (1u << (row % 8));
}

void Sd_notice_end_check() {
    if (page_stack_index != 0 && System_ticks - notice.since < NOTICE_TICKS) return;
    sd_notice_shown = 0;
    Page_refresh_flag = 1;
}

// ------------------------------------------------------------ main loop
void Sd_browser_service() {
    const uint8_t number = request_number;
    if (number == done_number) return;
    fence();
    const Request what = request;
    const uint8_t row = request_row;
    fence();
    if (request_number != number) return;  // replaced while it was copied
    done_number = number;
    const Result r = run(what, row);
    result = r;
    fence();
    result_number = number;
    Page_refresh_flag = 1;
}

bool show_sd_dir(const char *path) {
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    if (f_opendir(&dir, path) != FR_OK) {
        f_closedir(&dir);
        return false;
    }
    sd_listing_owner = Owner::BROWSER;
    fence();
    memset(sd_file_name, 0, sizeof sd_file_name);
    strcpy(sd_file_name[0], dir_layer == 0 ? "Main" : "..");
    dir_index = 1;
    FRESULT read = FR_OK;
    while (dir_index < SD_NAME_SLOTS && (read = f_readdir(&dir, &fno)) == FR_OK &&
           fno.fname[0] != 0) {
        if (Sd_entry_hidden(fno)) continue;
        store_row(sd_file_name[dir_index], Sd_entry_name(fno));
        mark_directory(dir_index, fno.fattrib & AM_DIR);
        dir_index = uint8_t(dir_index + 1);
    }
    f_closedir(&dir);
    dir_number = uint8_t(dir_index - 1);
    dir_index = 0;
    return read == FR_OK;
}

void Sd_listing_taken() {
    sd_listing_owner = Owner::HOST;
    fence();
    Page_refresh_flag = 1;  // a browser shown lists its directory again
}

void Sd_browser_card_changed() { sd_browser_card_new = 1; }
