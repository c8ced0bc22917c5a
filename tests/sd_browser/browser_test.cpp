// The card browser at the panel of the booted printer, with cards in the slot: the
// listings and their glyphs, going down and up, the files that print and those that
// do not, long names, deep and long paths, a card that fails, a card put in while
// "Main" is shown, and the host's listing meanwhile.
#include <string>
#include <vector>

#include "LCD2004.h"
#include "MMC_SD.h"
#include "card_print.h"
#include "menu_sd.h"
#include "sd_cards.h"
#include "setting.h"
#include "support/panel_knob.h"

namespace {

using card_print::card_of;
using knob::Rows;
constexpr sim::Tick MS = sim::MS, SECOND = sim::SECOND;

std::string padded(std::string row) {
    // cells: the circled digits stand for one cell each (3 bytes in UTF-8)
    size_t cells = 0;
    for (size_t i = 0; i < row.size(); i++)
        cells += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80;
    return row + std::string(cells < 20 ? 20 - cells : 0, ' ');
}

Rows rows(std::vector<std::string> r) {
    for (std::string &s : r) s = padded(s);
    while (r.size() < 4) r.push_back(std::string(20, ' '));
    return r;
}

bool shows(const Rows &expected, sim::Tick limit = 3 * SECOND) {
    return knob::run_until_shown(expected, limit);
}

std::vector<std::string> titles() {
    std::vector<std::string> t;
    for (int i = 0; i <= page_stack_index; i++) t.push_back(page_stack[i]);
    return t;
}

// The listing shown (the browser's rows), once the card work is done.
std::vector<std::string> listing() {
    harness::run_until([] { return page_buf[0] == sd_file_name[0] && LCD_Writer_idle(); },
                       3 * SECOND);
    std::vector<std::string> items;
    for (int i = 0; i < PAGE_BUF_ROWS && page_buf[i][0]; i++) items.push_back(page_buf[i]);
    return items;
}

// Homing, then a few seconds of short dwells: the print is still running when the
// knob's press is done.
const std::string SHORT_JOB = "G28\n" + [] {
    std::string dwells;
    for (int i = 0; i < 300; i++) dwells += "G4 P10\n";
    return dwells;
}();

const std::vector<CardFile> TREE = {
    {"a.gcode", SHORT_JOB},
    {"notes.txt", "not G-code\n"},
    {"DIR1/inner.gcode", "G28\n"},
    {"DIR1/SUB/deep.gcode", "G28\n"},
};

class Browser : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(lcd::violation_count(), 0u) << lcd::violation_report(); }
    // Power-up with the card in, the first card check done.
    static void boot_with(const std::vector<CardFile> &files) {
        card_print::boot_with(card_of(files));
        knob::wait(600 * MS);
    }
    static void open_card() {
        ASSERT_TRUE(knob::open({}));
        ASSERT_TRUE(knob::choose("SD Card"));
    }
};

// The root: "Main", then the entries in the card's order (directories first, as
// make-card writes them); a directory has the folder glyph, a file none.
TEST_F(Browser, TheRootListsMainThenItsEntries) {
    boot_with(TREE);
    open_card();
    EXPECT_TRUE(shows(rows({"⑤Main              ⑤", " ⑦DIR1", " a.gcode", " notes.txt"})))
        << testing::PrintToString(knob::shown());
    EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen", "Main", "SD Card"}));
    EXPECT_EQ(dir_number, 3);
    EXPECT_STREQ(SD_Path, "SD1:");
}

