// Step generation (TIM8 step tick), motor driver pins, and the mixing extruder.
//
// The step tick takes the block at the tail of the planner ring, makes at most one
// step per motor per tick by a Bresenham pattern over the block's step counts, and
// reprograms the TIM8 period from the block's profile: linear acceleration in time,
// cruise at a stored period, linear deceleration. Extruder steps go to one of three
// extruder motors chosen by the mixer (step_motor_mixer.cpp). Mixing-change blocks
// are applied when they reach the tail, in order with the motion.
//
// Dwell clock for G4: `pause_time` counts down one per millisecond while no block is
// executing and the ring is empty. The G4 code waits for the queue, then dwells:
//     Queue_wait();
//     Step_Dwell(ms);          // sets pause_time and waits until it is 0
// The step-timer handler must call Step_Tick_Idle_Clock() in its pause branch (the
// branch that skips Step_Motor_Control while pause_flag is 1), so the menu's pause
// does not stop the dwell.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "board.h"
#include "types.h"

// ------------------------------------------------------------ motor wiring
// Enable lines are active low.
struct motor_pins_t {
    Pin step;
    Pin dir;
    Pin enable;
};
inline constexpr motor_pins_t Motor_Pins[NUM_MOTORS] = {
    {PC6, PD13, PA8},    // X tower
    {PA12, PA11, PA15},  // Y tower
    {PD6, PD3, PB3},     // Z tower
    {PB2, PB11, PC4},    // extruder 0
    {PA0, PB6, PA1},     // extruder 1
    {PC14, PC13, PC15},  // extruder 2
};

// ------------------------------------------------------------ step driver timing
// The drivers need a step line high and low for at least 2 us each, and a direction
// level settled 1 us before the rising edge it applies to.
constexpr uint32_t STEP_PULSE_HIGH_US = 2;
constexpr uint32_t STEP_PULSE_LOW_US = 2;
constexpr uint32_t STEP_DIR_SETUP_US = 1;

// ------------------------------------------------------------ step timer
constexpr uint32_t STEP_TIMER_HZ = 8000000;   // TIM8 count clock: 72 MHz / 9
constexpr uint16_t STEP_TIMER_PRESCALER = 8;  // register value: divide by 9
constexpr uint16_t STEP_IDLE_PERIOD = 7999;   // idle ticks every 1 ms
constexpr uint16_t STEP_PERIOD_LONGEST = 65535;
// The period register holds P = lround(8e6 / rate). 8e6/123 = 65040.7 is the slowest
// rate whose period fits the 16-bit register (8e6/122 = 65573.8 does not); 8e6/16e6 =
// 0.5 rounds to 1, the fastest rate with a non-zero period. Outside this range the
// period is clamped to 65535 or 1 instead of keeping wrapped low bits (a period of 0
// would stop the counter, and with it the step tick, for good).
constexpr uint32_t STEP_RATE_SLOWEST = 123;
constexpr uint32_t STEP_RATE_FASTEST = 16000000;

// ------------------------------------------------------------ mixer state
// The records the mixer's state is kept in (step_motor_mixer.cpp; the names are
// bound to fields of Step_state below).
struct mixer_t {
    uint8_t rate[3];      // active mix: percent of extruder steps for motors 0..2
    uint8_t rate_buf[3];  // mix prepared by the last tool selection, to be queued
    int32_t counts;       // position in the current interleave cycle
    uint8_t min;          // smallest share (copy of Setting.mixer_ofp_min)
    uint8_t max;          // largest share given by gradients (Setting.mixer_ofp_max)
    bool ofp;
};

