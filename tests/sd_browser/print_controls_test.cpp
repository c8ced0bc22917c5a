// A print started from the browser and run from "Main": the print controls in
// place of "Prepare" and the card entry, "Pause Print" turning into "Resume Print"
// in place and back, and "Stop Print". The knob's actions and the looks at the
// display run on a timeline: a pause may hold the main loop inside a move that
// waits for the frozen planner, and the panel must work meanwhile.
#include <string>
#include <vector>

#include "adc.h"
#include "card_print.h"
#include "planner.h"
#include "setting.h"
#include "support/panel_knob.h"

namespace {

using knob::Rows;
constexpr sim::Tick MS = sim::MS, SECOND = sim::SECOND;

// Homing, then slow moves to and fro with the nozzle target set.
std::string slow_job() {
    std::string text = "G28\nM104 S180\nG1 Z100 F6000\n";
    for (int i = 0; i < 40; i++) text += i % 2 ? "G1 X0 F600\n" : "G1 X20 F600\n";
    return text;
}

void start_from_the_browser() {
    card_print::boot_with(card_print::card_of({{"slow.gcode", slow_job()}}));
    knob::wait(600 * MS);
    ASSERT_TRUE(knob::open({"SD Card"}));
    harness::run_until([] { return page_buf[0] == sd_file_name[0]; }, 3 * SECOND);
    ASSERT_TRUE(knob::choose("slow.gcode"));
    harness::run_until(
        [] { return sd_print_status == SD_JOB_RUN && Current_Position[Z_AXIS] < 150; },
        60 * SECOND);
    ASSERT_EQ(sd_print_flag, 1);
}

struct Look {
    Rows rows;
    uint8_t paused;
    uint32_t byte;
    std::string title;
};

Look look() { return {knob::shown(), pause_flag, sd_byte, page_title()}; }

const Rows MAIN_PRINTING = {"⑤Info screen       ⑤", " Turn              →", " Control           →",
                            " Mixer             →"};
const Rows PAUSE_ROW = {" Turn              →", " Control           →", " Mixer             →",
                        ">Pause Print        "};
const Rows RESUME_ROW = {" Turn              →", " Control           →", " Mixer             →",
                         ">Resume Print       "};

TEST(PrintControls, PauseTurnsIntoResumeInPlaceAndBack) {
    start_from_the_browser();
    std::vector<Look> looks;
    knob::Timeline t;
    t.at(0, [] { encoder::press(); });
    t.at(500 * MS, [&] { looks.push_back(look()); });
    t.at(600 * MS, [] { encoder::turn(4); });
    t.at(1000 * MS, [&] { looks.push_back(look()); });
    t.at(1100 * MS, [] { encoder::press(); });
    t.at(1600 * MS, [&] { looks.push_back(look()); });
    t.at(4600 * MS, [&] { looks.push_back(look()); });
    t.at(4700 * MS, [] { encoder::press(); });
    t.at(5200 * MS, [&] { looks.push_back(look()); });
    t.start();
    harness::run_until([&] { return t.done(); }, 60 * SECOND);
    ASSERT_EQ(looks.size(), 5u);
    EXPECT_EQ(looks[0].rows, MAIN_PRINTING);
    EXPECT_EQ(looks[1].rows, PAUSE_ROW);
    EXPECT_EQ(looks[2].rows, RESUME_ROW) << "in place";
    EXPECT_EQ(looks[2].title, "Main");
    EXPECT_EQ(looks[2].paused, 1);
    EXPECT_EQ(looks[3].rows, RESUME_ROW);
    EXPECT_EQ(looks[3].byte, looks[2].byte) << "no line ran while paused";
    EXPECT_EQ(looks[4].rows, PAUSE_ROW);
    EXPECT_EQ(looks[4].paused, 0);
    const uint32_t resumed_at = looks[4].byte;
    harness::run_until([resumed_at] { return sd_byte > resumed_at; }, 30 * SECOND);
    EXPECT_GT(sd_byte, resumed_at) << "the print goes on";
    EXPECT_TRUE(Sd_print_active());
}

// "Stop Print" on a paused print ends it: the status screen says so, every heater is
// off, and "Main" is "Main" again afterwards.
TEST(PrintControls, StopEndsAPausedPrintAndSwitchesTheHeatersOff) {
    start_from_the_browser();
    std::vector<Look> looks;
    knob::Timeline t;
    t.at(0, [] { encoder::press(); });
    t.at(600 * MS, [] { encoder::turn(4); });
    t.at(1100 * MS, [] { encoder::press(); });  // pause
    t.at(1600 * MS, [] { encoder::turn(1); });
    t.at(2000 * MS, [] { encoder::press(); });  // stop
    t.at(2500 * MS, [&] { looks.push_back(look()); });
    t.start();
    harness::run_until([&] { return t.done(); }, 60 * SECOND);
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].title, "Info screen");
    EXPECT_EQ(looks[0].rows[3], "Print stopping...   ");
    ASSERT_TRUE(card_print::run_until_idle(120 * SECOND));
    EXPECT_EQ(Sd_print_last_end(), SdPrintEnd::STOPPED);
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 0);
    ASSERT_TRUE(knob::open({}));
    knob::turn(4);
    EXPECT_EQ(knob::shown(), (Rows{" Prepare           →", " Control           →",
                                   " Mixer             →", ">SD Card           →"}));
}

}  // namespace
