// Cards made by tools/make-card list every directory with the names, sizes and
// attributes that went in, and every file reads back as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "card_content.h"
#include "fat_fixture.h"

namespace {

// Builds card images from recipes, mounts each in the SD1 slot and compares what the FAT module
// lists and reads with what the recipe put in. The Cards tests hand that comparison to
// expect_card_holds, while the Names and Listing tests look at the entries themselves, through
// list_dir or plain f_readdir calls. Each image has to be mounted before any path on SD1: is used.
// The array below gives one folder several FAT types, cluster sizes and a partition table.
const char *const every_type[] = {
    "--fat 12 --label PRINTS",  "--fat 16",
    "--fat 32 --label PRINTS",  "--fat 16 --partition --cluster 512",
    "--fat 32 --cluster 32768",
};

TEST(Cards, OwnerFolderListsAndReadsBack) {
    const CardRecipe recipe = owner_folder();
    for (const char *options : every_type) {
        SCOPED_TRACE(options);
        // The recipe is copied because its options change on each pass while the folder's content
        // stays the same.
        CardRecipe s = recipe;
        s.options = options;
        ASSERT_EQ(mount_image(make_card(s)), FR_OK);
        expect_card_holds(s);
    }
}

// A 512-byte cluster holds 16 entries of 32 bytes, so 130 files in a cluster chain need at least
// nine clusters even at one entry each. The listing has to follow the chain without losing or
// repeating an entry at a cluster's edge.
TEST(Cards, HundredAndThirtyFilesInOneDirectory) {
    for (const char *options : {"--fat 12 --cluster 512", "--fat 16", "--fat 32 --cluster 512"}) {
        SCOPED_TRACE(options);
        CardRecipe s = crowded_folder();
        s.options = options;
        ASSERT_EQ(mount_image(make_card(s)), FR_OK);
        expect_card_holds(s);
    }
}

TEST(Cards, LongNamesAtTheirLimits) {
    CardRecipe s = long_name_folder();
    s.options = "--fat 16";
    ASSERT_EQ(mount_image(make_card(s)), FR_OK);
    expect_card_holds(s);
}

// Runs the tool twice with the same arguments and removes one of the clashing files in between, so
// the second success shows that the clash alone caused the first failure. The host's file system
// must tell case apart; otherwise the second file would overwrite the first and nothing would
// clash. The process id in the names keeps parallel runs from sharing files.
TEST(Cards, MakeCardRefusesNamesThatDifferOnlyInCase) {
    const std::string folder = testing::TempDir() + "/clash-" + std::to_string(getpid());
    std::filesystem::create_directories(folder + "/sub");
    std::ofstream(folder + "/sub/Part.gcode") << "1";
    std::ofstream(folder + "/sub/PART.GCODE") << "2";
    EXPECT_NE(run_make_card(folder,
                            testing::TempDir() + "/clash-" + std::to_string(getpid()) + ".img",
                            "--fat 12"),
              0);
    std::filesystem::remove(folder + "/sub/PART.GCODE");
    EXPECT_EQ(run_make_card(folder,
                            testing::TempDir() + "/clash-" + std::to_string(getpid()) + ".img",
                            "--fat 12"),
              0);
    std::filesystem::remove_all(folder);
    std::filesystem::remove(testing::TempDir() + "/clash-" + std::to_string(getpid()) + ".img");
}

// One file name and how it must be listed. An empty lfname means that the 8.3 entry with its case
// flags already gives the name as written.
struct ShortName {
    const char *written;  // name of the file copied in
    const char *fname;    // 8.3 name listed
    const char *lfname;   // long name listed
};

// mtools writes a name that fits 8.3 in one case per part as a short entry with
// case flags, and anything else with a long name.
const ShortName short_names[] = {
    {"readme.txt", "readme.txt", ""},
    {"NOTES.TXT", "NOTES.TXT", ""},
    {"lower.TXT", "lower.TXT", ""},
    {"UPPER.txt", "UPPER.txt", ""},
    {"x", "x", ""},
    {"TODO", "TODO", ""},
    {"Makefile", "MAKEFILE", "Makefile"},
    {"part.gcode", "PART~1.GCO", "part.gcode"},
    {"two.dots.gcode", "TWODOT~1.GCO", "two.dots.gcode"},
    {"café.gcode", "CAF\x90~1.GCO", "caf\x82.gcode"},
};

// Each file contains its own name, so reading it by the 8.3 name also proves that the right entry
// was opened. The equal count, together with a match for each expected name, leaves no room for
// extra entries.
TEST(Names, ShortNamesTakeTheirCaseFlags) {
    CardRecipe s{"--fat 12", {}, {}};
    for (const ShortName &n : short_names) s.files.push_back({n.written, n.written});
    ASSERT_EQ(mount_image(make_card(s)), FR_OK);
    const std::vector<Listed> listed = list_dir("SD1:");
    ASSERT_EQ(listed.size(), std::size(short_names));
    for (const ShortName &n : short_names) {
        SCOPED_TRACE(n.written);
        bool found = false;
        for (const Listed &e : listed) {
            if (e.fname != n.fname) continue;
            found = true;
            EXPECT_EQ(e.lfname, n.lfname);
            EXPECT_EQ(read_file(std::string("SD1:/") + n.fname), n.written) << "by the 8.3 name";
        }
        EXPECT_TRUE(found) << "no entry " << n.fname;
    }
}

// The 128 characters of code page 437's upper half, in order, as UTF-8, in two
// halves (a host file name holds at most 255 bytes).
const char CP437_80_BF[] = "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐";
// The last character, for byte 0xFF, is a no-break space, written as an escape because it would
// look like an ordinary space.
const char CP437_C0_FF[] = "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";

// The third member of each file is the name expected in the listing, in code page 437. The omega
// has a place there, 0xEA, but the euro sign and the snowman have none and come back as question
// marks.
TEST(Names, LongNamesInCodePage437) {
    std::string low, high;
    for (int c = 0x80; c <= 0xBF; c++) low += char(c);
    // The counter is an int because an unsigned char could never exceed 0xFF and the loop would
    // not end.
    for (int c = 0xC0; c <= 0xFF; c++) high += char(c);
    CardRecipe s{"--fat 16",
                 {},
                 {
                     {std::string(CP437_80_BF) + ".gcode", "low", low + ".gcode"},
                     {std::string(CP437_C0_FF) + ".gcode", "high", high + ".gcode"},
                     {"Ωhm €uro ☃ snow.gcode", "mixed", "\xEAhm ?uro ? snow.gcode"},
                 }};
    ASSERT_EQ(mount_image(make_card(s)), FR_OK);
    expect_card_holds(s);
}

// The 12-byte buffer holds 11 characters and the terminator. The first name has 17 and must come
// back empty, not cut short; short.gcode has exactly 11 and must fit. The 8.3 name is filled in
// either way, so the file can still be opened.
TEST(Names, LongNameBeyondTheCallersBufferReadsEmpty) {
    CardRecipe s{"--fat 32", {}, {{"a-long-name.gcode", "x"}, {"short.gcode", "y"}}};
    ASSERT_EQ(mount_image(make_card(s)), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "SD1:"), FR_OK);
    char lfn[12] = "untouched";  // room for 11 characters
    FILINFO fno = {};
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    ASSERT_EQ(f_readdir(&d, &fno), FR_OK);
    EXPECT_STREQ(fno.fname, "A-LONG~1.GCO");
    EXPECT_STREQ(fno.lfname, "");
    ASSERT_EQ(f_readdir(&d, &fno), FR_OK);
    EXPECT_STREQ(fno.lfname, "short.gcode");
    fno.lfname = nullptr;  // no buffer: nothing is written
    fno.lfsize = 0;
    // A null FILINFO rewinds the directory, so the next read gives the first entry again.
    ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
    ASSERT_EQ(f_readdir(&d, &fno), FR_OK);
    EXPECT_STREQ(fno.fname, "A-LONG~1.GCO");
    EXPECT_EQ(read_file("SD1:/A-LONG~1.GCO"), "x");
}

