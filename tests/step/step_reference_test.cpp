// The optimised step tick against the plain reference tick below, tick by tick.
//
// `Reference` below is the step algorithm written out plainly: directions written
// on every tick of a block, the float/double profile arithmetic (with the range
// guards the firmware adds: periods clamped to 1..65535, products that do not fit
// 32 bits saturated), the divisor searched afresh by subtraction at every extruder
// step, the gradient interpolated in float at every extruder step. It keeps its own
// state and its own model of the 12 step and direction pins and reads the shared
// inputs (the block ring, Setting, Current_Position, basic_axis_position).
//
// The firmware's ticks run through the timer, as on the chip: the steps a tick
// decides rise at the start of the next tick and fall at the timer's compare, whose
// stores also set the levels a block's first tick gives the direction pins. So a
// rise the reference makes in tick t is the firmware's at the start of tick t + 1,
// with the direction level of tick t; every step pin is low again, and every
// direction pin at the level of tick t, before the next tick begins.
//
// Each test runs both over a long block sequence with the menu, direction commands,
// height changes and abandoned motion interleaved, and compares after every tick:
// the programmed period, every step pin rise (the tick that decided it, motor and
// the level of that motor's direction pin as it rose), the mixer state, the rate
// reached, whether a block is executing and the published coordinates; before every
// tick the levels of the direction pins; and over the whole run every pulse's high
// and low time and every direction's set-up before a rise against the drivers' times.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Command.h"
#include "Command_delta.h"
#include "main.h"
#include "planner.h"
#include "setting.h"
#include "sim.h"
#include "step_motor.h"
#include "step_power_up.h"

namespace {

struct Rise {
    unsigned tick;
    uint8_t motor;
    bool dir;
    bool operator==(const Rise &o) const {
        return tick == o.tick && motor == o.motor && dir == o.dir;
    }
};

// ------------------------------------------------------------ the reference tick

struct Reference {
    // step generator
    bool executing = false;
    bool busy = false;
    block_t block{};
    uint8_t tail = 0;
    int32_t error[4] = {};
    uint32_t completed = 0, acc_step_rate = 0, acceleration_time = 0, deceleration_time = 0;
    uint16_t nominal_timer = 0;
    uint16_t period = STEP_IDLE_PERIOD;
    float point[4] = {};
    // mixer
    uint8_t rate[3] = {};
    int32_t counts = 0;
    uint8_t min = 0, max = 0;
    uint8_t nozzle = 0;
    uint8_t flag = 0;
    // pins
    bool dir_pin[NUM_MOTORS] = {};
    std::vector<Rise> rises;

    static uint8_t gcd(uint8_t a, uint8_t b) {
        if (a == 0) return b;
        if (b == 0) return a;
        while (a != b) {
            if (b < a)
                a -= b;
            else
                b -= a;
        }
        return a;
    }

    void nozzle_select() {
        const uint8_t r0 = rate[0], r1 = rate[1], r2 = rate[2];
        if (r0 >= 100) {
            nozzle = 0;
            return;
        }
        if (r1 >= 100) {
            nozzle = 1;
            return;
        }
        if (r2 >= 100) {
            nozzle = 2;
            return;
        }
        uint8_t g;
        if (r0 == 0)
            g = gcd(r1, r2);
        else if (r1 == 0)
            g = gcd(r0, r2);
        else if (r2 == 0)
            g = gcd(r0, r1);
        else
            g = gcd(gcd(r0, r1), r2);
        if (g == 0) {
            counts = 0;
            return;
        }
        const int32_t length = 100 / g, b0 = r0 / g, b1 = (r0 + r1) / g;
        if (counts < b0) {
            nozzle = 0;
            counts++;
        } else if (counts < b1) {
            nozzle = 1;
            counts++;
        } else if (counts < length) {
            nozzle = 2;
            counts++;
        }
        if (counts >= length) counts = 0;
    }

    static int32_t truncate_share(float v) {
        if (!(v < 256.0f)) return 256;
        if (!(v > -1.0f)) return -1;
        return static_cast<int32_t>(v);
    }

