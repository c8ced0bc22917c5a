// The menu's card browser (part of the menu module, menu_sd.cpp).
//
// "SD Card" on "Main" lists the card's root; a directory opens a listing of its own,
// the back entry ("Main" at the root, ".." below it) goes up, and a G-code file
// starts the print job (sd_print.h) with the status screen shown. The page stack is
// the browser's path: "SD Card" at entry 2, then one title per opened directory.
//
// The menu runs in the system tick, but the card work (selecting the slot, mounting,
// listing, walking to the chosen entry, starting the job) runs in the main loop,
// where the host listing and the print job use the same file-system objects: the
// FAT module is not re-entrant, and no tick waits for a card. A press posts one
// request (Sd_browser_open, Sd_browser_entry); the tick shows "SD Loading..." and
// drops the knob's detents until Sd_browser_service, in the main loop, has done it;
// Sd_browser_refresh then shows the result: the new listing, or a message for 3 s
// ("OPEN DIR ERR!", "FILE TYPE NOT MATCH!", ...), or the status screen. A press
// meanwhile (or the 10 s return) gives the request up and shows "Main": the main
// loop may be held for minutes by a command that waits.
//
// The listing is sd_file_name, shared with the host listing (M20), which takes it
// over by Sd_listing_taken; the browser then lists its directory again.
//
// SD_Path holds the listed directory: the drive and one name per level, each the
// entry's long name, or its 8.3 name where the long one would leave no room for the
// levels that may follow; ".." takes the last name off. At most SD_DIR_DEPTH_MOST levels, and a row
// shows at most 49 characters of a name: the chosen row is found again in the directory by its
// position among the listed entries, so the whole name opens it.
//
// Shared between the two contexts (every one a byte):
//   the request and its number   system tick writes, the main loop reads
//   the result and its number    main loop writes, the system tick reads
//   dir_layer, the listing       main loop writes (running a request); the system
//                                tick reads them once its request's result is in
//   sd_listing_owner     main loop (the browser's listing, the host's M20)
//   sd_browser_card_new  main loop (sd_plug_detect) sets, the system tick clears
#pragma once

#include <stdint.h>

constexpr uint8_t SD_DIR_DEPTH_MOST = 10;    // directories below the root
constexpr uint16_t SD_MOUNT_ATTEMPTS = 100;  // when the browser opens
constexpr uint32_t SD_NOTICE_MS = 3000;      // a message of the browser is shown this long

extern uint8_t dir_number;  // entries of the last listing, without the back entry

// ------------------------------------------------------------ system tick
void Sd_browser_open();   // "SD Card" (its title pushed): select, mount, list the root
void Sd_browser_entry();  // a press in a listing (the title pushed, or popped by "..")
// At the start of display_refresh: the result of the card work is shown, and while
// the card work or a message runs the knob's presses and detents are dropped.
void Sd_browser_refresh();
void Sd_browser_draw();  // at the end of display_ui: "SD Loading..." or the message
bool Sd_browser_row_is_directory(int row);  // row of the shown listing: folder glyph
extern uint8_t sd_notice_shown;
void Sd_notice_end_check();
inline void Sd_browser_tick() {  // every system tick: the end of a message
    if (sd_notice_shown) Sd_notice_end_check();
}

// ------------------------------------------------------------ main loop
void Sd_browser_service();  // each pass: the request of the browser, if one waits
// Lists the directory at path into sd_file_name (row 0 the back entry, then the
// first 127 entries that are not hidden). False when it cannot be opened (nothing
// changed) or a read fails before its end (the rows read so far listed): a
// directory the card cannot read is not shown as an empty one.
bool show_sd_dir(const char *path);
void Sd_listing_taken();         // the host listing writes sd_file_name next
void Sd_browser_card_changed();  // sd_plug_detect chose the volume again