// Down into DIR1 and SUB, ".." back up one level each, "Main" back to the menu.
TEST_F(Browser, DirectoriesOpenAndDotDotGoesUp) {
    boot_with(TREE);
    open_card();
    ASSERT_EQ(listing(), (std::vector<std::string>{"Main", "DIR1", "a.gcode", "notes.txt"}));
    ASSERT_TRUE(knob::choose("DIR1"));
    EXPECT_TRUE(shows(rows({"⑤⑦..               ⑤", " ⑦SUB", " inner.gcode"})))
        << testing::PrintToString(knob::shown());
    EXPECT_STREQ(SD_Path, "SD1:/DIR1");
    ASSERT_TRUE(knob::choose("SUB"));
    EXPECT_EQ(listing(), (std::vector<std::string>{"..", "deep.gcode"}));
    EXPECT_STREQ(SD_Path, "SD1:/DIR1/SUB");
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Info screen", "Main", "SD Card", "DIR1", "SUB"}));
    ASSERT_TRUE(knob::choose(".."));
    EXPECT_EQ(listing(), (std::vector<std::string>{"..", "SUB", "inner.gcode"}));
    EXPECT_STREQ(SD_Path, "SD1:/DIR1");
    ASSERT_TRUE(knob::choose(".."));
    EXPECT_EQ(listing(), (std::vector<std::string>{"Main", "DIR1", "a.gcode", "notes.txt"}));
    EXPECT_STREQ(SD_Path, "SD1:");
    EXPECT_EQ(decoder.pointer_index, 0) << "the selection on Main";
    ASSERT_TRUE(knob::choose("Main"));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen", "Main"}));
    EXPECT_TRUE(shows(rows({"⑤Info screen       ⑤", " Prepare           →", " Control           →",
                            " Mixer             →"})));
}

// A G-code file starts the job and the status screen shows its name; the job opens
// the drive, a slash and the name, and runs to its end.
TEST_F(Browser, AGcodeFilePrints) {
    boot_with(TREE);
    open_card();
    ASSERT_EQ(listing().size(), 4u);
    ASSERT_TRUE(knob::choose("a.gcode"));
    EXPECT_EQ(page_stack_index, 0);
    EXPECT_TRUE(Sd_print_active());
    EXPECT_STREQ(Print_File_Path, "SD1:/a.gcode");
    EXPECT_STREQ(SD_Path, "SD1:") << "the directory stays the browser's";
    EXPECT_TRUE(harness::run_until([] { return lcd::row_text(3) == padded("a.gcode"); }, SECOND));
    ASSERT_TRUE(card_print::run_until_idle(120 * SECOND));
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE);
}

// What counts as G-code is in the name, anywhere; anything else is refused with a
// message for 3 s, after which the listing is back as it was, the file's name no
// longer a title on the stack, and the knob's input during the message dropped.
TEST_F(Browser, OnlyGcodeNamesPrint) {
    boot_with({{"part.GCO", SHORT_JOB},
               {"x_gcode_notes.txt", SHORT_JOB},
               {"part.nc", SHORT_JOB},
               {"README", "-"}});
    for (const char *refused : {"part.nc", "README"}) {
        open_card();
        ASSERT_EQ(listing().size(), 5u) << refused;
        const int row = knob::row_of(refused);
        ASSERT_TRUE(knob::choose(refused));
        EXPECT_TRUE(shows(rows({"", "FILE TYPE NOT MATCH!"}), SECOND)) << refused;
        EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen", "Main", "SD Card"}))
            << refused;
        knob::press();  // dropped while the message shows
        knob::turn(1);
        knob::wait(2500 * MS);
        EXPECT_EQ(knob::shown()[1], padded("FILE TYPE NOT MATCH!")) << "3 s in all";
        knob::wait(500 * MS);
        EXPECT_EQ(decoder.pointer_index, row) << refused;
        EXPECT_EQ(knob::shown()[Page_sbuf.show_index], padded(">" + std::string(refused)))
            << refused;
        EXPECT_FALSE(Sd_print_active()) << refused;
        EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen", "Main", "SD Card"}));
        knob::to_status();
    }
    for (const char *printed : {"part.GCO", "x_gcode_notes.txt"}) {
        open_card();
        ASSERT_EQ(listing().size(), 5u) << printed;
        ASSERT_TRUE(knob::choose(printed));
        EXPECT_TRUE(Sd_print_active()) << printed;
        EXPECT_EQ(page_stack_index, 0) << printed;
        ASSERT_TRUE(card_print::run_until_idle(120 * SECOND));
        EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE) << printed;
    }
}

