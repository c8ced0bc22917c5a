// Card images for the tests: tools/make-card builds them from a folder written
// here, and keeps them in cards/ under the working directory, named by what went
// into them, for the next test process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CardFile {
    std::string path;  // "dir/name.gcode", UTF-8
    std::string bytes;
    std::string listed = "";  // the name as the card lists it in code page 437, when not the same
};

struct CardRecipe {
    std::string options;            // make-card options: "--fat 16 --cluster 2048"
    std::vector<std::string> dirs;  // made even when empty, parents first
    std::vector<CardFile> files;
};

// Bytes of a test file: the same for the same size and seed.
std::string file_bytes(size_t size, uint32_t seed);

// Path of the image made from recipe.
std::string make_card(const CardRecipe &recipe);

// Runs tools/make-card on a folder; its exit status.
int run_make_card(const std::string &folder, const std::string &image, const std::string &options);
