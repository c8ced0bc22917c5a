// The mixing extruder: interleave patterns, divisor, gradients, and mixing-change
// blocks taking effect in order with the moves in the step tick.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "Command.h"
#include "main.h"
#include "planner.h"
#include "setting.h"
#include "sim.h"
#include "step_motor.h"
#include "support/step_ticks.h"

namespace {

void set_mix(uint8_t r0, uint8_t r1, uint8_t r2) {
    mixer.rate[0] = r0;
    mixer.rate[1] = r1;
    mixer.rate[2] = r2;
}

// Motors chosen for `n` extruder steps, as a string of digits.
std::string selections(int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        Nozzle_Select();
        out += static_cast<char>('0' + nozzle_select);
    }
    return out;
}

std::string repeat(const std::string &s, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += s;
    return out;
}

struct PatternCase {
    uint8_t r0, r1, r2;
    std::string cycle;
};

TEST(NozzleSelect, EachMotorTakesItsShareAsOneRunPerCycle) {
    const PatternCase cases[] = {
        {50, 30, 20, "0000011122"},
        {40, 30, 30, "0000111222"},
        {50, 50, 0, "01"},
        {0, 50, 50, "12"},
        {25, 0, 75, "0222"},
        {33, 33, 34, std::string(33, '0') + std::string(33, '1') + std::string(34, '2')},
        {100, 0, 0, "0"},
        {0, 100, 0, "1"},
        {0, 0, 100, "2"},
    };
    for (const PatternCase &c : cases) {
        mixer.counts = 0;
        set_mix(c.r0, c.r1, c.r2);
        EXPECT_EQ(selections(3 * static_cast<int>(c.cycle.size())), repeat(c.cycle, 3))
            << int(c.r0) << "/" << int(c.r1) << "/" << int(c.r2);
    }
}

TEST(NozzleSelect, FullShareLeavesTheCycleCounterAlone) {
    mixer.counts = 3;
    set_mix(100, 0, 0);
    EXPECT_EQ(selections(5), "00000");
    EXPECT_EQ(mixer.counts, 3);
}

TEST(NozzleSelect, AllZeroRatesResetTheCounterAndKeepTheMotor) {
    nozzle_select = 2;
    mixer.counts = 4;
    set_mix(0, 0, 0);
    Nozzle_Select();
    EXPECT_EQ(nozzle_select, 2);
    EXPECT_EQ(mixer.counts, 0);
}

// A mix change does not restart the cycle: the first cycle after it may be partial.
TEST(NozzleSelect, MixChangeContinuesTheCycle) {
    set_mix(50, 30, 20);
    EXPECT_EQ(selections(6), "000001");
    set_mix(40, 30, 30);
    EXPECT_EQ(selections(8),
              "1222"
              "0000");
}

// A single non-zero share whose partner is 0 (rates that do not sum to 100) must
// not hang the step tick in the subtraction loop.
TEST(NozzleSelect, SingleNonZeroShareBelowHundredTerminates) {
    set_mix(0, 0, 50);
    EXPECT_EQ(selections(4), "2222");
    set_mix(0, 40, 0);  // cycle of 100 / 40 = 2: one step for motor 1, the rest to 2
    EXPECT_EQ(selections(4), "1212");
}

// The selection written out plainly, searching the divisor afresh at every step.
uint8_t reference_gcd(uint8_t a, uint8_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    while (a != b) (b < a) ? (a -= b) : (b -= a);
    return a;
}

void reference_select(const uint8_t r[3], int32_t &counts, uint8_t &select) {
    for (uint8_t m = 0; m < 3; m++) {
        if (r[m] >= 100) {
            select = m;
            return;
        }
    }
    uint8_t g;
    if (r[0] == 0)
        g = reference_gcd(r[1], r[2]);
    else if (r[1] == 0)
        g = reference_gcd(r[0], r[2]);
    else if (r[2] == 0)
        g = reference_gcd(r[0], r[1]);
    else
        g = reference_gcd(reference_gcd(r[0], r[1]), r[2]);
    if (g == 0) {
        counts = 0;
        return;
    }
    const int32_t length = 100 / g, end0 = r[0] / g, end1 = (r[0] + r[1]) / g;
    if (counts < end0)
        select = 0, counts++;
    else if (counts < end1)
        select = 1, counts++;
    else if (counts < length)
        select = 2, counts++;
    if (counts >= length) counts = 0;
}