// A directory is what its entry says: one with a dot in its name opens, with the
// folder glyph; a file without a dot is a file.
TEST_F(Browser, ADirectoryIsKnownByItsEntryNotByADot) {
    boot_with({{"v1.2/in.gcode", "G28\n"}, {"LICENSE", "-"}});
    open_card();
    EXPECT_TRUE(shows(rows({"⑤Main              ⑤", " ⑦v1.2", " LICENSE"})))
        << testing::PrintToString(knob::shown());
    ASSERT_TRUE(knob::choose("v1.2"));
    EXPECT_EQ(listing(), (std::vector<std::string>{"..", "in.gcode"}));
}

// Names beginning with '.', long or 8.3, are never listed.
TEST_F(Browser, HiddenNamesNeverAppear) {
    boot_with({{".hidden.gcode", "G28\n"},
               {"._part.gcode", "-"},
               {".cfg/x.gcode", "-"},
               {"part.gcode", "G28\n"}});
    open_card();
    EXPECT_EQ(listing(), (std::vector<std::string>{"Main", "part.gcode"}));
    EXPECT_EQ(dir_number, 1);
}

// Two names of 60 characters that differ only after the 49th: both rows show the
// same 49 characters, and each opens its own file, by its whole name.
TEST_F(Browser, LongNamesAreShortenedAndStillOpenTheirFile) {
    const std::string stem(52, 'n');
    const std::string first = stem + "_first.gcode", second = stem + "_other.gcode";
    boot_with({{first, "G28\n"}, {second, "G28\nG1 Z100 F6000\n"}});
    open_card();
    const std::vector<std::string> shown = listing();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], first.substr(0, 49));
    EXPECT_EQ(shown[2], first.substr(0, 49));
    EXPECT_EQ(knob::shown()[2], " " + stem.substr(0, 18) + " ");
    knob::turn(2);
    knob::press();
    ASSERT_TRUE(Sd_print_active());
    EXPECT_EQ(std::string(Print_File_Path), "SD1:/" + second);
    ASSERT_TRUE(card_print::run_until_idle(120 * SECOND));
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE);
    EXPECT_EQ(print_file_bytes, 18u) << "the second file's bytes ran";
}

// Ten levels below the root open; the eleventh is refused with a message and the
// tenth's listing stays.
TEST_F(Browser, DirectoriesDeeperThanTenAreRefused) {
    std::string path;
    for (int level = 1; level <= 11; level++) path += "L" + std::to_string(level) + "/";
    boot_with({{path + "x.gcode", "G28\n"}});
    open_card();
    for (int level = 1; level <= 10; level++) {
        ASSERT_EQ(listing().size(), 2u) << level;
        ASSERT_TRUE(knob::choose(("L" + std::to_string(level)).c_str())) << level;
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"..", "L11"}));
    EXPECT_EQ(dir_layer, 10);
    ASSERT_TRUE(knob::choose("L11"));
    EXPECT_TRUE(shows(rows({"", "   DIR TOO DEEP!"}), SECOND))
        << testing::PrintToString(knob::shown());
    knob::wait(3500 * MS);
    EXPECT_EQ(listing(), (std::vector<std::string>{"..", "L11"}));
    EXPECT_EQ(dir_layer, 10);
    EXPECT_EQ(page_stack_index, 12);
    EXPECT_EQ(std::string(SD_Path), "SD1:/" + path.substr(0, path.size() - 5));
}

