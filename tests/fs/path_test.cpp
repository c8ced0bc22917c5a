// Path lookup: long and 8.3 names in any case, nested directories, separators, and
// the answers for what is not there.
#include <gtest/gtest.h>

#include "card_content.h"
#include "fat_fixture.h"

namespace {

// Looks up a table of paths on a FAT12 and a FAT32 card and checks the results of f_open and
// f_opendir side by side, since a path that suits one must fail in the other. Each row holds a
// path and both results. Further tests patch a directory by hand to get a name with forbidden
// characters, and try open modes other than reading. The card must be mounted before the lookups,
// and after any patch.
struct PathCase {
    std::string path;
    FRESULT open;     // f_open
    FRESULT opendir;  // f_opendir
};

const std::string FIRST = "/gcode/calibration/old/first.gcode";

// The error tells where the lookup stopped. A missing last part gives FR_NO_FILE, a missing or
// non-directory part before it FR_NO_PATH. Opening a directory as a file gives FR_NO_FILE, and
// opening a file as a directory FR_NO_PATH. The name of 256 characters is one over the limit of
// long names.
const PathCase paths[] = {
    {"SD1:/part.gcode", FR_OK, FR_NO_PATH},
    {"SD1:/PART.GCODE", FR_OK, FR_NO_PATH},
    {"SD1:/PART~1.GCO", FR_OK, FR_NO_PATH},
    {"SD1:/part~1.gco", FR_OK, FR_NO_PATH},
    {"SD1:part.gcode", FR_OK, FR_NO_PATH},
    {"SD1://part.gcode", FR_OK, FR_NO_PATH},
    {"SD1:" + FIRST, FR_OK, FR_NO_PATH},
    {"SD1:\\gcode\\calibration\\old\\first.gcode", FR_OK, FR_NO_PATH},
    {"SD1:/GCODE/Calibration/OLD/FIRST.GCODE", FR_OK, FR_NO_PATH},
    {"SD1:/gcode/./calibration/../calibration/old/first.gcode", FR_OK, FR_NO_PATH},
    {"SD1:/gcode/../part.gcode", FR_OK, FR_NO_PATH},
    {"SD1:/caf\x82.gcode", FR_OK, FR_NO_PATH},
    {"SD1:/CAF\x90.GCODE", FR_OK, FR_NO_PATH},  // upper case of the code page's é
    {"SD1:/??.gcode", FR_OK, FR_NO_PATH},
    {"SD1:/readme.txt", FR_OK, FR_NO_PATH},
    {"SD1:/README.TXT", FR_OK, FR_NO_PATH},
    {"SD1:/Parts/readme.txt", FR_OK, FR_NO_PATH},
    {"SD1:/upper/readme.txt", FR_OK, FR_NO_PATH},
    {"SD1:/", FR_NO_FILE, FR_OK},
    {"SD1:", FR_NO_FILE, FR_OK},
    {"SD1:/gcode", FR_NO_FILE, FR_OK},
    {"SD1:/gcode/", FR_NO_FILE, FR_OK},
    {"SD1:/GCODE/CALIBR~1", FR_NO_FILE, FR_OK},
    {"SD1:/gcode/..", FR_NO_FILE, FR_OK},
    {"SD1:/.config", FR_NO_FILE, FR_OK},
    {"SD1:/?.gcode", FR_NO_FILE, FR_NO_FILE},
    {"SD1:/missing.gcode", FR_NO_FILE, FR_NO_FILE},
    {"SD1:/part.gcod", FR_NO_FILE, FR_NO_FILE},
    {"SD1:/part.gcodex", FR_NO_FILE, FR_NO_FILE},
    {"SD1:/missing/part.gcode", FR_NO_PATH, FR_NO_PATH},
    {"SD1:/part.gcode/part.gcode", FR_NO_PATH, FR_NO_PATH},
    {"SD1:/..", FR_NO_FILE, FR_NO_FILE},  // the root has no ".." entry
    {"SD1:/" + std::string(256, 'n'), FR_INVALID_NAME, FR_INVALID_NAME},
    {"SD3:/part.gcode", FR_INVALID_DRIVE, FR_INVALID_DRIVE},
};

TEST(Paths, FindTheirEntries) {
    for (const char *options : {"--fat 12", "--fat 32"}) {
        CardRecipe s = owner_folder(1000);
        s.options = options;
        ASSERT_EQ(mount_image(make_card(s)), FR_OK);
        for (const PathCase &p : paths) {
            SCOPED_TRACE(std::string(options) + " " + p.path);
            FIL f;
            DIR d;
            EXPECT_EQ(f_open(&f, p.path.c_str(), FA_READ), p.open);
            EXPECT_EQ(f.fs != nullptr, p.open == FR_OK);
            EXPECT_EQ(f_opendir(&d, p.path.c_str()), p.opendir);
            EXPECT_EQ(d.fs != nullptr, p.opendir == FR_OK);
            // Both objects are closed even after a failed open, so these results are not checked.
            f_close(&f);
            f_closedir(&d);
        }
        EXPECT_EQ(read_file("SD1:/GCODE/CALIBR~1/OLD/FIRST~1.GCO"), read_file("SD1:" + FIRST));
        EXPECT_EQ(names_in("SD1:/gcode/calibration/.."), names_in("SD1:/gcode"));
        // A ".." entry that leads to the root stores cluster 0, even on FAT32 where the root has a
        // cluster number of its own, so the lookup has to translate it.
        EXPECT_EQ(names_in("SD1:/gcode/.."), names_in("SD1:/"));
    }
}

TEST(Paths, NameWithControlCharactersAndSlashesOpensAsListed) {
    const std::string blank = make_card({"--fat 16", {}, {{"X.GCO", "G28\n"}}});
    card::insert(card::SD1, blank);
    const Geometry g = geometry(card::SD1);
    // The file's long name becomes "a/b\c<01>.gcode", a name no writer should make.
    std::vector<Entry> e = long_entries(u"a/b\\c\u0001.gcode", "X       GCO");
    // The short entry is saved because it carries the file's first cluster and size. It goes back
    // directly behind the long-name entries, whose checksum is made from the same 11 characters.
    const std::vector<uint8_t> sfn = card::peek(card::SD1, g.root_dir(), 32);
    e.push_back(sfn);
    write_entries(card::SD1, g.root_dir(), e);
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    // The slash, the backslash and the control character are each listed as a question mark, and
    // the name in that form must open the file.
    EXPECT_EQ(names_in("SD1:"), std::vector<std::string>{"a?b?c?.gcode"});
    EXPECT_EQ(read_file("SD1:/a?b?c?.gcode"), "G28\n");
}

TEST(Paths, OnlyReadingIsOffered) {
    CardRecipe s = owner_folder(1000);
    s.options = "--fat 16";
    ASSERT_EQ(mount_image(make_card(s)), FR_OK);
    FIL f;
    for (BYTE mode : {BYTE(0x00), BYTE(0x02), BYTE(0x03), BYTE(0x08 | 0x01), BYTE(0x10 | 0x01)}) {
        EXPECT_EQ(f_open(&f, "SD1:/part.gcode", mode), FR_DENIED) << int(mode);
        EXPECT_EQ(f.fs, nullptr);
    }
    // The same file opens for reading, so the refusals above came from the mode.
    EXPECT_EQ(f_open(&f, "SD1:/part.gcode", FA_READ), FR_OK);
}

}  // namespace