// Nozzle_Select against reference_select for every mix of rates 0..max_rate, each
// from the given cycle positions and selected twice in a row (a fresh choice, then
// the kept one). Returns the number of differing selections or counters.
uint64_t selection_mismatches(int max_rate, std::initializer_list<int32_t> starts) {
    uint64_t mismatches = 0;
    for (int a = 0; a <= max_rate; a++) {
        for (int b = 0; b <= max_rate; b++) {
            for (int c = 0; c <= max_rate; c++) {
                const uint8_t r[3] = {uint8_t(a), uint8_t(b), uint8_t(c)};
                for (int32_t start : starts) {
                    set_mix(r[0], r[1], r[2]);
                    mixer.counts = start;
                    nozzle_select = 1;
                    int32_t counts = start;
                    uint8_t select = 1;
                    for (int twice = 0; twice < 2; twice++) {
                        Nozzle_Select();
                        reference_select(r, counts, select);
                        mismatches += mixer.counts != counts || nozzle_select != select;
                    }
                }
            }
        }
    }
    return mismatches;
}

// Nozzle_Select keeps the choice of the last mix instead of searching the divisor
// at every extruder step. Every mix of 0..100 (the menu and the gradients stay
// there; 100 and above short-cut before the cycle) from several cycle positions.
TEST(NozzleSelect, KeptCycleEqualsFreshDivisorSearchForEveryMix) {
    EXPECT_EQ(selection_mismatches(100, {0, 1, 7, 33, 99, 150}), 0u);
}

// The whole input domain, every mix of three bytes (the menu's editor can leave any
// of them), from the start of a cycle and from a late position: the kept choice and
// the remainder divisor behind it against the subtraction divisor searched afresh.
TEST(NozzleSelect, KeptChoiceEqualsFreshDivisorSearchForEveryByteMix) {
    EXPECT_EQ(selection_mismatches(255, {0, 57}), 0u);
}

TEST(MaxDivisor, GreatestCommonDivisor) {
    struct Case {
        uint8_t a, b, g;
    };
    const Case cases[] = {{50, 30, 10}, {30, 50, 10}, {33, 34, 1}, {50, 50, 50},
                          {90, 5, 5},   {0, 20, 20},  {20, 0, 20}, {255, 85, 85}};
    for (const Case &c : cases)
        EXPECT_EQ(Max_Divisor(c.a, c.b), c.g) << int(c.a) << "," << int(c.b);
}

TEST(MixerInit, TakesTheLimitsAndLeavesThePreparedMixAlone) {
    Setting.mixer_ofp_min = 10;
    Setting.mixer_ofp_max = 80;
    mixer.counts = 7;
    mixer.rate_buf[1] = 42;
    Mixer_Init();
    EXPECT_EQ(mixer.min, 10);
    EXPECT_EQ(mixer.max, 80);
    EXPECT_EQ(mixer.rate[0], 80);
    EXPECT_EQ(mixer.rate[1], 10);
    EXPECT_EQ(mixer.rate[2], 10);
    EXPECT_EQ(mixer.counts, 0);
    EXPECT_EQ(mixer.rate_buf[1], 42);
}

// ------------------------------------------------------------ gradients

class Gradient : public ::testing::Test {
protected:
    void SetUp() override {
        Setting.mixer_ofp_min = 0;
        Setting.mixer_ofp_max = 100;
        Mixer_Init();
    }
    static void select(uint8_t flag, float z) {
        Current_Position[Z_AXIS] = z;
        get_current_position(Z_AXIS);
        color_change_flag = flag;
    }
    static void at(float z) {
        Current_Position[Z_AXIS] = z;
        color_control();
    }
};

TEST_F(Gradient, Template3RunsFromFilament0ToFilament1OverTenMillimetres) {
    select(3, 5.0f);
    mixer.rate[2] = 0;
    const struct {
        float z;
        uint8_t r0;
    } steps[] = {{5.0f, 100}, {7.5f, 75}, {10.0f, 50}, {12.0f, 30}, {15.0f, 0}};
    for (const auto &s : steps) {
        at(s.z);
        EXPECT_EQ(mixer.rate[0], s.r0) << "Z " << s.z;
        EXPECT_EQ(mixer.rate[1], 100 - s.r0) << "Z " << s.z;
        EXPECT_EQ(color_change_flag, 3) << "Z " << s.z;
    }
    at(15.5f);
    EXPECT_EQ(mixer.rate[0], 0);
    EXPECT_EQ(mixer.rate[1], 100);
    EXPECT_EQ(color_change_flag, 0);  // switched itself off; the last mix stays
    at(10.0f);
    EXPECT_EQ(mixer.rate[0], 0);
    EXPECT_EQ(mixer.rate[2], 0);
}

