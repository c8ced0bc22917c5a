// Listing and reading through the f_* calls (see fat_calls.h).
#include "fat_calls.h"

#include <gtest/gtest.h>

#include <iterator>

// Wraps the f_* calls into whole operations on strings and vectors, for a volume the caller has
// already mounted. list_dir and read_file open, loop while the result is FR_OK, then close, and
// they report the result that ended the loop, not that of the close. What was gathered before an
// error is still returned.
void PrintTo(FRESULT r, std::ostream *os) {
    // Indexed by the value of r, so the order must follow FRESULT in ff.h.
    static const char *const names[] = {"FR_OK",
                                        "FR_DISK_ERR",
                                        "FR_INT_ERR",
                                        "FR_NOT_READY",
                                        "FR_NO_FILE",
                                        "FR_NO_PATH",
                                        "FR_INVALID_NAME",
                                        "FR_DENIED",
                                        "FR_EXIST",
                                        "FR_INVALID_OBJECT",
                                        "FR_WRITE_PROTECTED",
                                        "FR_INVALID_DRIVE",
                                        "FR_NOT_ENABLED",
                                        "FR_NO_FILESYSTEM",
                                        "FR_MKFS_ABORTED",
                                        "FR_TIMEOUT",
                                        "FR_LOCKED",
                                        "FR_NOT_ENOUGH_CORE",
                                        "FR_TOO_MANY_OPEN_FILES",
                                        "FR_INVALID_PARAMETER"};
    *os << (r < std::size(names) ? names[r] : "FRESULT?");
}

std::vector<Listed> list_dir(const std::string &path, FRESULT *result) {
    std::vector<Listed> out;
    DIR d;
    FRESULT r = f_opendir(&d, path.c_str());
    char lfn[256];
    FILINFO fno = {};
    // f_readdir writes the long name through this pointer; 256 bytes hold 255 characters and the
    // NUL.
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    // A directory holds at most 65536 entries: a listing that runs on is a fault.
    for (int n = 0; r == FR_OK && n <= 65536; n++) {
        r = f_readdir(&d, &fno);
        if (r != FR_OK || fno.fname[0] == 0) break;
        out.push_back({fno.fname, fno.lfname, fno.fsize, fno.fattrib});
    }
    // The loop allows 65537 reads, 65536 entries and the empty name, so one entry too many is
    // caught here.
    EXPECT_LE(out.size(), 65536u) << path;
    f_closedir(&d);
    if (result) *result = r;
    return out;
}

std::vector<std::string> names_in(const std::string &path) {
    std::vector<std::string> names;
    for (const Listed &e : list_dir(path)) {
        if (e.fname != "." && e.fname != "..") names.push_back(e.name());
    }
    return names;
}

std::string read_file(const std::string &path, UINT piece, FRESULT *result) {
    FIL f;
    std::string out;
    FRESULT r = f_open(&f, path.c_str(), FA_READ);
    std::vector<char> buf(piece);
    while (r == FR_OK) {
        UINT got = 0;
        r = f_read(&f, buf.data(), piece, &got);
        out.append(buf.data(), got);
        // A short read means the end. A file of 1024 bytes takes three reads of 512, the last
        // giving 0, and piece must be above 0.
        if (got < piece) break;
    }
    f_close(&f);
    if (result) *result = r;
    return out;
}
