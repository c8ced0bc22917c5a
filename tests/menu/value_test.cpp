// The value pages, driven as the encoder drives them and read from the display
// shadow: each value's limits and the step past a limit, the stored forms, the
// coupled filament shares and mixing limits, the drawn formats on the page and in
// the lists, and what a page leaves alone. The values the main loop takes over (the
// step scale, the Z offset, the delta geometry) are in tests/panel/value_session_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Command_delta.h"
#include "adc.h"
#include "board.h"
#include "menu_helpers.h"
#include "setting.h"
#include "step_motor.h"

namespace {

using namespace menu_test;
using Items = std::vector<std::string>;
using Path = std::vector<const char *>;

// The built-in settings (the simulated flash holds no image), the delta geometry and
// the mix made from them, as start-up leaves them.
class ValuePage : public testing::Test {
protected:
    void SetUp() override {
        Get_Printer_Base_Setting();
        Delta_Init();
        Mixer_Init();
    }
};

const Path TEMPERATURE = {"Control", "Temperature"};
const Path PLA_CONF = {"Control", "Temperature", "Preheat PLA Conf"};
const Path ABS_CONF = {"Control", "Temperature", "Preheat ABS Conf"};
const Path N_PID = {"Control", "Temperature", "N-PID"};
const Path B_PID = {"Control", "Temperature", "B-PID"};
const Path MOTION = {"Control", "Motion"};
const Path PRINTER = {"Control", "Printer Settings"};
const Path DELTA = {"Control", "Delta"};
const Path MIXER = {"Mixer"};
const Path OFP = {"Mixer", "OFP"};

Path then(Path path, const char *label) {
    path.push_back(label);
    return path;
}

// Row 1 of a value page: the label from column 1, the value text ending at column 18.
std::string value_row(const std::string &label, const std::string &value) {
    std::string row = " " + label;
    row.resize(19 - value.size(), ' ');
    return row + value + " ";
}

Items value_screen(const std::string &label, const std::string &value) {
    return {std::string(20, ' '), value_row(label, value), std::string(20, ' '),
            std::string(20, ' ')};
}

// ------------------------------------------------------------ limits, steps, stored forms
struct StepCase {
    const char *name;
    Path page;                     // from "Main" to the value page
    std::function<void()> set;     // the value before
    int detents;                   // turned on the page
    std::function<float()> value;  // read back
    float expected;
    const char *shown;  // the page's value text
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

const StepCase STEPS[] = {
    {"nozzle target at its maximum stays there", then(TEMPERATURE, "Nozzle:"),
     [] { Setting.targe_temperature[NOZZLE0] = 270; }, 1,
     [] { return Setting.targe_temperature[NOZZLE0]; }, 270, "  270"},
    {"nozzle target at its minimum stays there", then(TEMPERATURE, "Nozzle:"),
     [] { Setting.targe_temperature[NOZZLE0] = 0; }, -1,
     [] { return Setting.targe_temperature[NOZZLE0]; }, 0, "    0"},
    {"nozzle target up three", then(TEMPERATURE, "Nozzle:"),
     [] { Setting.targe_temperature[NOZZLE0] = 200; }, 3,
     [] { return Setting.targe_temperature[NOZZLE0]; }, 203, "  203"},
    {"a whole-number target is stored truncated", then(TEMPERATURE, "Nozzle:"),
     [] { Setting.targe_temperature[NOZZLE0] = 200.7f; }, 1,
     [] { return Setting.targe_temperature[NOZZLE0]; }, 201, "  201"},
    {"bed target at its maximum stays there", then(TEMPERATURE, "Bed:"),
     [] { Setting.targe_temperature[BED] = 120; }, 2, [] { return Setting.targe_temperature[BED]; },
     120, "  120"},
    {"fan speed at 255 stays there", then(TEMPERATURE, "Fan speed:"),
     [] { Setting.fanspeed = 254; }, 3, [] { return float(Setting.fanspeed); }, 255, "  255"},
    {"PLA preset nozzle", then(PLA_CONF, "Nozzle:"), [] {}, -5,
     [] { return float(Setting.Preheat_conf[0][1]); }, 195, "  195"},
    {"ABS preset bed at the bed's maximum", then(ABS_CONF, "Bed:"),
     [] { Setting.Preheat_conf[1][2] = 119; }, 4, [] { return float(Setting.Preheat_conf[1][2]); },
     120, "  120"},
    {"ABS preset fan", then(ABS_CONF, "Fan speed:"), [] {}, 7,
     [] { return float(Setting.Preheat_conf[1][0]); }, 7, "    7"},
    {"a delta value one step past its maximum, then the maximum", then(DELTA, "Smooth offs:"),
     [] { Setting.delta_smooth_rod_offset = 65534.5f; }, 1,
     [] { return Setting.delta_smooth_rod_offset; }, 65535.5f, "65535"},
    {"the next detent sets the maximum", then(DELTA, "Smooth offs:"),
     [] { Setting.delta_smooth_rod_offset = 65534.5f; }, 2,
     [] { return Setting.delta_smooth_rod_offset; }, 65535, "65535"},
    {"a gradient height one step past its maximum",
     then(Path{"Mixer", "Custom", "Custom 1 Conf"}, "End Height:"),
     [] { Setting.custom_conf_end_height[0] = 227.5f; }, 1,
     [] { return Setting.custom_conf_end_height[0]; }, 228.5f, "228.5"},
    {"a gain one step below its minimum, then the minimum", then(N_PID, "N-PID-I:"),
     [] { Setting.Ki[NOZZLE0] = -65534.995f; }, -2, [] { return Setting.Ki[NOZZLE0]; }, -65535,
     "-65535.00"},
    {"a gain at its maximum", then(B_PID, "B-PID-D:"), [] { Setting.Kd[BED] = 65535; }, 1,
     [] { return Setting.Kd[BED]; }, 65535, "+65535.00"},
    {"Vmin stays at 255 (a byte)", then(MOTION, "Vmin:"), [] { Setting.min_feedrate = 254; }, 3,
     [] { return float(Setting.min_feedrate); }, 255, "  255"},
    {"VTrav min stays at 255 (a byte)", then(MOTION, "VTrav min:"),
     [] { Setting.min_travel_feedrate = 255; }, 1,
     [] { return float(Setting.min_travel_feedrate); }, 255, "  255"},
    {"Vmin stays at 1: 0 is no feed", then(MOTION, "Vmin:"), [] {}, -10,
     [] { return float(Setting.min_feedrate); }, 1, "    1"},
    {"a maximum feed rate stays at 1", then(MOTION, "Vmax X:"),
     [] { Setting.max_feedrate[X_AXIS] = 2; }, -3,
     [] { return float(Setting.max_feedrate[X_AXIS]); }, 1, "    1"},
    {"a jerk of 1.5 goes to 1, not to 0", then(MOTION, "Ve-jerk:"),
     [] { Setting.max_e_jerk = 1.5f; }, -1, [] { return Setting.max_e_jerk; }, 1, "    1"},
    {"the acceleration at the top of its field", then(MOTION, "Amax E:"),
     [] { Setting.max_acceleration[E_AXIS] = 65534; }, 3,
     [] { return float(Setting.max_acceleration[E_AXIS]); }, 65535, "65535"},
    {"a homing speed stays at 1", then(MOTION, "Home speed Y:"),
     [] { Setting.home_speed[Y_AXIS] = 1; }, -1, [] { return float(Setting.home_speed[Y_AXIS]); },
     1, "    1"},
    {"the segment rate stays at 1", then(DELTA, "Segments/sec:"),
     [] { Setting.delta_segments_per_sec = 1.5f; }, -2,
     [] { return Setting.delta_segments_per_sec; }, 1, "   1"},
    {"X Min goes no higher than X Max", then(PRINTER, "X Min:"),
     [] { Setting.min_position[X_AXIS] = 299; }, 3, [] { return Setting.min_position[X_AXIS]; },
     300, "  300"},
    {"X Max goes no lower than X Min", then(PRINTER, "X Max:"),
     [] { Setting.min_position[X_AXIS] = 10, Setting.max_position[X_AXIS] = 11; }, -4,
     [] { return Setting.max_position[X_AXIS]; }, 10, "   10"},
    {"Z Max drawn with two decimals", then(PRINTER, "Z Max:"),
     [] { Setting.max_position[Z_AXIS] = 181; }, -1, [] { return Setting.max_position[Z_AXIS]; },
     180, "180.00"},
    {"Z Min at 0 stays there", then(PRINTER, "Z Min:"), [] {}, -1,
     [] { return Setting.min_position[Z_AXIS]; }, 0, "    0"},
    {"a percent at 100 stays there", then(Path{"Mixer", "Custom", "Custom 2 Conf"}, "End Percent:"),
     [] {}, 1, [] { return float(Setting.custom_conf_end_percent[1]); }, 100, "100%"},
    {"OFP Min stops at 50", then(OFP, "OFP Min:"), [] { Setting.mixer_ofp_min = 49; }, 3,
     [] { return float(Setting.mixer_ofp_min); }, 50, "   50%"},
    {"OFP Max from an odd value stops at 100", then(OFP, "OFP Max:"),
     [] { Setting.mixer_ofp_max = 99; }, 1, [] { return float(Setting.mixer_ofp_max); }, 100,
     "  100%"},
    {"OFP Max from an odd value stops at 0", then(OFP, "OFP Max:"),
     [] { Setting.mixer_ofp_max = 1; }, -1, [] { return float(Setting.mixer_ofp_max); }, 0,
     "    0%"},
    // One step from the built-in value, for the titles no case above reaches: each
    // edits its own field by its step and draws it in its format.
    {"PLA preset fan", then(PLA_CONF, "Fan speed:"), [] {}, 1,
     [] { return float(Setting.Preheat_conf[0][0]); }, 1, "    1"},
    {"PLA preset bed", then(PLA_CONF, "Bed:"), [] {}, 1,
     [] { return float(Setting.Preheat_conf[0][2]); }, 71, "   71"},
    {"ABS preset nozzle", then(ABS_CONF, "Nozzle:"), [] {}, -1,
     [] { return float(Setting.Preheat_conf[1][1]); }, 239, "  239"},
    {"a start percent", then(Path{"Mixer", "Custom", "Custom 4 Conf"}, "Start Percent:"), [] {}, 2,
     [] { return float(Setting.custom_conf_start_percent[3]); }, 2, "  2%"},
    {"nozzle P gain", then(N_PID, "N-PID-P:"), [] {}, 1, [] { return Setting.Kp[NOZZLE0]; },
     608.0453f + 0.01f, "+0608.06"},
    {"nozzle D gain", then(N_PID, "N-PID-D:"), [] {}, -1, [] { return Setting.Kd[NOZZLE0]; },
     2709.1948f - 0.01f, "+2709.18"},
    {"bed I gain", then(B_PID, "B-PID-I:"), [] {}, 1, [] { return Setting.Ki[BED]; },
     54.132f + 0.01f, "+0054.14"},
    {"acceleration", then(MOTION, "Accel:"), [] {}, 1, [] { return Setting.acceleration; }, 5001,
     " 5001"},
    {"Y jerk", then(MOTION, "Vy-jerk:"), [] {}, 1, [] { return Setting.max_y_jerk; }, 21, "   21"},
    {"Z jerk", then(MOTION, "Vz-jerk:"), [] {}, -1, [] { return Setting.max_z_jerk; }, 19, "   19"},
    {"Y feed rate", then(MOTION, "Vmax Y:"), [] {}, 1,
     [] { return float(Setting.max_feedrate[Y_AXIS]); }, 401, "  401"},
    {"E feed rate", then(MOTION, "Vmax E:"), [] {}, -1,
     [] { return float(Setting.max_feedrate[E_AXIS]); }, 999, "  999"},
    {"Y acceleration", then(MOTION, "Amax Y:"), [] {}, 1,
     [] { return float(Setting.max_acceleration[Y_AXIS]); }, 5001, " 5001"},
    {"Z acceleration", then(MOTION, "Amax Z:"), [] {}, -1,
     [] { return float(Setting.max_acceleration[Z_AXIS]); }, 4999, " 4999"},
    {"retract acceleration", then(MOTION, "A-retract:"), [] {}, 1,
     [] { return Setting.retract_acceleration; }, 3001, " 3001"},
    {"Z homing speed", then(MOTION, "Home speed Z:"), [] {}, 1,
     [] { return float(Setting.home_speed[Z_AXIS]); }, 361, "  361"},
    {"Y Max", then(PRINTER, "Y Max:"), [] {}, 1, [] { return Setting.max_position[Y_AXIS]; }, 301,
     "  301"},
    {"diagonal rod", then(DELTA, "Diagonal Rod:"), [] {}, 1,
     [] { return Setting.delta_diagonal_rod; }, 461, " 461"},
    {"effector offset", then(DELTA, "Effector offs:"), [] {}, 1,
     [] { return Setting.delta_effector_offset; }, 37, "  37"},
    {"carriage offset, its integer part drawn", then(DELTA, "Carriage offs:"), [] {}, 1,
     [] { return Setting.delta_carriage_offset; }, 19.75f, "  19"},
    {"printable radius", then(DELTA, "Print Radius:"), [] {}, -1,
     [] { return Setting.delta_printable_radius; }, 199, " 199"},
    {"the radius correction, the radius it makes drawn", then(DELTA, "Delta Radius:"), [] {}, 1,
     [] { return Setting.delta_radius_error; }, -5.0f + 0.1f, "221.1"},
};

class ValueSteps : public ValuePage, public testing::WithParamInterface<StepCase> {};

TEST_P(ValueSteps, TheValueStepsWithinItsLimits) {
    const StepCase &c = GetParam();
    c.set();
    ASSERT_TRUE(open_path(c.page));
    turn(c.detents);
    EXPECT_EQ(c.value(), c.expected);
    const std::string label = c.page.back();
    EXPECT_EQ(screen(), value_screen(label, c.shown));
    press();  // back to the list below
    EXPECT_EQ(titles().back(), c.page[c.page.size() - 2]);
}

INSTANTIATE_TEST_SUITE_P(Values, ValueSteps, testing::ValuesIn(STEPS));

// ------------------------------------------------------------ the list each label is on
// "Nozzle:", "Bed:" and "Fan speed:" edit what the list they are on names; the
// custom pages edit the configuration chosen on "Custom".
TEST_F(ValuePage, TheListBelowChoosesTheValue) {
    ASSERT_TRUE(open_path(then(PLA_CONF, "Nozzle:")));
    turn(2);
    EXPECT_EQ(Setting.Preheat_conf[0][1], 202);
    EXPECT_EQ(Setting.Preheat_conf[1][1], 240);
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 0);
    ASSERT_TRUE(open_path(then(TEMPERATURE, "Bed:")));
    turn(60);
    EXPECT_EQ(Setting.targe_temperature[BED], 60);
    EXPECT_EQ(Setting.Preheat_conf[0][2], 70);
    sd_print_flag = 1;  // "Turn" is on Main during a card print
    ASSERT_TRUE(open_path({"Turn", "Nozzle:"}));
    turn(5);
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 5);
    sd_print_flag = 0;
    ASSERT_TRUE(open_path({"Mixer", "Custom", "Custom 3 Conf", "Start Height:"}));
    turn(4);
    for (unsigned c = 0; c < 6; c++)
        EXPECT_EQ(Setting.custom_conf_start_height[c], c == 2 ? 4.0f : 0.0f) << c;
}