TEST_F(Gradient, EvenTemplatesRunTheOtherWayWithinTheLimits) {
    Setting.mixer_ofp_min = 10;
    Setting.mixer_ofp_max = 90;
    Mixer_Init();
    select(2, 1.0f);  // min -> max over 2 mm
    at(1.0f);
    EXPECT_EQ(mixer.rate[0], 10);
    at(2.0f);
    EXPECT_EQ(mixer.rate[0], 50);
    at(3.5f);  // beyond the end: held at the maximum
    EXPECT_EQ(mixer.rate[0], 90);
    EXPECT_EQ(mixer.rate[1], 10);
    EXPECT_EQ(color_change_flag, 0);
}

TEST_F(Gradient, BelowTheStartHeightNothingChanges) {
    set_mix(60, 20, 20);
    select(5, 10.0f);
    at(9.0f);
    EXPECT_EQ(mixer.rate[0], 60);
    EXPECT_EQ(mixer.rate[1], 20);
    EXPECT_EQ(color_change_flag, 5);
}

TEST_F(Gradient, CustomConfigurationUsesItsSettings) {
    Setting.custom_conf_start_percent[2] = 20;
    Setting.custom_conf_end_percent[2] = 60;
    Setting.custom_conf_start_height[2] = 10.0f;
    Setting.custom_conf_end_height[2] = 30.0f;
    color_change_flag = 9 + 2;
    at(20.0f);
    EXPECT_EQ(mixer.rate[0], 40);
    EXPECT_EQ(mixer.rate[1], 60);
}

TEST_F(Gradient, EqualPercentagesKeepRate0ButSetRate1) {
    Setting.custom_conf_start_percent[0] = 30;
    Setting.custom_conf_end_percent[0] = 30;
    Setting.custom_conf_start_height[0] = 0.0f;
    Setting.custom_conf_end_height[0] = 100.0f;
    set_mix(70, 10, 20);
    color_change_flag = 9;
    at(50.0f);
    EXPECT_EQ(mixer.rate[0], 70);
    EXPECT_EQ(mixer.rate[1], 30);
}

// Custom heights with no span, or a height far beyond the end, must give a share
// at a limit rather than an undefined conversion of inf or NaN.
TEST_F(Gradient, DegenerateHeightsGiveTheEndShare) {
    Setting.custom_conf_start_percent[1] = 0;
    Setting.custom_conf_end_percent[1] = 100;
    Setting.custom_conf_start_height[1] = 20.0f;
    Setting.custom_conf_end_height[1] = 20.0f;
    color_change_flag = 10;
    at(20.0f);
    EXPECT_EQ(mixer.rate[0], 100);
    EXPECT_EQ(mixer.rate[1], 0);

    select(7, 0.0f);  // max -> min over 50 mm
    at(1e30f);
    EXPECT_EQ(mixer.rate[0], 0);
    EXPECT_EQ(mixer.rate[1], 100);
}

// The command side publishes a height with the gradient step it gives there; the
// step applies at the next extruder step, and again at every one after it (the
// menu may have edited the mix in between).
TEST_F(Gradient, PublishedHeightsTakeEffectAtTheNextExtruderStep) {
    Current_Position[Z_AXIS] = 5.0f;
    Gradient_select(3);  // filament 0 from 100 % to 0 % over 10 mm from 5 mm
    Gradient_publish_height(7.5f);
    EXPECT_EQ(Current_Position[Z_AXIS], 7.5f);
    set_mix(60, 20, 20);
    color_control();
    EXPECT_EQ(mixer.rate[0], 75);
    EXPECT_EQ(mixer.rate[1], 25);
    mixer.rate[0] = 10;  // edited between two extruder steps
    mixer.rate[1] = 10;
    color_control();
    EXPECT_EQ(mixer.rate[0], 75);
    EXPECT_EQ(mixer.rate[1], 25);
    EXPECT_EQ(color_change_flag, 3);

    Gradient_publish_height(15.5f);  // beyond the end height
    EXPECT_EQ(color_change_flag, 3);
    color_control();
    EXPECT_EQ(mixer.rate[0], 0);
    EXPECT_EQ(mixer.rate[1], 100);
    EXPECT_EQ(color_change_flag, 0);
}

