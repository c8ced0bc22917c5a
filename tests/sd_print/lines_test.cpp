// Lines cut out of files on a card: comments, blank lines, line ends, chunk borders,
// the 128-byte wrap, the end of the file; and what the job stamps into the moves.
#include <string.h>

#include "Command.h"
#include "card_print.h"
#include "planner.h"

namespace {

using namespace card_print;

struct LinesCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> lines;  // what Get_command returns, in order, up to the end
};

// Comment lines that fill the file up to `at` bytes, so that what follows starts there.
std::string filler_to(size_t at) {
    std::string text;
    while (text.size() + 16 <= at) text += ";" + std::string(14, '-') + "\n";
    text += ";" + std::string(at - text.size() - 2, '-') + "\n";
    return text;
}

std::vector<LinesCase> lines_cases() {
    const std::string long_130 = "M117 " + std::string(123, 'a') + "BC";  // 130 characters
    return {
        {"two_lines", "G28\nG1 X10\n", {"G28", "G1 X10"}},
        {"no_line_end_after_the_last", "G28\nG1 X10", {"G28", "G1 X10"}},
        {"blank_and_comment_lines", "\n; only a comment\nG1 X5 ;move\n\n", {"G1 X5 ", ""}},
        {"crlf", "G90\r\nG91\r\n", {"G90", "G91", ""}},
        {"nul_bytes_ignored", std::string("G1\0 X1\n", 7), {"G1 X1"}},
        {"line_across_two_chunks",
         filler_to(505) + "G1 X12.345 Y6.789\nG4\n",
         {"G1 X12.345 Y6.789", "G4"}},
        {"comment_across_two_chunks",
         filler_to(508) + "G0;" + std::string(20, 'c') + "\nG4\n",
         {"G0", "G4"}},
        {"line_end_first_in_a_chunk",
         filler_to(504) + "G1 X1.2" + "\n" + "G4\n",
         {"G1 X1.2", "G4"}},
        // The count wraps at 128: what follows the last multiple of 128 is the line;
        // a line of exactly 128 characters is empty and the search goes on.
        {"line_of_130_characters", long_130 + "\nG4\n", {"BC", "G4"}},
        {"line_of_128_characters", std::string(128, 'x') + "\nG1 X1\n", {"G1 X1"}},
        // The last line, without a line end, fills all 128 places after a wrap.
        {"last_line_wraps_without_a_line_end", std::string(128, 'a') + "bb", {"bb"}},
        {"last_line_of_255_characters",
         std::string(128, 'a') + std::string(127, 'd'),
         {std::string(127, 'd')}},
        {"empty_file", "", {""}},
    };
}

std::vector<CardFile> case_files() {
    std::vector<CardFile> files;
    for (const LinesCase &c : lines_cases())
        files.push_back({std::string(c.name) + ".gcode", c.bytes});
    return files;
}

// Opens the file as the job does, then cuts lines until the file has ended.
std::vector<std::string> lines_of(const std::string &name) {
    std::vector<std::string> got;
    if (!Sd_print_start(("SD1:/" + name + ".gcode").c_str())) return got;
    Print_sd();  // open
    if (sd_print_status != SD_JOB_RUN) return got;
    while (system_status == SYSTEM_STATUS_SD_PRINT && got.size() < 20) {
        if (!Get_command()) break;
        EXPECT_NE(memchr(Command_Buffer, 0, sizeof Command_Buffer), nullptr) << name;
        got.emplace_back(Command_Buffer, strnlen(Command_Buffer, sizeof Command_Buffer));
    }
    EXPECT_EQ(sd_byte, print_file_bytes) << name;
    Print_sd();  // the file has ended: to the finish
    Print_sd();  // finish
    EXPECT_FALSE(Sd_print_active()) << name;
    return got;
}

TEST(CardLines, EachFileGivesItsLines) {
    boot_with(card_of(case_files()));
    for (const LinesCase &c : lines_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(c.name), c.lines);
    }
}

// A move queued by a line of the file carries where the job stood: the file offset
// after the line, the offset of the next chunk, and the line ends seen in the chunk.
TEST(CardLines, QueuedMovesCarryTheJobsPositionInTheFile) {
    const std::string text =
        filler_to(600) + "G28\nG1 Z150 F3000\nG1 X5 Y5 F3000\n;" + std::string(600, '-') + "\n";
    boot_with(card_of({{"moves.gcode", text}}));
    ASSERT_TRUE(Sd_print_start("SD1:/moves.gcode"));
    Print_sd();  // open
    const size_t g1 = text.find("G1 X5");
    while (sd_byte < g1 + 1 && Sd_print_active()) Print_sd();  // through the G1 X5 line
    ASSERT_TRUE(Blocks_queued_status());
    const uint32_t line_end = static_cast<uint32_t>(text.find('\n', g1) + 1);
    uint32_t lines_in_chunk = 0;
    for (size_t i = 512; i < line_end; i++) lines_in_chunk += text[i] == '\n';
    const block_t &newest = block_buffer[prev_block_index(block_buffer_head)];
    EXPECT_EQ(newest.sd_byte, line_end);
    EXPECT_EQ(newest.line_num, lines_in_chunk);
    EXPECT_EQ(newest.sd_block, 1024u);
}

}  // namespace