    void color_change(uint8_t start_p, uint8_t end_p, float start_h, float end_h) {
        const float z = Current_Position[2];
        const float thickness = end_h - start_h;
        if (z >= start_h) {
            int32_t v;
            if (start_p == end_p)
                v = rate[0];
            else if (thickness == 0.0f)
                v = end_p;
            else if (start_p < end_p)
                v = truncate_share(start_p + (end_p - start_p) * ((z - start_h) / thickness));
            else
                v = truncate_share(start_p - (start_p - end_p) * ((z - start_h) / thickness));
            if (v >= max) v = max;
            if (min >= v) v = min;
            rate[0] = static_cast<uint8_t>(v);
            rate[1] = static_cast<uint8_t>(100 - rate[0]);
        }
        if (end_h < z) flag = 0;
    }

    void color_control() {
        static constexpr float SPAN[4] = {2, 10, 20, 50};
        if (flag == 0) return;
        const float base = basic_axis_position[2];
        if (flag <= 8) {
            const float end_h = base + SPAN[(flag - 1) / 2];
            if (flag % 2 == 1)
                color_change(max, min, base, end_h);
            else
                color_change(min, max, base, end_h);
        } else if (flag <= 14) {
            const int k = flag - 9;
            color_change(Setting.custom_conf_start_percent[k], Setting.custom_conf_end_percent[k],
                         Setting.custom_conf_start_height[k], Setting.custom_conf_end_height[k]);
        }
    }

    static uint32_t floor_u32(float p) {  // floor in double, saturated to 32 bits
        const double f = floor(static_cast<double>(p));
        if (!(f < 4294967296.0)) return UINT32_MAX;
        if (f < 0) return 0;
        return static_cast<uint32_t>(f);
    }

    static uint16_t period_of(uint32_t rate) {
        if (rate == 0) return STEP_PERIOD_LONGEST;
        const long p = lround(8000000.0 / static_cast<double>(static_cast<float>(rate)));
        return static_cast<uint16_t>(p > 65535 ? 65535 : p < 1 ? 1 : p);
    }

    static uint32_t add_sat(uint32_t a, uint16_t b) { return a + b < a ? UINT32_MAX : a + b; }

    void raise(uint8_t motor, unsigned t) { rises.push_back({t, motor, dir_pin[motor]}); }

    void tick(unsigned t) {
        if (!executing) {
            if (tail == block_buffer_head) {
                period = STEP_IDLE_PERIOD;
                return;
            }
            const block_t &b = block_buffer[tail];
            if (b.tools_chang_flag) {
                for (int i = 0; i < 3; i++) rate[i] = b.mix_rate[i];
                tail = next_block_index(tail);
                return;
            }
            block = b;
            executing = busy = true;
            nominal_timer = block.nominal_timer == 0 ? 1 : block.nominal_timer;
            acc_step_rate = block.initial_rate;
            acceleration_time = block.first_timer;
            deceleration_time = 0;
            for (int32_t &e : error) e = -static_cast<int32_t>(block.step_event_count >> 1);
            completed = 0;
        }
        if (!busy) return;
        const uint16_t dirs = block.direction_bits;
        const uint8_t *md = Setting.motor_direction;
        auto level = [&](uint16_t bit, uint8_t m, bool inv) {
            return (((dirs & bit) != 0) == (md[m] == 1)) != inv;
        };
        dir_pin[X_AXIS] = level(1u << 8, X_AXIS, false);
        dir_pin[Y_AXIS] = level(1u << 9, Y_AXIS, false);
        dir_pin[Z_AXIS] = level(1u << 10, Z_AXIS, true);
        for (uint8_t m = E_AXIS; m <= E2_AXIS; m++) dir_pin[m] = level(1u << 11, m, false);

        const uint32_t steps[4] = {block.steps_x, block.steps_y, block.steps_z, block.steps_e};
        const int32_t events = static_cast<int32_t>(block.step_event_count);
        for (uint8_t a = 0; a < 3; a++) {
            error[a] += static_cast<int32_t>(steps[a]);
            if (error[a] > 0) {
                raise(a, t);
                error[a] -= events;
            }
        }
        error[3] += static_cast<int32_t>(steps[3]);
        if (error[3] > 0) {
            color_control();
            nozzle_select();
            raise(E_AXIS + nozzle, t);
            error[3] -= events;
        }
        completed++;

        const uint32_t n = completed;
        if (n >= block.step_event_count) {
            point[0] = block.point_x;
            point[1] = block.point_y;
            point[2] = block.point_z;
            point[3] = block.point_e;
            executing = false;
            tail = next_block_index(tail);
        } else if (n <= block.accelerate_until) {
            uint64_t r = uint64_t{floor_u32(static_cast<float>(acceleration_time) *
                                            block.acceleration_rate)} +
                         block.initial_rate;
            acc_step_rate = r > block.nominal_rate ? block.nominal_rate : static_cast<uint32_t>(r);
            period = period_of(acc_step_rate);
            acceleration_time = add_sat(acceleration_time, period);
        } else if (n <= block.decelerate_after) {
            period = nominal_timer;
            acc_step_rate = block.nominal_rate;
        } else {
            const uint32_t d =
                floor_u32(static_cast<float>(deceleration_time) * block.acceleration_rate);
            uint32_t r = acc_step_rate >= d ? acc_step_rate - d : block.final_rate;
            if (r < block.final_rate) r = block.final_rate;
            period = period_of(r);
            deceleration_time = add_sat(deceleration_time, period);
        }
    }
};

// ------------------------------------------------------------ lockstep harness

class StepReference : public ::testing::Test {
protected:
    static inline StepReference *self = nullptr;
    Reference ref;
    std::vector<Rise> rises;      // the firmware's, from the pin hooks
    std::vector<Rise> ref_rises;  // the reference's of the last tick, made in this one
    unsigned ticks = 0;
    std::mt19937 rng{1};
    std::string first_mismatch;
    uint64_t compared_rises = 0;