TEST_F(Gradient, FlagsOutsideTheTablesDoNothing) {
    set_mix(60, 20, 20);
    for (uint8_t flag : {uint8_t{0}, uint8_t{15}, uint8_t{200}}) {
        color_change_flag = flag;
        at(1000.0f);
        EXPECT_EQ(mixer.rate[0], 60);
        EXPECT_EQ(mixer.rate[1], 20);
    }
}

// ------------------------------------------------------------ in order with the moves

class MixInOrder : public ::testing::Test {
protected:
    static inline std::vector<int> *log = nullptr;
    std::vector<int> extruder_steps;

    void SetUp() override {
        log = &extruder_steps;
        sim::reset();
        Setting.mixer_ofp_min = 0;
        Setting.mixer_ofp_max = 100;
        Mixer_Init();
        Step_Motor_Init();
        step_ticks::install();
        for (uint8_t m = E_AXIS; m <= E2_AXIS; m++)
            sim::pin_hook(Motor_Pins[m].step, on_step, reinterpret_cast<void *>(uintptr_t{m}));
    }
    static void on_step(Pin, bool level, void *ctx) {
        if (level) log->push_back(static_cast<int>(uintptr_t(ctx)) - E_AXIS);
    }
    static void queue_extrusion(uint32_t steps) {
        block_t &b = block_buffer[block_buffer_head];
        memset(static_cast<void *>(&b), 0, sizeof b);
        b.step_event_count = b.steps_e = steps;
        b.decelerate_after = steps;
        b.initial_rate = b.nominal_rate = b.final_rate = 8000;
        b.nominal_timer = b.first_timer = 1000;
        plan_block_start(block_buffer_head);
        block_buffer_head = next_block_index(block_buffer_head);
    }
    // What the T command does: prepare the preset, then queue it.
    static void tool(uint8_t r0, uint8_t r1, uint8_t r2) {
        mixer.rate_buf[0] = r0;
        mixer.rate_buf[1] = r1;
        mixer.rate_buf[2] = r2;
        Prepare_mixer();
    }
    // The ring drained, and the last tick's steps made at the start of the next.
    void run_until_drained() {
        for (int guard = 0; Blocks_queued_status() && guard < 10000; guard++) step_ticks::run_one();
        ASSERT_FALSE(Blocks_queued_status());
        step_ticks::run_one();
    }
    size_t count(int motor, size_t from, size_t to) const {
        size_t n = 0;
        for (size_t i = from; i < to; i++) n += extruder_steps[i] == motor;
        return n;
    }
};

// T1 with min 5 queues 5/90/5: the move queued before it still runs on the old mix.
TEST_F(MixInOrder, ToolChangeTakesEffectAfterTheMovesQueuedBeforeIt) {
    queue_extrusion(10);
    mixer.min = 5;
    Tcode_command(1);
    EXPECT_EQ(mixer.rate_buf[0], 5);
    EXPECT_EQ(mixer.rate_buf[1], 90);
    EXPECT_EQ(mixer.rate_buf[2], 5);
    queue_extrusion(40);
    EXPECT_EQ(mixer.rate[0], 100);  // nothing applied yet
    run_until_drained();
    ASSERT_EQ(extruder_steps.size(), 50u);
    EXPECT_EQ(count(0, 0, 10), 10u);
    EXPECT_EQ(count(0, 10, 50), 2u);
    EXPECT_EQ(count(1, 10, 50), 36u);
    EXPECT_EQ(count(2, 10, 50), 2u);
    EXPECT_EQ(mixer.rate[1], 90);
    EXPECT_EQ(block_buffer[1].tools_chang_flag, 0);
}

TEST_F(MixInOrder, BackToBackToolChangesApplyInTurn) {
    tool(0, 100, 0);
    tool(0, 0, 100);
    queue_extrusion(3);
    step_ticks::run_one();
    EXPECT_EQ(mixer.rate[1], 100);
    step_ticks::run_one();
    EXPECT_EQ(mixer.rate[2], 100);
    run_until_drained();
    EXPECT_EQ(extruder_steps, (std::vector<int>{2, 2, 2}));
}

}  // namespace
