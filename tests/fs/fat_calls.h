// Listing and reading through the f_* calls, for the tests of the FAT module and of
// the card devices under it: no disk of their own, whatever disk_* the program links.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ff.h"

// Results print by name in failure messages.
void PrintTo(FRESULT r, std::ostream *os);

struct Listed {
    std::string fname;
    std::string lfname;
    uint32_t size;
    uint8_t attr;
    std::string name() const { return lfname.empty() ? fname : lfname; }
};

// Every entry of a directory until the empty name that ends it; *result is the
// result that stopped the listing (FR_OK at the end).
std::vector<Listed> list_dir(const std::string &path, FRESULT *result = nullptr);
// The names of list_dir, "." and ".." left out.
std::vector<std::string> names_in(const std::string &path);

// A whole file read in pieces of `piece` bytes; *result as f_read last answered.
std::string read_file(const std::string &path, UINT piece = 512, FRESULT *result = nullptr);