// A label on a list it does not belong to (a card entry named so) edits nothing and
// draws nothing over the list.
TEST_F(ValuePage, ALabelUnderAnotherTitleEditsNothing) {
    ASSERT_TRUE(open_path(TEMPERATURE));
    strcpy(page_stack[page_stack_index], "SD Card");
    page_stack_index++;
    strcpy(page_stack[page_stack_index], "Nozzle:");
    decoder_inc();
    refresh();
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 0);
    EXPECT_EQ(screen()[1], ">Nozzle:            ");
}

// Opening a value page, and turning into a limit, write nothing: a target of 200.7
// (from M104) stays as it is.
TEST_F(ValuePage, OpeningAPageChangesNothing) {
    Setting.targe_temperature[NOZZLE0] = 200.7f;
    Setting.targe_temperature[BED] = 120.5f;
    ASSERT_TRUE(open_path(then(TEMPERATURE, "Nozzle:")));
    EXPECT_EQ(Setting.targe_temperature[NOZZLE0], 200.7f);
    EXPECT_EQ(screen(), value_screen("Nozzle:", "  200"));
    ASSERT_TRUE(open_path(then(TEMPERATURE, "Bed:")));
    turn(1);  // above the bed's maximum already: the maximum, a change
    EXPECT_EQ(Setting.targe_temperature[BED], 120);
    color_change_flag = 4;
    ASSERT_TRUE(open_path(then(MIXER, "Filament 1:")));
    EXPECT_EQ(color_change_flag, 4) << "only an edit ends a gradient";
}

