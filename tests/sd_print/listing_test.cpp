// The card on the host link: the listing (at power-on and M20), M21, and the
// selection by M23 with its replies.
#include <string.h>

#include "card_print.h"

namespace {

using namespace card_print;

const std::string NAME_60 = std::string(54, 'n') + ".gcode";

// A printer owner's card: G-code files with long and short names, a text file,
// hidden files (long name and 8.3 name), a directory whose name reads as G-code, a
// 60-character name. make-card writes directories first, then files in name order.
std::vector<CardFile> owner_files() {
    return {
        {"part.gcode", "G28\n"},    {"CUBE.GCO", "G1 X1\n"},   {"notes.txt", "hello\n"},
        {".hidden.gcode", "G28\n"}, {"._part.gcode", "G28\n"}, {"gcode/inner.gcode", "G28\n"},
        {NAME_60, "G4\n"},
    };
}

const std::string OWNER_LISTING =
    "Begin file list\nCUBE.GCO\n" + NAME_60 + "\npart.gcode\nEnd file list\nok\r\n";

TEST(CardListing, BootAnnouncementEndsWithTheListingByteForByte) {
    boot_with(card_of(owner_files()));
    const std::string &out = harness::output();
    const std::string report_end = "@:0 B@:0 T:0.0 /0.0\n";
    const size_t report = out.find(report_end);
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_EQ(out.substr(report + report_end.size()), OWNER_LISTING);
    EXPECT_NE(out.find("echo:Unknown command: \nok\n"), std::string::npos);
}

TEST(CardListing, M20ListsGcodeFilesOnlyAndKeeps49CharactersOfEach) {
    boot_with(card_of(owner_files()));
    harness::take_output();
    EXPECT_EQ(harness::command("M20", "End file list\nok\r\nok\r\n"), OWNER_LISTING + "ok\r\n");
    EXPECT_STREQ(sd_file_name[0], "CUBE.GCO");
    EXPECT_EQ(std::string(sd_file_name[1]), NAME_60.substr(0, SD_NAME_CHARS - 1));
    EXPECT_STREQ(sd_file_name[2], "part.gcode");
    EXPECT_STREQ(sd_file_name[3], "");
}

TEST(CardListing, MoreThan127FilesListTheFirst127) {
    std::vector<CardFile> files;
    for (int i = 0; i < 130; i++) {
        char name[16];
        snprintf(name, sizeof name, "F%03d.GCO", i);
        files.push_back({name, "G4\n"});
    }
    boot_with(card_of(files));
    harness::take_output();
    const std::string out = harness::command("M20", "End file list\nok\r\nok\r\n");
    EXPECT_EQ(out.rfind("Begin file list\nF000.GCO\n", 0), 0u) << out;
    EXPECT_NE(out.find("F126.GCO\nEnd file list\nok\r\nok\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("F127.GCO"), std::string::npos);
}

TEST(CardListing, WithoutACardM20AndM21SayTheCardFailed) {
    harness::boot();
    harness::run_for(BOOT_QUIET + sim::SECOND);  // the slot has been found empty
    harness::take_output();
    EXPECT_EQ(harness::command("M20"), "echo:SD init fail\nok\r\n");
    EXPECT_EQ(harness::command("M21"), "echo:SD init fail\nok\r\n");
    EXPECT_EQ(harness::command("M23 part.gcode"), "open failed, File: part.gcode\nok\r\n");
}

TEST(CardListing, M21InitialisesTheSpiCard) {
    const std::string image = card_of(owner_files());
    harness::boot(false);
    ASSERT_TRUE(sim::card_insert(sim::CardSlot::SPI, image.c_str()));
    main_startup();
    harness::run_for(BOOT_QUIET);
    harness::take_output();
    EXPECT_EQ(harness::command("M21"), "echo:SD card ok\nok\r\n");
}

struct SelectCase {
    const char *line;  // as the host sends it (numbered: with its checksum)
    bool numbered;
    const char *reply;  // before the "ok"
};

// Hosts put the checksum right after the name; terminals send no checksum; the
// name is matched without regard to case, trailing blanks dropped; only files the
// listing shows can be selected.
const SelectCase SELECT_CASES[] = {
    {"M23 cube.gco", true, "File opened: CUBE.GCO Size: 6\nFile selected\n"},
    {"M23 CUBE.GCO ", true, "File opened: CUBE.GCO Size: 6\nFile selected\n"},
    {"M23 Part.GCODE", false, "File opened: part.gcode Size: 4\nFile selected\n"},
    {"M23 part.gcode   ", false, "File opened: part.gcode Size: 4\nFile selected\n"},
    {"M23 notes.txt", false, "open failed, File: notes.txt\n"},
    {"M23 .hidden.gcode", true, "open failed, File: .hidden.gcode\n"},
    {"M23 ._part.gcode", false, "open failed, File: ._part.gcode\n"},
    {"M23 gcode", false, "open failed, File: gcode\n"},
    {"M23 missing.gcode", false, "open failed, File: missing.gcode\n"},
    {"M23", false, "open failed, File: \n"},
};

TEST(CardSelect, M23FindsTheListedFileByName) {
    boot_with(card_of(owner_files()));
    harness::take_output();
    long n = 1;
    EXPECT_EQ(harness::command(harness::numbered(0, "M110")), "ok\r\n");
    for (const SelectCase &c : SELECT_CASES) {
        SCOPED_TRACE(c.line);
        const std::string line = c.numbered ? harness::numbered(n++, c.line) : c.line;
        EXPECT_EQ(harness::command(line), std::string(c.reply) + "ok\r\n");
    }
    const std::string name_60 = "M23 " + NAME_60;
    EXPECT_EQ(harness::command(name_60),
              "File opened: " + NAME_60 + " Size: 3\nFile selected\nok\r\n");
}

// A host that selects another file expects that file to print.
TEST(CardSelect, ASecondM23ReplacesTheSelection) {
    boot_with(card_of(owner_files()));
    harness::command("M23 CUBE.GCO");
    harness::command("M23 " + NAME_60);
    harness::take_output();
    harness::command("M24");
    EXPECT_TRUE(Sd_print_active());
    EXPECT_EQ(std::string(printer_file_path), "SD1:/" + NAME_60);
    EXPECT_TRUE(run_until_idle());
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE);
}

}  // namespace