TEST(Listing, EndRepeatsAndRewindStartsOver) {
    CardRecipe s{"--fat 12", {"sub"}, {{"sub/one.gcode", "1"}, {"sub/two.gcode", "2"}}};
    ASSERT_EQ(mount_image(make_card(s)), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "SD1:/sub"), FR_OK);
    char lfn[256];
    FILINFO fno = {};
    fno.lfname = lfn;
    fno.lfsize = sizeof lfn;
    std::vector<std::string> seen;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(f_readdir(&d, &fno), FR_OK);
        // An empty fname marks the end. The dot entries have no long name, so their 8.3 name is
        // taken instead.
        seen.push_back(fno.fname[0] ? (lfn[0] ? lfn : fno.fname) : "<end>");
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{".", "..", "one.gcode", "two.gcode", "<end>", "<end>"}));
    // At the end the long name and size are cleared too, so nothing of the last file lingers in
    // the caller's structure.
    EXPECT_STREQ(fno.lfname, "");
    EXPECT_EQ(fno.fsize, 0u);
    ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
    ASSERT_EQ(f_readdir(&d, &fno), FR_OK);
    EXPECT_STREQ(fno.fname, ".");
    EXPECT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(f_readdir(&d, &fno), FR_INVALID_OBJECT);
    // The first close invalidated the directory object, so closing it again is an error.
    EXPECT_EQ(f_closedir(&d), FR_INVALID_OBJECT);
}

// The argument 100000 returns as the size of big.gcode. Names that begin with a dot must carry the
// hidden attribute, and directories must report size 0.
TEST(Listing, AttributesAndSizes) {
    const CardRecipe recipe = owner_folder(100000);
    CardRecipe s = recipe;
    s.options = "--fat 16";
    ASSERT_EQ(mount_image(make_card(s)), FR_OK);
    struct Want {
        const char *name;
        uint8_t attr;
        uint32_t size;
    };
    const Want wants[] = {
        {"gcode", AM_DIR, 0},
        {".config", AM_DIR | AM_HID, 0},
        {".hidden.gcode", AM_ARC | AM_HID, 26},
        {"big.gcode", AM_ARC, 100000},
        {"empty.gcode", AM_ARC, 0},
    };
    const std::vector<Listed> root = list_dir("SD1:");
    for (const Want &w : wants) {
        SCOPED_TRACE(w.name);
        auto e = std::find_if(root.begin(), root.end(),
                              [&](const Listed &l) { return l.name() == w.name; });
        // This has to be an ASSERT, because the lines below dereference the iterator.
        ASSERT_NE(e, root.end());
        EXPECT_EQ(e->attr, w.attr);
        EXPECT_EQ(e->size, w.size);
    }
}

}  // namespace
