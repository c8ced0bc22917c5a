// Folders for the tests (see card_content.h).
#include "card_content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fat_calls.h"

namespace {

// The root is the empty string, which is also what a name without a slash gives:
// "gcode/calibration/old" yields "gcode/calibration", "gcode" yields "". Recipe paths therefore
// carry no leading or trailing slash.
std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string listed_name(const CardFile &f) { return f.listed.empty() ? base_of(f.path) : f.listed; }

}  // namespace

CardRecipe owner_folder(size_t big_bytes) {
    CardRecipe s;
    // Each level needs its own entry: expected_names takes subdirectories from this list and does
    // not derive them from file paths.
    s.dirs = {"gcode", "gcode/calibration", "gcode/calibration/old", "Parts", "upper", ".config"};
    // Some sizes straddle multiples of 512: 511 and 513 lie one byte either side of it, and 65537
    // is 128 * 512 + 1.
    s.files = {
        {"part.gcode", file_bytes(20000, 1)},
        {"CUBE.GCO", "G28\nG1 X10 Y10 F3000\n"},
        {"notes.txt", "not G-code\n"},
        {"readme.txt", "lower-case 8.3 name\n"},
        {"ReadMe3.txt", "mixed case: a long name\n"},
        {"empty.gcode", ""},
        {"big.gcode", file_bytes(big_bytes, 2)},
        {"a-file-name-of-sixty-characters-for-the-listing-123456.gcode", file_bytes(700, 3)},
        {".hidden.gcode", "hidden from the unix side\n"},
        {"café.gcode", "G4 P1\n", "caf\x82.gcode"},
        {"日本.gcode", "G4 P2\n", "??.gcode"},
        {"gcode/Boat Hull v2.gcode", file_bytes(65537, 4)},
        {"gcode/calibration/Tower.GCO", file_bytes(513, 5)},
        {"gcode/calibration/old/first.gcode", file_bytes(511, 6)},
        {"gcode/calibration/old/README.TXT", "upper-case 8.3 name\n"},
        {"Parts/ReadMe.txt", "same name as in upper/, other case\n"},
        {"upper/README.txt", "same name as in Parts/, other case\n"},
        {"upper/lower.TXT", "base lower, extension upper\n"},
        {".config/settings", "hidden directory\n"},
    };
    return s;
}

CardRecipe crowded_folder() {
    CardRecipe s;
    s.dirs = {"many"};
    for (int i = 0; i < 130; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "layer_%03d.gcode", i);
        s.files.push_back({name, "G1 Z" + std::to_string(i) + "\n"});
        // Lengths run from 0 (i = 0) to 4773 (i = 129); only the empty one is a multiple of 512.
        s.files.push_back({std::string("many/") + name, file_bytes(size_t(i) * 37, uint32_t(i))});
    }
    return s;
}

CardRecipe long_name_folder() {
    CardRecipe s;
    // A FAT long-name entry holds 13 characters. The last name has 250 + 5 = 255 = 19 * 13 + 8 of
    // them, so it takes twenty entries.
    s.files = {
        {"thirteen_char", "13\n"},
        {"twenty-six_characters_1234", "26\n"},
        {std::string(250, 'n') + ".gcod", "255\n"},
    };
    return s;
}

std::vector<std::string> expected_names(const CardRecipe &recipe, const std::string &dir) {
    std::vector<std::string> dirs, files;
    for (const std::string &d : recipe.dirs) {
        if (parent_of(d) == dir) dirs.push_back(base_of(d));
    }
    // Pointers keep each file's `path` at hand for the sort; the listed name alone could give
    // another order.
    std::vector<const CardFile *> here;
    for (const CardFile &f : recipe.files) {
        if (parent_of(f.path) == dir) here.push_back(&f);
    }
    // make-card sorts by the names it is given (UTF-8 sorts as the code points do).
    std::sort(dirs.begin(), dirs.end());
    std::sort(here.begin(), here.end(),
              [](const CardFile *a, const CardFile *b) { return a->path < b->path; });
    for (const CardFile *f : here) files.push_back(listed_name(*f));
    dirs.insert(dirs.end(), files.begin(), files.end());
    return dirs;
}

void expect_card_holds(const CardRecipe &recipe, const std::string &volume) {
    // The recipe does not name the root, so it is added here as "".
    std::vector<std::string> dirs = {""};
    dirs.insert(dirs.end(), recipe.dirs.begin(), recipe.dirs.end());
    for (const std::string &d : dirs) {
        EXPECT_EQ(names_in(volume + "/" + d), expected_names(recipe, d)) << "directory /" << d;
    }
    for (const CardFile &f : recipe.files) {
        const std::string dir = parent_of(f.path);
        const std::string path = volume + "/" + (dir.empty() ? "" : dir + "/") + listed_name(f);
        FRESULT r;
        const std::string got = read_file(path, 512, &r);
        EXPECT_EQ(r, FR_OK) << path;
        // EXPECT_TRUE keeps a mismatch from printing both contents, which may be megabytes; the
        // message gives the sizes instead.
        EXPECT_TRUE(got == f.bytes)
            << path << ": " << got.size() << " bytes read, " << f.bytes.size() << " on the card";
        // The size is compared only where the name turns up; a name absent from the listing
        // already fails in the directory loop above.
        for (const Listed &e : list_dir(volume + "/" + dir)) {
            if (e.name() == listed_name(f)) {
                EXPECT_EQ(e.size, f.bytes.size()) << path;
            }
        }
    }
}