// What Nozzle_Select (add_motor_of_kept_choice below, inline for the step tick) needs
// of a mix, derived once per mix (New_mix_choice): the motor that takes every step
// (a share of 100 or more), or the interleave cycle. The divisor search runs only
// when the mix differs from the one the choice was made for; mixes change rarely
// (tool changes, the menu, a gradient between moves).
struct mix_choice_t {
    uint32_t key;        // mix_key(rate) of the mix the choice was made for
    uint8_t full_step;   // motor set bit 1 << (E_AXIS + m) of the motor m taking every
                         // step; 0: the cycle below applies
    uint8_t full_motor;  // that m
    int32_t length;      // cycle length in steps; 0: all three rates are 0
    int32_t end0;        // end of the run of motor 0
    int32_t end1;        // end of the run of motor 1
};
static_assert(NUM_MOTORS <= 8, "a motor set bit fits mix_choice_t::full_step");

// The key of the mix in `rates` (rates[0..2]): the rates in bytes 1..3 of a word, byte
// 0 zero. It is the word of the mixer's first four bytes shifted left by 8 (the fourth
// byte, rate_buf[0], drops out), and flag_and_rates() below while no gradient is
// active: either is tested against a choice in one compare.
inline uint32_t mix_key(const uint8_t rates[3]) {
    return uint32_t{rates[0]} << 8 | uint32_t{rates[1]} << 16 | uint32_t{rates[2]} << 24;
}

// ------------------------------------------------------------ step generator state
// One record, so that the tick reaches every field from one base address (separate
// globals cost an address load each on the chip); the names below are its fields.
struct block_t;
// The executing block's run: what its first tick leaves, copied whole from the block's
// start record (block_start_t below).
struct step_run_t {
    int32_t x_error, y_error, z_error, e_error;  // Bresenham error terms, minus 1
    uint32_t completed;                          // step ticks done in the block
    uint32_t acc_step_rate;                      // rate reached by acceleration (steps/s)
    uint32_t acceleration_time;                  // 8 MHz ticks of the ramp, offset by first_timer
    uint32_t deceleration_time;                  // 8 MHz ticks since deceleration began
    uint32_t cruise_last;                        // last tick index of the block that cruises
    uint16_t nominal_timer;                      // cruise period register value
    bool short_periods;                          // the cruise period is below STEP_PERIOD_HW_MIN
};
struct step_state_t {
    block_t *current_block;  // Current_Block
    step_run_t run;
    // Direction pins as last written (step_motor.cpp, "direction pins").
    uint32_t written_md_0_3;  // Setting.motor_direction[0..3] and [4..5] (as words)
    uint32_t written_md_4_5;  // direction_flip was made for, side by side
    // Step pulses (step_motor_pulse.h): a tick's steps are made at the next one's start.
    uint32_t pending;         // motor set to raise at the next tick's start; during a
                              // tick, the set raised at its start (0: made in software)
    uint32_t rise_limit;      // counts: the fast start below it; 0 forces the slow start
    uint32_t low_since;       // the reading the slow start's low time counts from
    bool falls_on;            // the hardware falls enabled
    bool directions_stale;    // the direction pins are rewritten at this tick's end
    uint8_t direction_flip;   // bit m: motor m's level is its direction bit inverted
    uint16_t directions_key;  // direction bits the pins were last written for, with
                              // DIRECTIONS_WRITTEN set (0: none since power-up or homing)
    // The mixer's state, read at every extruder step (the names nozzle_select,
    // color_change_flag, mixer and Mix_choice below are these fields).
    uint8_t nozzle_select;
    uint8_t color_change_flag;  // right before the mixer: see flag_and_rates()
    mixer_t mixer;
    mix_choice_t mix_choice;
};
static_assert(offsetof(step_state_t, mixer) == offsetof(step_state_t, color_change_flag) + 1 &&
                  offsetof(mixer_t, rate) == 0,
              "color_change_flag and the three rates are four consecutive bytes");
extern step_state_t Step_state;
// The value the error terms start a block with: the plain start -(event_count / 2),
// minus 1, as the terms are kept (step_motor.cpp, bresenham_step).
constexpr int32_t step_error_start(uint32_t event_count) {
    return -static_cast<int32_t>(event_count >> 1) - 1;
}

