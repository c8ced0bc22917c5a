// printer-sim with cards in its two slots, as a user runs it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/send_summary.h"
#include "support/sim_program.h"

namespace {

using namespace sim_program;

// A small FAT card holding a G-code file with a long name, one with a short name
// and a text file, made as a user makes one.
std::string make_image(const TempDir &dir) {
    write_file(dir.file("part.gcode"), "G28\n");
    write_file(dir.file("CUBE.GCO"), "G1 X1\n");
    write_file(dir.file("notes.txt"), "hello\n");
    const std::string image = dir.file("card.img");
    const std::string command = "mkfs.fat -C '" + image +
                                "' 2048 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i '" + image +
                                "' '" + dir.file("part.gcode") + "' '" + dir.file("CUBE.GCO") +
                                "' '" + dir.file("notes.txt") + "' ::";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return image;
}

Outcome run_with(const TempDir &dir, std::vector<std::string> card_args) {
    write_file(dir.file("job.gcode"), "M105\n");
    std::vector<std::string> args = {"--send", dir.file("job.gcode"), "--no-progress", "--no-lcd"};
    args.insert(args.end(), card_args.begin(), card_args.end());
    return run(dir, args);
}

// The G-code files listed at power-on, in the card's order; the text file not.
TEST(SimCards, BootAnnouncementListsTheCardsGcodeFiles) {
    TempDir dir;
    const std::string image = make_image(dir);
    const Outcome r = run_with(dir, {"--sd", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Begin file list\npart.gcode\nCUBE.GCO\nEnd file list\n"),
              std::string::npos)
        << r.out;

    const Outcome empty = run_with(dir, {});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out.find("Begin file list"), std::string::npos) << empty.out;
}

// The SPI-mode card answers the greeting's two initialisations; a silent one not.
TEST(SimCards, SpiCardAnswersTheGreeting) {
    TempDir dir;
    const std::string image = make_image(dir);
    const Outcome r = run_with(dir, {"--sd2", image});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t first = r.out.find("echo:SD card ok\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("echo:SD card ok\n", first + 1), std::string::npos) << r.out;
    const Outcome silent = run_with(dir, {"--sd2", image, "--sd2-kind", "silent"});
    EXPECT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.out.find("echo:SD card ok"), std::string::npos) << silent.out;
    EXPECT_NE(silent.out.find("echo:SD init fail"), std::string::npos) << silent.out;
}

TEST(SimCards, CardOptionsThatCannotBeUsedStopTheProgram) {
    TempDir dir;
    const std::string image = make_image(dir);
    const std::vector<std::vector<std::string>> bad = {
        {"--sd", dir.file("none.img")}, {"--sd-kind", "floppy"},      {"--sd2-fault", "melted"},
        {"--sd-fault", "pull:x"},       {"--sd-fault", "pull:3:0"},   {"--card-out", "-1"},
        {"--card-in", "soon"},          {"--sd-fault", "pull:1:2:3"},
    };
    for (const auto &args : bad) {
        const Outcome r = run_with(dir, args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1] << ": " << r.err;
    }
    const Outcome ok = run_with(dir, {"--sd", image, "--sd-kind", "v1", "--sd-fault",
                                      "read-error:any:2", "--card-out", "0.5", "--card-in", "1"});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