// ------------------------------------------------------------ coupled values
struct MixCase {
    const char *page;
    int detents;
    uint8_t rates[3];
    uint8_t gradient_after;  // color_change_flag after it: a changed mix ends the gradient
};

void PrintTo(const MixCase &c, std::ostream *os) { *os << c.page << " " << c.detents; }

// From 60/30/10, with the mixing limits 0..100.
const MixCase MIXES[] = {
    {"Filament 0:", 10, {70, 30, 0}, 0},   // filament 2 gives its share
    {"Filament 0:", 11, {70, 30, 0}, 0},   // and no more
    {"Filament 0:", -60, {0, 30, 70}, 0},  // at the lower limit
    {"Filament 1:", 5, {60, 35, 5}, 0},
    {"Filament 1:", 20, {60, 40, 0}, 0},
    {"Filament 1:", -31, {60, 0, 40}, 0},
    {"Filament 2:", -1, {61, 30, 9}, 0},  // lowering filament 2 gives filament 0 the share
    {"Filament 2:", -10, {70, 30, 0}, 0},
    {"Filament 2:", 1, {60, 30, 10}, 3},  // raising it needs room the others leave
};

class MixShares : public ValuePage, public testing::WithParamInterface<MixCase> {};

TEST_P(MixShares, TheSharesStayOneHundredInAll) {
    const MixCase &c = GetParam();
    ASSERT_TRUE(open_path(then(MIXER, c.page)));
    mixer.rate[0] = 60, mixer.rate[1] = 30, mixer.rate[2] = 10;
    color_change_flag = 3;
    turn(c.detents);
    EXPECT_EQ((std::vector<int>{mixer.rate[0], mixer.rate[1], mixer.rate[2]}),
              (std::vector<int>{c.rates[0], c.rates[1], c.rates[2]}));
    const int shown = c.page[9] - '0';
    char percent[8];
    snprintf(percent, sizeof percent, "%5d%%", c.rates[shown]);
    EXPECT_EQ(screen()[1], value_row(c.page, percent));
    EXPECT_EQ(color_change_flag, c.gradient_after);
}