// A block's first tick worked out when the block is planned (kept by slot beside the
// ring: planner.h block_start): the run it leaves, the period it writes and the motors
// that step in it, so that the tick that also sets the block up does no Bresenham or
// ramp arithmetic. Step_block_start is the rule, for the profile `p` the block gets.
struct block_start_t {
    step_run_t run;
    uint16_t period;  // written by the first tick; 0: the block ends in it
    uint8_t steps;    // the towers that step in it (bit m), and bit E_AXIS for the extruder
};
struct block_profile_t {
    uint32_t accelerate_until, decelerate_after, initial_rate, final_rate;
    uint16_t nominal_timer, first_timer;
};
block_start_t Step_block_start(const block_t &b, const block_profile_t &p);
// The names of the fields, bound here, so that code in every file reaches a field
// directly instead of through a stored address (one definition each, inline).
// The block the step tick is executing, or null. Owned by the step generator; the
// command side clears it only when abandoning motion (Current_Block_Clean).
inline block_t *&Current_Block = Step_state.current_block;
inline int32_t &X_Error_Coefficient = Step_state.run.x_error;
inline int32_t &Y_Error_Coefficient = Step_state.run.y_error;
inline int32_t &Z_Error_Coefficient = Step_state.run.z_error;
inline int32_t &E_Error_Coefficient = Step_state.run.e_error;
inline uint32_t &Step_Event_Count_Completed = Step_state.run.completed;
inline uint32_t &Acc_step_rate = Step_state.run.acc_step_rate;
inline uint32_t &Acceleration_time = Step_state.run.acceleration_time;
inline uint32_t &Deceleration_time = Step_state.run.deceleration_time;
inline uint16_t &Nominal_Timer = Step_state.run.nominal_timer;
// The mixer's state (zero at power-up like the rest: all rates 0, and the kept
// choice the correct one for that mix).
inline uint8_t &nozzle_select = Step_state.nozzle_select;  // extruder motor taking the current step
inline uint8_t &color_change_flag =
    Step_state.color_change_flag;  // 0 none, 1..8 templates, 9..14 custom
inline mixer_t &mixer = Step_state.mixer;
inline mix_choice_t &Mix_choice = Step_state.mix_choice;

// SD job position and coordinates of the last completed move block.
extern uint32_t Current_sd_block, Current_sd_line_num, Current_sd_byte;
extern float Current_point_x, Current_point_y, Current_point_z, Current_point_e;

extern volatile uint32_t pause_time;  // dwell time remaining, ms

void Step_Motor_Init();
void Step_Motor_GPIO_Config();
void Step_Motor_Timer_Config();
void Step_Motor_NVIC_Config();
void Step_Motor_Timer_Enable();
void Set_Micro_step(uint8_t ms);  // no micro-step selection on this board
void Disable_all_Axis();          // all six drivers off
void Enable_all_Axis();           // all six drivers on
void Trapezoid_Generator_Reset();
// Setting.motor_direction has been written: the step tick writes the direction pins
// for the new values at the end of its next tick (before the steps it decides are
// made), also in the middle of a block. Every writer
// of motor_direction calls it after its stores (M2005, M502). The system tick calls
// Step_directions_poll, which compares motor_direction with the values the pins were
// last written for and calls Step_directions_changed when they differ, so a writer
// that does not call it is followed within one system tick.
void Step_directions_changed();
void Step_directions_poll();
// Another writer has driven the direction pins (the homing engine): the next block's
// first tick writes them whatever they were last written for.
void Step_directions_forget();
// One step tick of the step generator: the steps the last tick decided made
// (step_motor_pulse.h), the work, this tick's steps left for the next one.
void Step_Motor_Control();
// The step-timer interrupt (its handler, TIM8_UP_IRQHandler, goes here): the steps
// the last tick decided made (step_motor_pulse.h), the update flag cleared, the tick
// of the mode (homing while any tower homes, nothing but the dwell clock while
// pause_flag is 1, else Step_Motor_Control's work, inline here), its steps left for
// the next tick. The usual mode is told by one test of the homing flags and the
// pause flag together (Step_timer_modes).
void Step_timer_interrupt();
// The work of a step tick: returns the motors that step (bit m for motor m).
uint32_t Step_generator_tick();

