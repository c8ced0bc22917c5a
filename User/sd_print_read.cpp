// The SD print job's reading: lines out of 512-byte chunks, each chunk read twice.
#include <string.h>

#include "Command.h"
#include "main.h"
#include "planner.h"
#include "sd_print.h"

namespace {

// What a byte of the file does to the line being cut out of it.
enum SdByteClass : uint8_t { SD_BYTE_STORE = 0, SD_BYTE_NUL, SD_BYTE_LINE_END, SD_BYTE_COMMENT };
struct SdByteTable {
    uint8_t of[256];
};
constexpr SdByteTable make_byte_classes() {
    SdByteTable table{};
    table.of[0] = SD_BYTE_NUL;
    table.of[(uint8_t)'\n'] = SD_BYTE_LINE_END;
    table.of[(uint8_t)'\r'] = SD_BYTE_LINE_END;
    table.of[(uint8_t)';'] = SD_BYTE_COMMENT;
    return table;
}
constexpr SdByteTable SD_BYTE_CLASS = make_byte_classes();

constexpr uint8_t LINE_WRAP_MASK = sizeof Command_Buffer - 1;  // the count wraps at 128
static_assert((sizeof Command_Buffer & LINE_WRAP_MASK) == 0, "the wrap is a mask");

// Bytes the chunk at fptr_buf must deliver: a whole chunk, or the rest of the file.
UINT chunk_expected() {
    const uint32_t left = print_file_bytes > fptr_buf ? print_file_bytes - fptr_buf : 0;
    return left < SD_CHUNK_BYTES ? left : SD_CHUNK_BYTES;
}

// One read of the chunk through `file`. A read that reports success but delivers
// fewer bytes than the file holds there is a failure too: the rest would be stale.
bool read_chunk(FIL *file, uint8_t *dest, UINT expected) {
    UINT br = 0;
    f_status = f_lseek(file, fptr_buf);
    if (f_status == FR_OK) f_status = f_read(file, dest, SD_CHUNK_BYTES, &br);
    Print_File_Br = br;
    if (f_status == FR_OK && br != expected) f_status = FR_DISK_ERR;
    return f_status == FR_OK;
}

// Both file objects opened again: their sector buffers are dropped, so the next
// pair of reads comes from the card.
bool reopen_both() {
    f_close(&Print_File);
    f_close(&Print_File_Check);
    f_status = f_open(&Print_File, printer_file_path, FA_READ);
    if (f_status == FR_OK) f_status = f_open(&Print_File_Check, printer_file_path, FA_READ);
    return f_status == FR_OK;
}

// A new chunk for Get_command; false when it could not be read.
bool next_chunk() {
    SD_Data_Buffer_Count = 0;
    sd_line_num = 0;
    sd_byte = fptr_buf;
    if (Get_SD_Data_Buffer() != FR_OK) return false;
    if (print_file_bytes > 0) print_percent = (float)fptr_buf * 100.0f / (float)print_file_bytes;
    return true;
}

}  // namespace

// The file object keeps the sector it read last and serves a second read of it from
// RAM, so the copy to compare with comes through a second object, with a sector
// buffer of its own, which reads the sector from the card again. A failed read, a
// short one or a difference is retried after both objects are opened again; once
// the card has left the slot (sd_card_removed) nothing is read at all, since a card
// put back may be another one.
uint8_t Get_SD_Data_Buffer() {
    uint8_t copy[SD_CHUNK_BYTES];
    const UINT expected = chunk_expected();
    for (uint8_t attempt = 0; attempt < SD_CHUNK_ATTEMPTS; attempt++) {
        if (sd_card_removed) {
            f_status = FR_NOT_READY;
            break;
        }
        if (attempt > 0 && !reopen_both()) continue;
        if (!read_chunk(&Print_File, SD_Data_Buffer, expected)) continue;
        if (!read_chunk(&Print_File_Check, copy, expected)) continue;
        if (memcmp(SD_Data_Buffer, copy, expected) != 0) {
            f_status = FR_DISK_ERR;
            continue;
        }
        memset(SD_Data_Buffer + expected, 0, SD_CHUNK_BYTES - expected);
        fptr_buf += expected;
        return FR_OK;
    }
    return f_status != FR_OK ? f_status : static_cast<uint8_t>(FR_DISK_ERR);
}

// The line is collected in Command_Buffer itself; the count wraps at 128, so a line
// of more than 127 characters keeps those after its last multiple of 128. The line
// is terminated where the count stands, at a line end and at the end of the file
// alike: a last line without a line end after a wrap would otherwise run on into
// what the wrap left in the buffer (and, filling all 128 places, past its end).
// What lies after the terminator is not cleared: the word searches stop there.
bool Get_command() {
    uint8_t count = 0;
    bool more = sd_byte < print_file_bytes;
    if (!more) Sd_print_file_ended();
    while (more) {
        if (SD_Data_Buffer_Count >= SD_CHUNK_BYTES || SD_Data_Buffer_Count == 0) {
            if (!next_chunk()) {
                memset(Command_Buffer, 0, sizeof Command_Buffer);  // no half line left to run
                return false;
            }
        }
        const uint8_t c = SD_Data_Buffer[SD_Data_Buffer_Count++];
        sd_byte += 1;
        bool line_done = false;
        switch (SD_BYTE_CLASS.of[c]) {
        case SD_BYTE_STORE:
            if (!Comment_Mode) {
                Command_Buffer[count] = static_cast<char>(c);
                count = (count + 1) & LINE_WRAP_MASK;
            }
            break;
        case SD_BYTE_COMMENT: Comment_Mode = true; break;
        case SD_BYTE_LINE_END:
            Comment_Mode = false;
            sd_line_num += 1;
            line_done = count != 0;  // an empty line, a comment line or the '\n' of "\r\n": on
            break;
        default: break;  // NUL
        }
        if (sd_byte >= print_file_bytes) {
            Sd_print_file_ended();  // the line in which the file ends still runs
            more = false;
        } else if (line_done) {
            more = false;
        }
    }
    Command_Buffer[count] = 0;
    return true;
}