INSTANTIATE_TEST_SUITE_P(Shares, MixShares, testing::ValuesIn(MIXES));

// Shares that do not add up (a gradient sets filaments 0 and 1 and leaves 2) never
// take a share below 0 or above 100.
TEST_F(ValuePage, ASkewedMixStaysWithinShares) {
    Setting.mixer_ofp_min = 30;
    ASSERT_TRUE(open_path(then(MIXER, "Filament 2:")));
    mixer.rate[0] = 100, mixer.rate[1] = 30, mixer.rate[2] = 30;
    turn(-1);
    EXPECT_EQ((std::vector<int>{mixer.rate[0], mixer.rate[1], mixer.rate[2]}),
              (std::vector<int>{70, 30, 0}));
}

TEST_F(ValuePage, TheMixingLimitsFollowEachOther) {
    ASSERT_TRUE(open_path(then(OFP, "OFP Max:")));
    turn(-20);
    EXPECT_EQ(Setting.mixer_ofp_max, 60);
    EXPECT_EQ(Setting.mixer_ofp_min, 20);
    EXPECT_EQ(screen(), value_screen("OFP Max:", "   60%"));
    press();
    ASSERT_TRUE(choose("OFP Min:"));
    turn(-10);
    EXPECT_EQ(Setting.mixer_ofp_min, 10);
    EXPECT_EQ(Setting.mixer_ofp_max, 80);
    // OFP Max steps by 2 and ends a gradient; OFP Min leaves it.
    color_change_flag = 2;
    turn(1);
    EXPECT_EQ(color_change_flag, 2);
    press();
    ASSERT_TRUE(choose("OFP Max:"));
    turn(1);
    EXPECT_EQ(Setting.mixer_ofp_max, 80);
    EXPECT_EQ(Setting.mixer_ofp_min, 10);
    EXPECT_EQ(color_change_flag, 0);
}