// Idle work of the step tick: when no block is executing and the ring is empty,
// counts pause_time down by one for each full 1 ms idle interval and programs the
// 1 ms idle period. Step_Motor_Control calls it with the ring empty; the handler
// calls it while pause_flag freezes stepping. Does nothing while a block is queued.
void Step_Tick_Idle_Clock();
// Sets pause_time to `ms` and busy-waits until the dwell clock has counted it down.
// The first interval counted is the first full 1 ms idle interval after the call,
// so a dwell started when the queue has just drained lasts `ms` milliseconds plus
// the last step period; a dwell started on an idle machine lasts between ms - 1 and
// ms milliseconds.
void Step_Dwell(uint32_t ms);

// Bit i set for each byte i of `word` that is not 1 (bits 0..3), without a test per
// byte: the bytes that are 1 become 0, every non-zero byte then gets its bit 7 set
// (its low seven bits plus 0x7F carry into bit 7 unless they are 0, and a set bit 7
// stays), and one multiply gathers the four bit-7 flags, each at a distinct place.
__attribute__((always_inline)) inline uint32_t bytes_other_than_one(uint32_t word) {
    const uint32_t x = word ^ 0x01010101u;
    const uint32_t nonzero = (((x & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | x) & 0x80808080u;
    return (((nonzero >> 7) * 0x00204081u) >> 21) & 0xFu;
}

// ------------------------------------------------------------ profile arithmetic
// Integer forms of the profile's float/double rate and period arithmetic, the same
// result for every input the tick can see: docs/step_tick.md, "The profile's
// arithmetic" (proved exhaustively in tests/step/profile_arith_test.cpp).

// float(t), rounded to nearest, ties to even, as the conversion rounds: for every t
// the same bit pattern as static_cast<float>(t). A value of at most 24 significant
// bits is exact; otherwise the dropped bits round the 24 kept ones, and a carry out
// of them (all ones rounded up) moves into the exponent field by the addition below.
__attribute__((always_inline)) inline float step_float_of(uint32_t t) {
    if (t == 0) return 0.0f;
    const unsigned lz = static_cast<unsigned>(__builtin_clz(t));  // t in [2^(31-lz), 2^(32-lz))
    uint32_t m;  // significand with its leading one at bit 23 (2^24 after a carry)
    if (lz >= 8) {
        m = t << (lz - 8);
    } else {
        const unsigned drop = 8 - lz;
        m = t >> drop;
        const uint32_t rest = t & ((1u << drop) - 1), half = 1u << (drop - 1);
        if (rest > half || (rest == half && (m & 1u) != 0)) m += 1;
    }
    // Biased exponent 158 - lz; the leading one of m adds 1 to the field (126 + ...).
    const uint32_t bits = ((157u - lz) << 23) + m;
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// floor() of a non-negative float product as unsigned 32-bit. For 0 <= p < 2^32
// truncation toward zero equals the floor, and every float in that range converts
// exactly: the significand shifted by the exponent. Products the plain float arithmetic
// cannot convert (2^32 and above, infinity, NaN) saturate to UINT32_MAX; a negative
// product, which a non-negative time and acceleration cannot give, counts as 0.
__attribute__((always_inline)) inline uint32_t step_floor_u32(float p) {
    uint32_t bits;
    memcpy(&bits, &p, sizeof bits);
    if (bits >= 0x80000000u) return 0;                  // sign bit set
    if (bits >= 0x4F800000u) return UINT32_MAX;         // 2^32, infinity, NaN
    const uint32_t exponent = bits >> 23;               // 0..158 here
    if (exponent < 127) return 0;                       // below 1
    const uint32_t m = (bits & 0x7FFFFFu) | 0x800000u;  // value = m * 2^(exponent - 150)
    return exponent >= 150 ? m << (exponent - 150) : m >> (150 - exponent);
}

// lround(8e6 / rate) for STEP_RATE_SLOWEST <= rate <= STEP_RATE_FASTEST, clamped to
// 65535 below and to 1 above. Exact: the double quotient is never within rounding
// error of a .5 boundary unless it is exactly .5, where both round up.
__attribute__((always_inline)) inline uint16_t step_period(uint32_t rate) {
    if (rate < STEP_RATE_SLOWEST) return STEP_PERIOD_LONGEST;
    if (rate > STEP_RATE_FASTEST) return 1;
    return static_cast<uint16_t>((STEP_TIMER_HZ + rate / 2) / rate);
}

// floor(float(t) * a) as step_floor_u32(step_float_of(t) * a) gives it, in integers
// for the inputs of a ramp: t below 2^24 (exact as a float) and a normal, positive
// and below 0.5 (an acceleration below 4,000,000 steps/s^2). The library multiply
// stays for every other input.
// Why it is exact, and the tests: docs/step_tick.md, "The floor of the ramp product".
__attribute__((always_inline)) inline uint32_t step_floor_product(uint32_t t, float a) {
    uint32_t bits;
    memcpy(&bits, &a, sizeof bits);
    const uint32_t exponent = bits >> 23;          // with the sign bit: a negative a is not taken
    constexpr uint32_t EXPONENT_BELOW_HALF = 125;  // 2^-2 <= a < 2^-1
    if (t < (1u << 24) && exponent - 1 < EXPONENT_BELOW_HALF) {
        const uint32_t s = 150 - exponent;  // 25 .. 149
        const uint64_t p = uint64_t{t} * ((bits & 0x7FFFFFu) | 0x800000u);
        const uint32_t hi = static_cast<uint32_t>(p >> 32), lo = static_cast<uint32_t>(p);
        // 2^(k-1) with k = bits(P) - 24 (at most 2^23), or 0 for a P of 24 bits or fewer.
        uint32_t half;
        if (hi != 0) {
            half = 1u << (39 - __builtin_clz(hi));
        } else {
            const int shift = 7 - (lo == 0 ? 32 : __builtin_clz(lo));
            half = shift >= 0 ? 1u << shift : 0;
        }
        const uint64_t sum = p + half;
        return s >= 64 ? 0 : static_cast<uint32_t>(sum >> s);
    }
    return step_floor_u32(step_float_of(t) * a);
}

// Acceleration: floor(time * acceleration_rate) + initial_rate, at most nominal_rate.
// The sum is formed in 64 bits, so a rate that would wrap past 2^32 is capped too.
__attribute__((always_inline)) inline uint32_t step_accel_rate(uint32_t time,
                                                               float acceleration_rate,
                                                               uint32_t initial_rate,
                                                               uint32_t nominal_rate) {
    uint64_t rate = uint64_t{step_floor_product(time, acceleration_rate)} + initial_rate;
    return rate > nominal_rate ? nominal_rate : static_cast<uint32_t>(rate);
}

// Deceleration: from_rate - floor(time * acceleration_rate), never below final_rate.
__attribute__((always_inline)) inline uint32_t step_decel_rate(uint32_t time,
                                                               float acceleration_rate,
                                                               uint32_t from_rate,
                                                               uint32_t final_rate) {
    uint32_t decrement = step_floor_product(time, acceleration_rate);
    uint32_t rate = from_rate >= decrement ? from_rate - decrement : final_rate;
    return rate < final_rate ? final_rate : rate;
}

// ------------------------------------------------------------ mixing extruder
extern float basic_axis_position[3];       // reference height of the gradient (Z used)
constexpr uint8_t COLOR_TEMPLATES = 8;     // flags 1..8
constexpr uint8_t COLOR_CUSTOM_CONFS = 6;  // flags 9..14

void Mixer_Init();
void Prepare_mixer();                            // queue mixer.rate_buf as a mixing-change block
void Plan_mix_rate(mixer_t *m);                  // queue m->rate_buf (waits while the ring is full)
void Apply_mix_rate(const uint8_t mix_rate[3]);  // step tick: a mixing-change block (and its
                                                 // motor choice)
void get_current_position(uint8_t axis);         // gradient reference := Current_Position
void color_control();                            // gradient step, before every extruder step
// Command side: publishes a new commanded height (Current_Position[Z]) with the
// gradient step it gives, so the tick finds the step kept; every writer of the height
// goes through here. Gradient_select: the menu's gradient pages (docs/step_tick.md).
void Gradient_publish_height(float z);
void Gradient_select(uint8_t flag);
void Color_change(uint8_t start_p, uint8_t end_p, float start_h, float end_h);
void Nozzle_Select();  // choose nozzle_select for one extruder step
uint8_t Max_Divisor(uint8_t a, uint8_t b);

void New_mix_choice();  // Mix_choice := the choice for mixer.rate

static_assert(offsetof(mixer_t, rate) == 0 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the rates are read as the low three bytes of the mixer's first word");

// add_motor_of_kept_choice's work for a choice that is not one motor's (full_step 0);
// returns the motor's bit. A position at or beyond `length` is beyond the cycle of a
// shorter mix set since, and the last motor steps again; all three rates 0 (length
// and both run ends 0) end there too, with the same outcome, as the position is
// never negative (it is 0 or a position plus 1 below `length`).
__attribute__((always_inline)) inline uint32_t motor_of_kept_cycle() {
    const mix_choice_t &c = Mix_choice;
    const int32_t counts = mixer.counts;
    uint32_t motor;
    if (counts < c.end0) {
        motor = 0;
    } else if (counts < c.end1) {
        motor = 1;
    } else if (counts < c.length) {
        motor = 2;
    } else {
        mixer.counts = 0;
        return (1u << E_AXIS) << (nozzle_select < 2 ? nozzle_select : 2u);
    }
    nozzle_select = static_cast<uint8_t>(motor);
    mixer.counts = counts + 1 >= c.length ? 0 : counts + 1;
    return (1u << E_AXIS) << motor;
}

// The extruder motor m (0..2) the kept choice gives for one extruder step, ORed into
// `motors` as its motor set bit 1 << (E_AXIS + m), with nozzle_select = m (and the
// cycle position moved on). With all three rates 0 the last choice stays (any
// nozzle_select above 2 counts as motor 2). The choice must be the one for
// mixer.rate.
__attribute__((always_inline)) inline void add_motor_of_kept_choice(uint32_t &motors) {
    if (const uint32_t full = Mix_choice.full_step; full != 0) {
        nozzle_select = Mix_choice.full_motor;
        motors |= full;
    } else {
        motors |= motor_of_kept_cycle();
    }
}

// The choice made afresh if mixer.rate is not the mix it was made for.
__attribute__((always_inline)) inline void refresh_mix_choice() {
    uint32_t word;  // the first four bytes of the mixer: mix_key(mixer.rate) is word << 8
    memcpy(&word, &mixer, sizeof word);
    if (word << 8 != Mix_choice.key) New_mix_choice();
}

// color_change_flag in the low byte, the three rates above it: the four bytes from
// the flag on, one word. It equals the kept choice's key (whose low byte is 0) only
// when no gradient is active, so color_control() has nothing to do, and the choice
// was made for these rates: the whole test before an extruder step's motor. On the
// Cortex-M3 it is one unaligned LDR (allowed: the firmware leaves UNALIGN_TRP clear).
__attribute__((always_inline)) inline uint32_t flag_and_rates() {
    uint32_t word;
    memcpy(&word,
           reinterpret_cast<const unsigned char *>(&Step_state) +
               offsetof(step_state_t, color_change_flag),
           sizeof word);
    return word;
}

// The step tick, before an extruder step whose flag_and_rates() is not the kept
// choice's key: color_control(), then the choice for the rates it leaves.
void Extruder_step_inputs();