// Directories whose long names would make the path longer than SD_Path holds are
// entered by their 8.3 names: the path stays within its 511 characters, and the
// file at the bottom prints.
TEST_F(Browser, APathOfLongNamesFallsBackToShortNames) {
    std::string path;
    std::vector<std::string> levels;
    for (int level = 0; level < 10; level++) {
        levels.push_back(std::string(60, char('a' + level)));
        path += levels.back() + "/";
    }
    boot_with({{path + "bottom.gcode", "G28\n"}});
    open_card();
    for (const std::string &level : levels) {
        ASSERT_EQ(listing().size(), 2u) << level;
        knob::turn(1);
        knob::press();
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"..", "bottom.gcode"}));
    EXPECT_LT(strlen(SD_Path), sizeof SD_Path);
    EXPECT_NE(std::string(SD_Path).find('~'), std::string::npos) << "8.3 names below: " << SD_Path;
    knob::turn(1);
    knob::press();
    EXPECT_TRUE(Sd_print_active()) << SD_Path;
    ASSERT_TRUE(card_print::run_until_idle(120 * SECOND));
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::DONE);
}

// A directory the card cannot read: "OPEN DIR ERR!" for 3 s, then the listing it
// was chosen from, with the selection on it.
TEST_F(Browser, ADirectoryThatCannotBeReadLeavesTheListing) {
    boot_with(TREE);
    open_card();
    ASSERT_EQ(listing().size(), 4u);
    ASSERT_TRUE(knob::choose("DIR1"));
    ASSERT_EQ(listing().size(), 3u);
    const uint64_t dir1_block = sim::card_stats(sim::CardSlot::SDIO).last_block;
    ASSERT_TRUE(knob::choose(".."));
    ASSERT_EQ(listing().size(), 4u);
    sim::card_fault(sim::CardSlot::SDIO, sim::CardFault::READ_ERROR, dir1_block, 100000);
    ASSERT_TRUE(knob::choose("DIR1"));
    EXPECT_TRUE(shows(rows({"", "   OPEN DIR ERR!"}), SECOND))
        << testing::PrintToString(knob::shown());
    EXPECT_TRUE(
        shows(rows({" Main              ⑤", ">⑦DIR1", " a.gcode", " notes.txt"}), 4 * SECOND))
        << testing::PrintToString(knob::shown());
    EXPECT_STREQ(SD_Path, "SD1:");
    EXPECT_EQ(dir_layer, 0);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen", "Main", "SD Card"}));
}

// Once the card reads nothing at all the browser cannot show a listing: the message
// over "Main".
TEST_F(Browser, ACardThatStopsReadingClosesTheBrowser) {
    boot_with(TREE);
    open_card();
    ASSERT_TRUE(knob::choose("DIR1"));
    ASSERT_EQ(listing().size(), 3u);
    sim::card_fault(sim::CardSlot::SDIO, sim::CardFault::READ_ERROR, sim::CARD_ANY_BLOCK, 100000);
    ASSERT_TRUE(knob::choose("SUB"));
    EXPECT_TRUE(shows(rows({"", "   OPEN DIR ERR!"}), SECOND))
        << testing::PrintToString(knob::shown());
    EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen", "Main"}));
    EXPECT_TRUE(shows(rows({"⑤Info screen       ⑤", " Prepare           →", " Control           →",
                            " Mixer             →"}),
                      4 * SECOND));
}

// A card put in while "Main" is shown: the row becomes "SD Card" at once (within the
// half-second check) and the status line says "SD Card OK!".
TEST_F(Browser, ACardPutInWhileMainIsShown) {
    harness::boot();
    knob::wait(600 * MS);
    ASSERT_TRUE(knob::open({}));
    knob::turn(4);
    ASSERT_EQ(knob::shown()[3], padded(">No SD Card"));
    ASSERT_TRUE(sim::card_insert(sim::CardSlot::SDIO, card_of(TREE).c_str()));
    EXPECT_TRUE(harness::run_until(
        [] { return knob::shown()[3] == padded(">SD Card           →"); }, 600 * MS))
        << knob::shown()[3];
    EXPECT_STREQ(message, "SD Card OK!");
    knob::press();
    EXPECT_EQ(listing().size(), 4u);
    // Pulled out while its listing is shown: the browser closes, "Main" says so.
    sim::card_set_present(sim::CardSlot::SDIO, false);
    EXPECT_TRUE(harness::run_until([] { return page_stack_index == 1; }, 600 * MS));
    EXPECT_TRUE(shows(rows({"⑤Info screen       ⑤", " Prepare           →", " Control           →",
                            " Mixer             →"}),
                      SECOND))
        << testing::PrintToString(knob::shown());
    EXPECT_STREQ(page_main[4], "No SD Card");
    EXPECT_STREQ(message, "SD Card Removed!");
}