    void SetUp() override {
        self = this;
        step_power_up(
            on_step, [] { self->reference_tick(); }, [] { self->compare(); });
        ref.min = mixer.min;
        ref.max = mixer.max;
        memcpy(ref.rate, mixer.rate, 3);
    }

    // A rise is made at the start of the tick after the one that decided it.
    static void on_step(Pin, bool level, void *ctx) {
        const uint8_t m = static_cast<uint8_t>(uintptr_t(ctx));
        if (level) self->rises.push_back({self->ticks, m, sim::pin_level(Motor_Pins[m].dir)});
    }

    uint32_t uniform(uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    void mismatch(const std::string &what) {
        if (first_mismatch.empty()) first_mismatch = "tick " + std::to_string(ticks) + ": " + what;
    }

    // One tick of the firmware, through the timer. The reference's tick comes right
    // before every firmware tick (it reads the ring as the firmware finds it) and the
    // comparison right after it, also for a tick that follows the last without a wait
    // between (a period shorter than the tick).
    void tick() { step_ticks::run_one(); }
    void reference_tick() {
        ticks++;
        for (uint8_t m = 0; m < NUM_MOTORS; m++) {
            if (sim::pin_level(Motor_Pins[m].step))
                mismatch("step pin of motor " + std::to_string(m) +
                         " still high from an earlier tick");
            if (sim::pin_level(Motor_Pins[m].dir) != ref.dir_pin[m])
                mismatch("direction pin of motor " + std::to_string(m) + " at the tick's start");
        }
        ref.tick(ticks);
    }
    // Right after a firmware tick: everything observable.
    void compare() {
        if (!first_mismatch.empty()) return;
        if (timer_period(Timer::TIM8) != ref.period)
            mismatch("period " + std::to_string(timer_period(Timer::TIM8)) + " vs " +
                     std::to_string(ref.period));
        // Pins of one tick rise together (per port on the chip): compared as a set.
        auto in_order = [](std::vector<Rise> &v) {
            std::sort(v.begin(), v.end(), [](const Rise &a, const Rise &b) {
                return a.tick != b.tick ? a.tick < b.tick : a.motor < b.motor;
            });
        };
        for (Rise &r : rises) r.tick--;  // made at the start of the tick after
        in_order(rises);
        if (rises != ref_rises) mismatch("step rises differ");
        compared_rises += rises.size();
        rises.clear();
        ref_rises = ref.rises;
        in_order(ref_rises);
        ref.rises.clear();
        if (memcmp(mixer.rate, ref.rate, 3) != 0 || mixer.counts != ref.counts ||
            nozzle_select != ref.nozzle || color_change_flag != ref.flag)
            mismatch("mixer state");
        if ((Current_Block != nullptr) != ref.executing) mismatch("executing block");
        if (Acc_step_rate != ref.acc_step_rate) mismatch("Acc_step_rate");
        const float point[4] = {Current_point_x, Current_point_y, Current_point_z, Current_point_e};
        if (memcmp(point, ref.point, sizeof point) != 0) mismatch("published coordinates");
    }

    // ---- what the rest of the firmware does between ticks

    void set_rates(uint8_t r0, uint8_t r1, uint8_t r2) {  // the menu's mix editor
        const uint8_t r[3] = {r0, r1, r2};
        memcpy(mixer.rate, r, 3);
        memcpy(ref.rate, r, 3);
    }
    // A direction command (M2005) in the middle of a block: the tick takes the new
    // level at its next tick.
    static void set_direction(unsigned motor, unsigned md) {
        Setting.motor_direction[motor] = static_cast<uint8_t>(md);
        Step_directions_changed();
    }
    void set_flag(uint8_t flag) {  // a gradient selected at the current height
        if (chance(0.5)) {
            Gradient_select(flag);  // as the menu does, its step kept
        } else {
            get_current_position(Z_AXIS);
            color_change_flag = flag;
        }
        ref.flag = flag;
    }
    // A new commanded height: usually published with its gradient step as
    // Prepare_linear_move does, sometimes with the step of another height or
    // written directly (as a writer that does not publish would): the tick must then
    // work it out.
    void move_z(float dz) {
        const float z = Current_Position[Z_AXIS] + dz;
        if (chance(0.7)) {
            Gradient_publish_height(z);
        } else {
            if (chance(0.5)) Gradient_publish_height(z + 0.1f);
            Current_Position[Z_AXIS] = z;
        }
    }
    void set_limits(uint8_t min, uint8_t max) {  // the menu's OFP limits
        mixer.min = ref.min = min;
        mixer.max = ref.max = max;
    }
    void abandon() {  // motion abandoned from the main loop
        Block_clean();
        ref.busy = false;
        ref.tail = 0;
    }
    void forget_block() {
        Current_Block_Clean();
        ref.executing = false;
    }

    void random_event() {
        switch (uniform(0, 9)) {
        case 0: {  // a mix as the menu leaves it, sometimes not summing to 100
            const uint8_t a = static_cast<uint8_t>(uniform(0, 100));
            const uint8_t b = static_cast<uint8_t>(uniform(0, 100 - a));
            set_rates(a, b,
                      chance(0.8) ? static_cast<uint8_t>(100 - a - b)
                                  : static_cast<uint8_t>(uniform(0, 255)));
            break;
        }
        case 1:
            set_direction(uniform(0, NUM_MOTORS - 1), static_cast<uint8_t>(uniform(0, 2)));
            break;
        case 2:
        case 3: move_z(chance(0.2) ? -0.4f : 0.2f); break;
        case 4:
            set_flag(static_cast<uint8_t>(chance(0.1) ? uniform(0, 20) : uniform(1, 14)));
            break;
        case 5: {
            const int k = static_cast<int>(uniform(0, 5));
            Setting.custom_conf_start_percent[k] = static_cast<uint8_t>(uniform(0, 100));
            Setting.custom_conf_end_percent[k] = static_cast<uint8_t>(uniform(0, 100));
            Setting.custom_conf_start_height[k] = Current_Position[Z_AXIS] - uniform(0, 3);
            Setting.custom_conf_end_height[k] =
                Setting.custom_conf_start_height[k] + static_cast<float>(uniform(0, 8));
            break;
        }
        case 6:
            set_limits(static_cast<uint8_t>(uniform(0, 20)),
                       static_cast<uint8_t>(uniform(60, 100)));
            break;
        case 7:
            memcpy(Setting.motor_direction, BUILT_IN_DIRECTIONS, sizeof BUILT_IN_DIRECTIONS);
            Step_directions_changed();  // as M502 does
            break;
        default: break;
        }
    }

    // ---- blocks

    static uint16_t timer_of(uint32_t rate) { return Reference::period_of(rate); }

    // A move block with a trapezoid as the planner builds them, or one of the edge
    // profiles (no ramp, no cruise, one tick, rates the register cannot express).
    block_t random_move() {
        block_t b;
        memset(static_cast<void *>(&b), 0, sizeof b);
        const uint32_t events = chance(0.05) ? uniform(1, 3) : uniform(4, chance(0.2) ? 4000 : 600);
        b.step_event_count = events;
        const uint32_t dominant = uniform(0, 3);
        uint32_t *axes[4] = {&b.steps_x, &b.steps_y, &b.steps_z, &b.steps_e};
        for (uint32_t a = 0; a < 4; a++) {
            *axes[a] = a == dominant ? events : chance(0.3) ? 0 : uniform(0, events);
        }
        if (chance(0.3)) b.steps_e = 0;
        b.direction_bits = static_cast<uint16_t>(uniform(0, 15) << 8);
        const uint32_t accel_st = chance(0.05) ? 0 : uniform(2000, 900000);
        b.acceleration_st = accel_st;
        b.acceleration_rate = static_cast<float>(accel_st / 8000000.0);
        b.nominal_rate = chance(0.05) ? uniform(1, 200) : uniform(500, 100000);
        b.initial_rate = uniform(chance(0.1) ? 0 : 100, b.nominal_rate);
        b.final_rate = uniform(chance(0.1) ? 0 : 100, b.nominal_rate);
        b.nominal_timer = chance(0.02) ? 0 : timer_of(b.nominal_rate);
        b.first_timer = timer_of(b.initial_rate);
        const uint32_t a = uniform(0, events), d = uniform(a, events);
        b.accelerate_until = chance(0.1) ? 0 : a;
        b.decelerate_after = chance(0.1) ? 0 : d;
        b.point_x = static_cast<float>(uniform(0, 1000)) / 7.0f;
        b.point_y = static_cast<float>(ticks);
        b.point_z = Current_Position[Z_AXIS];
        b.point_e = static_cast<float>(events);
        return b;
    }

    void push(const block_t &b) {
        block_buffer[block_buffer_head] = b;
        plan_block_start(block_buffer_head);
        block_buffer_head = next_block_index(block_buffer_head);
    }

    void push_mix() {
        uint8_t r[3];
        r[0] = static_cast<uint8_t>(uniform(0, 100));
        r[1] = static_cast<uint8_t>(uniform(0, 100 - r[0]));
        r[2] = static_cast<uint8_t>(100 - r[0] - r[1]);
        Plan_buffer_mix(r);
    }

    uint8_t queued() const {
        return static_cast<uint8_t>((block_buffer_head - block_buffer_tail) &
                                    (BLOCK_BUFFER_SIZE - 1));
    }

    // One more tick makes the last tick's steps; then the verdicts.
    void finish() {
        tick();
        EXPECT_EQ(first_mismatch, "");
        EXPECT_GT(compared_rises, 0u);
        EXPECT_TRUE(pin_timing.drivers_satisfied())
            << "shortest high " << pin_timing.min_high << ", low " << pin_timing.min_low
            << ", set-up " << pin_timing.min_setup << " core ticks";
        printf(
            "%u ticks, %llu step rises compared; shortest high %.2f us, low %.2f us, set-up %.2f "
            "us\n",
            ticks, static_cast<unsigned long long>(compared_rises),
            static_cast<double>(pin_timing.min_high) / sim::US,
            static_cast<double>(pin_timing.min_low) / sim::US,
            static_cast<double>(pin_timing.min_setup) / sim::US);
    }
};

// Random moves, mixing changes and everything the menu and the command side can do
// between ticks, with gaps in which the ring runs empty.
TEST_F(StepReference, RandomBlocksAndEventsGiveTheReferencePinsAndPeriods) {
    for (uint32_t seed = 1; seed <= 6 && first_mismatch.empty(); seed++) {
        rng.seed(seed);
        for (int i = 0; i < 600 && first_mismatch.empty(); i++) {
            const uint8_t fill = static_cast<uint8_t>(uniform(0, BLOCK_BUFFER_SIZE - 2));
            while (queued() < fill) {
                if (chance(0.1))
                    push_mix();
                else
                    push(random_move());
            }
            const uint32_t run = uniform(1, 2000);
            for (uint32_t t = 0; t < run && first_mismatch.empty(); t++) {
                if (chance(0.002)) random_event();
                if (chance(0.00005)) abandon();
                if (Current_Block != nullptr && !Current_Block->busy && chance(0.05))
                    forget_block();
                tick();
            }
        }
    }
    finish();
}

// A mix that switches motor often, a gradient that moves with every height change
// and extrusion in every tick: the extruder direction hand-over and the kept
// gradient and mix results on every path.
TEST_F(StepReference, ExtruderHeavyBlocksWithGradientsAndDirectionChanges) {
    rng.seed(99);
    Current_Position[Z_AXIS] = 5.0f;
    set_flag(3);
    set_rates(40, 30, 30);
    for (int i = 0; i < 3000 && first_mismatch.empty(); i++) {
        if (queued() < 8) {
            block_t b = random_move();
            b.steps_e = uniform(b.step_event_count / 2, b.step_event_count);
            b.direction_bits = static_cast<uint16_t>((uniform(0, 15) << 8));
            push(b);
            if (chance(0.05)) push_mix();
        }
        for (int t = 0; t < 50 && first_mismatch.empty(); t++) {
            if (chance(0.02)) move_z(0.05f);
            if (chance(0.002)) {
                const unsigned m = uniform(3, 5);
                set_direction(m, Setting.motor_direction[m] ^ 1);
            }
            if (chance(0.002)) set_flag(static_cast<uint8_t>(uniform(1, 14)));
            if (chance(0.001)) set_rates(static_cast<uint8_t>(uniform(0, 100)), 0, 0);
            tick();
        }
    }
    finish();
}

// Blocks made by the firmware's own segmenter and planner from a print path
// (perimeters, infill, travels, retractions, layer changes with a gradient active).
TEST_F(StepReference, PlannerBlocksOfAPrintPath) {
    Get_Printer_Base_Setting();
    memcpy(Setting.motor_direction, BUILT_IN_DIRECTIONS, sizeof BUILT_IN_DIRECTIONS);
    Delta_Init();
    Mixer_Init();
    ref.min = mixer.min;
    ref.max = mixer.max;
    memcpy(ref.rate, mixer.rate, 3);
    const float start[4] = {0.0f, 0.0f, 0.3f, 0.0f};
    for (unsigned i = 0; i < NUM_AXIS; i++) Current_Position[i] = Destination[i] = start[i];
    ASSERT_TRUE(calculate_delta(Current_Position));
    plan_init();
    Position_known_set(true);  // as after G28
    percentage = 100;
    Previous_Feedrate = Current_Feedrate = 50.0f;
    set_flag(5);  // template 5 from 0.3 mm over 20 mm

    auto command = [](const std::string &line) {
        memset(Command_Buffer, 0, sizeof Command_Buffer);
        strncpy(Command_Buffer, line.c_str(), sizeof Command_Buffer - 1);
        Processing_command();
    };
    float e = 0;
    rng.seed(7);
    for (int layer = 0; layer < 6 && first_mismatch.empty(); layer++) {
        const float z = 0.3f + 0.3f * static_cast<float>(layer);
        for (int move = 0; move < 120 && first_mismatch.empty(); move++) {
            // Room for the longest move's segments without waiting for the ring.
            while (queued() > BLOCK_BUFFER_SIZE - 45 && first_mismatch.empty()) tick();
            char line[96];
            const int kind = static_cast<int>(uniform(0, 9));
            auto near = [this](float from) {  // a step of up to 1 mm, kept within 20 mm
                const float to = from + static_cast<float>(uniform(0, 20)) / 10.0f - 1.0f;
                return to > 20.0f ? 19.0f : to < -20.0f ? -19.0f : to;
            };
            if (move == 0) {
                snprintf(line, sizeof line, "G1 Z%.2f F600", static_cast<double>(z));
            } else if (kind == 0) {  // a travel of up to 28 mm with a retraction
                const float x = static_cast<float>(uniform(0, 200)) / 10.0f - 10.0f;
                const float y = static_cast<float>(uniform(0, 200)) / 10.0f - 10.0f;
                e -= 1.0f;
                snprintf(line, sizeof line, "G1 E%.3f F2400", static_cast<double>(e));
                command(line);
                snprintf(line, sizeof line, "G1 X%.2f Y%.2f F12000", static_cast<double>(x),
                         static_cast<double>(y));
                command(line);
                while (queued() > BLOCK_BUFFER_SIZE - 45 && first_mismatch.empty()) tick();
                e += 1.0f;
                snprintf(line, sizeof line, "G1 E%.3f F2400", static_cast<double>(e));
            } else {  // a short extruding move
                e += 0.05f;
                snprintf(line, sizeof line, "G1 X%.2f Y%.2f E%.3f F%u",
                         static_cast<double>(near(Current_Position[X_AXIS])),
                         static_cast<double>(near(Current_Position[Y_AXIS])),
                         static_cast<double>(e), uniform(1800, 3600));
            }
            command(line);
            if (chance(0.03)) push_mix();
            for (int t = static_cast<int>(uniform(0, 300)); t > 0; t--) tick();
        }
    }
    for (int guard = 0; guard < 2000000 && (queued() || Current_Block); guard++) tick();
    EXPECT_EQ(queued(), 0);
    finish();
}

}  // namespace
