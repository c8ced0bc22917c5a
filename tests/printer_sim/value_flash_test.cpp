// Values edited on the panel of the printer-sim program: stored with "Store Memory"
// on the panel, they come back after a restart from the same --flash file; not
// stored, the restart has the values from before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_program.h"

namespace {

using namespace sim_program;

// X Max up 5, the Z offset up 0.2, X steps per mm up 0.1 and the nozzle's
// proportional gain up 0.03, each on its page, then back to the list.
const char EDITS[] =
    "1.0 press\n1.5 turn 2\n2.0 press\n"                              // Main, Control
    "2.5 turn 2\n3.0 press\n3.5 turn 1\n4.0 press\n"                  // Printer Settings, X Max:
    "4.5 turn 5\n5.0 press\n5.5 press\n"                              // 305, back to Control
    "6.0 turn 4\n6.5 press\n7.0 turn 1\n7.5 press\n"                  // Motion, Z offset:
    "8.0 turn 2\n8.5 press\n"                                         // 0.20, back to Motion
    "9.0 turn 18\n10.0 press\n10.5 turn 1\n11.0 press\n11.5 press\n"  // Xsteps/mm: 80.36, Control
    "12.0 turn 1\n12.5 press\n13.0 turn 8\n13.5 press\n"              // Temperature, N-PID
    "14.0 turn 1\n14.5 press\n15.0 turn 3\n15.5 press\n";             // N-PID-P: 608.08, back
// From the N-PID list back to Control, and "Store Memory" on it.
const char STORE[] = "16.0 press\n16.5 press\n17.0 turn 5\n17.5 press\n";

// The N-PID list, then the top of the Motion list.
const char LOOK[] =
    "1.0 press\n1.5 turn 2\n2.0 press\n2.5 turn 1\n3.0 press\n3.5 turn 8\n4.0 press\n"
    "4.5 press\n5.0 press\n5.5 turn 4\n6.0 press\n";
// The run lasts until its last action: a picture, once the display shows the list.
const char LAST_PICTURE[] = "7.0 snap ";

// Every row of the display log.
std::vector<std::string> logged_rows(const std::string &log) {
    std::vector<std::string> rows;
    size_t at = 0;
    while ((at = log.find('|', at)) != std::string::npos) {
        const size_t end = log.find("|\n", at + 1);
        if (end == std::string::npos) break;
        rows.push_back(log.substr(at + 1, end - at - 1));
        at = end + 2;
    }
    return rows;
}

bool shown(const std::string &log, const std::string &row) {
    for (const std::string &r : logged_rows(log))
        if (r == row) return true;
    return false;
}

struct Restart {
    Outcome edit, look;
    std::string log;
};

// Edits on the panel (stored on the panel at the end when `store`), then a restart on
// the same flash that reports the settings and shows the two lists. The first run
// lasts until its last action, a picture once the store has been done.
Restart edit_and_restart(const TempDir &dir, bool store) {
    Restart r;
    write_file(dir.file("keys1.txt"), std::string(EDITS) + (store ? STORE : "") + "19.0 snap " +
                                          dir.file("edited.png") + "\n");
    write_file(dir.file("job1.gcode"), "M400\n");
    r.edit = run(dir, {"--flash", dir.file("flash.bin"), "--send", dir.file("job1.gcode"), "--keys",
                       dir.file("keys1.txt"), "--no-progress"});
    write_file(dir.file("keys2.txt"),
               std::string(LOOK) + LAST_PICTURE + dir.file("end.png") + "\n");
    write_file(dir.file("job2.gcode"), "M2002\n");
    r.look = run(dir, {"--flash", dir.file("flash.bin"), "--send", dir.file("job2.gcode"), "--keys",
                       dir.file("keys2.txt"), "--lcd-log", dir.file("lcd.txt"), "--no-progress"});
    r.log = read_file(dir.file("lcd.txt"));
    return r;
}

TEST(PanelValues, StoredEditsComeBackAfterARestart) {
    TempDir dir;
    const Restart r = edit_and_restart(dir, true);
    ASSERT_EQ(r.edit.status, 0) << r.edit.err;
    ASSERT_EQ(r.look.status, 0) << r.look.err;
    EXPECT_NE(r.look.out.find("max_position[X_AXIS]:305.00;"), std::string::npos) << r.look.out;
    EXPECT_NE(r.look.out.find("steps_per_mm[X_AXIS]:80.36;"), std::string::npos) << r.look.out;
    EXPECT_TRUE(shown(r.log, " N-PID-P:  +0608.08 ")) << r.log;
    EXPECT_TRUE(shown(r.log, " Z offset:     0.20 ")) << r.log;
}

TEST(PanelValues, EditsThatAreNotStoredAreGoneAfterARestart) {
    TempDir dir;
    const Restart r = edit_and_restart(dir, false);
    ASSERT_EQ(r.look.status, 0) << r.look.err;
    EXPECT_NE(r.look.out.find("max_position[X_AXIS]:300.00;"), std::string::npos) << r.look.out;
    EXPECT_NE(r.look.out.find("steps_per_mm[X_AXIS]:80.26;"), std::string::npos) << r.look.out;
    EXPECT_TRUE(shown(r.log, " N-PID-P:  +0608.05 ")) << r.log;
    EXPECT_TRUE(shown(r.log, " Z offset:     0.00 ")) << r.log;
}

}  // namespace