// A card that does not mount: "Main" stays, no message.
TEST_F(Browser, ACardThatDoesNotMountLeavesMain) {
    harness::boot(false);
    sim::CardOptions silent;
    silent.kind = sim::CardKind::SILENT;
    ASSERT_TRUE(sim::card_insert(sim::CardSlot::SDIO, card_of(TREE).c_str(), silent));
    main_startup();
    knob::wait(600 * MS);
    ASSERT_TRUE(knob::open({}));
    knob::turn(4);
    const Rows main = knob::shown();
    knob::press();
    EXPECT_TRUE(
        harness::run_until([] { return page_stack_index == 1 && LCD_Writer_idle(); }, 60 * SECOND));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen", "Main"}));
    EXPECT_TRUE(shows(main, SECOND)) << testing::PrintToString(knob::shown());
}

// The host lists the card (M20 writes the name table) while the browser shows a
// directory: the browser lists its directory again, non-G-code entries included.
TEST_F(Browser, AHostListingWhileBrowsingLeavesTheBrowsersListing) {
    boot_with(TREE);
    open_card();
    ASSERT_TRUE(knob::choose("DIR1"));
    ASSERT_EQ(listing(), (std::vector<std::string>{"..", "SUB", "inner.gcode"}));
    harness::take_output();
    const std::string reply = card_print::host_line("M20");
    EXPECT_NE(reply.find("Begin file list\ninner.gcode\nEnd file list\n"), std::string::npos)
        << reply;
    EXPECT_EQ(listing(), (std::vector<std::string>{"..", "SUB", "inner.gcode"}));
    EXPECT_TRUE(shows(rows({"⑤⑦..               ⑤", " ⑦SUB", " inner.gcode"})))
        << testing::PrintToString(knob::shown());
    ASSERT_TRUE(knob::choose("inner.gcode"));
    EXPECT_STREQ(Print_File_Path, "SD1:/DIR1/inner.gcode");
}

}  // namespace

namespace {

// The main loop is held by the host's heat-and-wait: "SD Loading..." stays, a press
// gives the request up and "Main" is back at once, its selection on the card
// entry; the request given up is never done. Once the main loop is free the
// browser opens as always.
TEST_F(Browser, BrowserBehindAHeatAndWait) {
    boot_with(TREE);
    harness::send("M109 S150\n");  // held in it for about a minute
    std::vector<Rows> looks;
    knob::Timeline t;
    t.at(0, [] { encoder::press(); });
    t.at(500 * MS, [] { encoder::turn(4); });
    t.at(1000 * MS, [] { encoder::press(); });
    t.at(3000 * MS, [&] { looks.push_back(knob::shown()); });
    t.at(3500 * MS, [] { encoder::press(); });
    t.at(4000 * MS, [&] { looks.push_back(knob::shown()); });
    t.start();
    harness::run_until([&] { return t.done(); }, 600 * SECOND);
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_GE(Current_Temperature[NOZZLE0], 149) << "the main loop was held until now";
    EXPECT_EQ(looks[0], rows({"", "   SD Loading..."}));
    EXPECT_EQ(looks[1], rows({" Prepare           →", " Control           →",
                              " Mixer             →", ">SD Card           →"}));
    knob::wait(SECOND);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Info screen"}))
        << "nothing opened later; the 10 s return";
    ASSERT_TRUE(knob::open({"SD Card"}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"Main", "DIR1", "a.gcode", "notes.txt"}));
}

}  // namespace