// ------------------------------------------------------------ drawn formats
TEST_F(ValuePage, AGainIsDrawnWithItsSignAndSevenCharacters) {
    Setting.Kp[BED] = 22.20f;
    ASSERT_TRUE(open_path(then(B_PID, "B-PID-P:")));
    turn(1);
    EXPECT_FLOAT_EQ(Setting.Kp[BED], 22.21f);
    EXPECT_EQ(screen(), value_screen("B-PID-P:", "+0022.21"));
    EXPECT_EQ(LCD_shadow_at(1, 11), '+');
    turn(-2222);
    EXPECT_EQ(screen()[1], value_row("B-PID-P:", "-0000.01"));
    Setting.Kd[BED] = -12345.678f;
    press();
    ASSERT_TRUE(choose("B-PID-D:"));
    EXPECT_EQ(screen()[1], value_row("B-PID-D:", "-12345.68"));
}

// Each list shows its values right-aligned, ending at column 18 (the filaments and
// the mixing limits with "%" at column 18).
struct ListCase {
    Path path;
    int detents;  // on the list
    Items shown;
};

void PrintTo(const ListCase &c, std::ostream *os) {
    for (const char *p : c.path) *os << p << " ";
}

const ListCase LISTS[] = {
    {TEMPERATURE,
     0,
     {"⑤Control           ⑤", " Nozzle:          0 ", " Bed:             0 ",
      " Fan speed:       0 "}},
    {PLA_CONF,
     0,
     {"⑤Temperature       ⑤", " Fan speed:       0 ", " Nozzle:        200 ",
      " Bed:            70 "}},
    {ABS_CONF,
     3,
     {" Temperature       ⑤", " Fan speed:       0 ", " Nozzle:        240 ",
      ">Bed:            95 "}},
    {N_PID,
     0,
     {"⑤Temperature       ⑤", " N-PID-P:  +0608.05 ", " N-PID-I:  +0036.63 ",
      " N-PID-D:  +2709.19 "}},
    {PRINTER,
     6,
     {" Y Max:         300 ", " Y Min:           0 ", " Z Max:         228 ",
      ">Z Min:           0 "}},
    {DELTA,
     0,
     {"⑤Control           ⑤", " Segments/sec:  200 ", " Diagonal Rod:  460 ",
      " Smooth offs:   280 "}},
    {DELTA,
     7,
     {" Effector offs:  36 ", " Carriage offs:  18 ", " Delta Radius:221.0 ",
      ">Print Radius:  200 "}},
    {MOTION,
     24,
     {" Esteps/mm:   95.00 ", " Home speed X:  360 ", " Home speed Y:  360 ",
      ">Home speed Z:  360 "}},
    {MIXER,
     0,
     {"⑤Prepare           ⑤", " Filament 0:   100% ", " Filament 1:     0% ",
      " Filament 2:     0% "}},
    {OFP,
     0,
     {"⑤Mixer             ⑤", " OFP Max:      100% ", " OFP Min:        0% ",
      " Store Memory       "}},
    {Path{"Mixer", "Custom", "Custom 1 Conf"},
     0,
     {"⑤Custom            ⑤", " Start Percent:  0% ", " End Percent:  100% ",
      " Start Height:  0.0 "}},
};

