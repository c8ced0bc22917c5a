// The folders the tests copy onto cards, and the check that a mounted card lists
// every directory of one with the same names and reads every file back byte for byte.
#pragma once

#include <string>
#include <vector>

#include "cards.h"

// What a printer owner's card holds: G-code files with long names, short names in
// every case, an empty file, a 60-character name, hidden files, subdirectories three
// deep, names that differ only in case (in different directories), names outside
// ASCII, and a file of `big_bytes` bytes.
CardRecipe owner_folder(size_t big_bytes = 5u << 20);
// 130 files in one directory, and as many in the root.
CardRecipe crowded_folder();
// Long names at their limits: 13 and 26 characters (no terminator), 255 characters.
CardRecipe long_name_folder();

// The names a directory of recipe lists, in order: its subdirectories, then its files,
// each in name order, as tools/make-card writes them.
std::vector<std::string> expected_names(const CardRecipe &recipe, const std::string &dir);

// Lists every directory of recipe on the mounted volume ("SD1:", "SD2:") and reads
// every file back, reporting any difference as a test failure.
void expect_card_holds(const CardRecipe &recipe, const std::string &volume = "SD1:");