class ListValues : public ValuePage, public testing::WithParamInterface<ListCase> {};

TEST_P(ListValues, EachRowShowsItsValue) {
    ASSERT_TRUE(open_path(GetParam().path));
    turn(GetParam().detents);
    EXPECT_EQ(screen(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Lists, ListValues, testing::ValuesIn(LISTS));

// A row's value comes in the ticks after its list; a list left meanwhile (the 10 s
// return to the status screen, a scroll, another list) gets none of it.
TEST_F(ValuePage, ARowValueIsDrawnOnlyOnTheListItBelongsTo) {
    ASSERT_TRUE(open_path(MOTION));
    decoder_inc();
    display_refresh();  // rows drawn, their values still to come
    EXPECT_EQ(screen()[1], ">Z offset:          ");
    later_ticks();
    EXPECT_EQ(screen()[1], ">Z offset:     0.00 ");
    decoder_inc();
    display_refresh();
    page_go_info();
    later_ticks();
    EXPECT_EQ(screen(), Items(4, std::string(20, ' ')));
    // Scrolled past the values faster than they are drawn: the rows that now show
    // no value get none.
    ASSERT_TRUE(open_path(TEMPERATURE));
    for (int i = 0; i < 7; i++) {
        decoder_inc();
        display_refresh();
    }
    later_ticks();
    EXPECT_EQ(screen(), (Items{" Autotemp:      Off ", "  ⓪ Min:        210 ",
                               "  ⓪ Max:        250 ", "> ⓪ Fact:           "}));
}

TEST_F(ValuePage, ZMaxIsDrawnWithDecimalsOnItsPageAndWholeInTheList) {
    Setting.max_position[Z_AXIS] = 180;
    ASSERT_TRUE(open_path(PRINTER));
    turn(5);
    EXPECT_EQ(screen()[3], ">Z Max:         180 ");
    press();
    EXPECT_EQ(screen(), value_screen("Z Max:", "180.00"));
}

TEST_F(ValuePage, TheVersionPage) {
    ASSERT_TRUE(open_path({"Control", "Version"}));
    EXPECT_EQ(screen(), (Items{"Quorvane90          ", std::string(20, ' '), "V1.0.02             ",
                               std::string(20, ' ')}));
    turn(3);
    EXPECT_EQ(screen()[0], "Quorvane90          ");
    press();
    EXPECT_EQ(titles().back(), "Control");
}

// ------------------------------------------------------------ what drawing a list does
// A filament row brings its share into the mixing limits; the OFP rows make the
// mixer take them (the mix starts again from OFP Max, OFP Min, OFP Min).
TEST_F(ValuePage, DrawingTheMixerListsBringsTheMixIntoTheLimits) {
    Setting.mixer_ofp_min = 20, Setting.mixer_ofp_max = 60;
    mixer.rate[0] = 100, mixer.rate[1] = 0, mixer.rate[2] = 20;
    ASSERT_TRUE(open_path(MIXER));
    EXPECT_EQ((std::vector<int>{mixer.rate[0], mixer.rate[1], mixer.rate[2]}),
              (std::vector<int>{60, 20, 20}));
    EXPECT_EQ(screen()[1], " Filament 0:    60% ");
    mixer.rate[0] = 33, mixer.rate[1] = 33, mixer.rate[2] = 34;
    ASSERT_TRUE(choose("OFP"));
    EXPECT_EQ((std::vector<int>{mixer.rate[0], mixer.rate[1], mixer.rate[2]}),
              (std::vector<int>{60, 20, 20}));
    EXPECT_EQ(mixer.min, 20);
    EXPECT_EQ(mixer.max, 60);
}

// ------------------------------------------------------------ the part fan
// "Fan speed:" on Temperature runs the part fan as M106 would; the presets' fan
// values drive nothing.
TEST_F(ValuePage, TheFanSpeedDrivesThePartFan) {
    struct {
        int speed;
        uint16_t power;
    } steps[] = {{10, 800},   {49, 800},   {50, 800},   {51, 816},
                 {151, 2416}, {254, 4064}, {255, 4095}, {0, 0}};
    ASSERT_TRUE(open_path(then(TEMPERATURE, "Fan speed:")));
    for (auto s : steps) {
        turn(s.speed - Setting.fanspeed);
        EXPECT_EQ(Setting.fanspeed, s.speed);
        EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[PART_FAN]), s.power) << s.speed;
    }
    timer_set_compare(Timer::TIM4, FAN_PWM_CHANNEL[PART_FAN], 1234);
    ASSERT_TRUE(open_path(then(PLA_CONF, "Fan speed:")));
    turn(9);
    EXPECT_EQ(timer_compare(Timer::TIM4, FAN_PWM_CHANNEL[PART_FAN]), 1234);
}

}  // namespace
