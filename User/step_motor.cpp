// Step generation: the TIM8 step tick, the motor driver pins and the dwell clock.
#include "step_motor.h"

#include <array>
#include <atomic>
#include <utility>

#include "board.h"
#include "irq_priority.h"
#include "main.h"
#include "planner.h"
#include "planner_home.h"
#include "setting.h"
#include "step_motor_pulse.h"

step_state_t Step_state;

uint32_t Current_sd_block, Current_sd_line_num, Current_sd_byte;
float Current_point_x, Current_point_y, Current_point_z, Current_point_e;

volatile uint32_t pause_time;

// Direction bits of block_t::direction_bits: set = the axis moves towards smaller
// coordinates.
constexpr uint16_t DIR_BIT_X = 1u << 8;
constexpr uint16_t DIR_BIT_Y = 1u << 9;
constexpr uint16_t DIR_BIT_Z = 1u << 10;
constexpr uint16_t DIR_BIT_E = 1u << 11;

// ------------------------------------------------------------ set-up

// GPIOD pins switch at 2 MHz, those of GPIOA..GPIOC at 10 MHz.
static PinMode output_mode(Pin p) {
    return pin_port(p) == pin_port(PD0) ? PinMode::OUT_PP_2MHZ : PinMode::OUT_PP_10MHZ;
}

void Step_Motor_GPIO_Config() {
    afio_jtag_off_swd_on();  // PA15 and PB3 become general outputs
    for (const motor_pins_t &m : Motor_Pins) {
        // The enable level is written before the pin turns into an output, so a
        // driver is never switched on, not even between set-up and Disable_all_Axis.
        pin_set(m.enable);
        const Pin pins[] = {m.step, m.dir, m.enable};
        for (Pin p : pins) pin_mode(p, output_mode(p));
    }
}

void Step_Motor_Timer_Config() {
    timer_reset(Timer::TIM8);
    timer_time_base(Timer::TIM8, STEP_TIMER_PRESCALER, STEP_IDLE_PERIOD);
    timer_update_irq(Timer::TIM8, false);
    timer_stop(Timer::TIM8);
    step_pulses_init();
}

void Step_Motor_NVIC_Config() {
    nvic_set_priority(Irq::TIM8_UP, IRQ_STEP_TICK.preempt, IRQ_STEP_TICK.sub);
    nvic_enable(Irq::TIM8_UP);
}

static void set_direction_flips();

void Step_Motor_Init() {
    pulse_clock_start();
    Step_Motor_GPIO_Config();
    Step_Motor_Timer_Config();
    Step_Motor_NVIC_Config();
    Set_Micro_step(7);
    Disable_all_Axis();
    set_direction_flips();  // for the settings loaded: the first block's tick finds them made
}

void Step_Motor_Timer_Enable() {
    timer_update_irq(Timer::TIM8, true);
    timer_start(Timer::TIM8);
}

void Set_Micro_step(uint8_t) {}

void Disable_all_Axis() {
    for (const motor_pins_t &m : Motor_Pins) pin_set(m.enable);
}

void Enable_all_Axis() {
    for (const motor_pins_t &m : Motor_Pins) pin_reset(m.enable);
}

// ------------------------------------------------------------ dwell clock

void Step_Tick_Idle_Clock() {
    if (Current_Block != nullptr || Blocks_queued_status()) return;
    // The period register still holds the interval that has just ended: only a
    // full idle interval is a millisecond (the first idle tick after a block or
    // after homing follows a step period instead).
    if (timer_period(Timer::TIM8) == STEP_IDLE_PERIOD && pause_time != 0) {
        pause_time = pause_time - 1;
    }
    timer_set_period(Timer::TIM8, STEP_IDLE_PERIOD);
}

void Step_Dwell(uint32_t ms) {
    pause_time = ms;
    while (pause_time != 0) board_wait();
}

// ------------------------------------------------------------ step tick

// The step tick's functions are compiled for speed (the image is for size): the usual
// path straight, with no taken branch to a line the flash's prefetch has not fetched.
// Clang (the fuzz build) has no per-function optimisation attribute and builds them as
// the rest.
#if defined(__clang__)
#define STEP_TICK_FOR_SPEED
#else
#define STEP_TICK_FOR_SPEED \
    __attribute__((optimize("O2", "no-schedule-insns", "no-schedule-insns2")))
#endif

// The profile part of a block's run as its first tick finds it (before that tick's
// profile step).
static void reset_profile(step_run_t &run, const block_t &block, const block_profile_t &p) {
    run.nominal_timer = p.nominal_timer;
    // A stored period of 0 would stop the counter and the step tick with it.
    if (run.nominal_timer == 0) run.nominal_timer = 1;
    run.short_periods = run.nominal_timer < STEP_PERIOD_HW_MIN;
    run.acc_step_rate = p.initial_rate;
    run.acceleration_time = p.first_timer;
    run.deceleration_time = 0;
    // The last tick index that cruises: up to decelerate_after, and before the last
    // tick, which releases the block whatever its profile (0: none cruises).
    const uint32_t events = block.step_event_count;
    const uint32_t before_release = events > 0 ? events - 1 : 0;
    run.cruise_last = p.decelerate_after < before_release ? p.decelerate_after : before_release;
}

static block_profile_t profile_of(const block_t &b) {
    return {b.accelerate_until, b.decelerate_after, b.initial_rate,
            b.final_rate,       b.nominal_timer,    b.first_timer};
}

void Trapezoid_Generator_Reset() {
    reset_profile(Step_state.run, *Current_Block, profile_of(*Current_Block));
}

// ---- direction pins
// By the next tick's start all six pins hold the levels of the every-tick rule (the
// block's bits and Setting.motor_direction); they are written only when those may have
// changed, a block's first tick through the falls' stores. The rule and when they are
// written: docs/step_tick.md, "Direction pins".

// Pin levels. Negative = the block's direction bit is set (bits 8..11: X, Y, Z, E).
// The level table: negative and motor_direction 1 give high, and each of "positive"
// and "motor_direction not 1" inverts the level, as does the Z tower's driver, which
// is wired the other way round. So a level is the direction bit XOR a per-motor flip
// bit, kept in Step_state.direction_flip (bit m for motor m) from the
// motor_direction values it was made for.
// The six motor_direction bytes as two words (bytes 0..3 and 4..5, memory order).
__attribute__((always_inline)) static inline uint32_t motor_directions_0_3() {
    uint32_t md;
    memcpy(&md, &Setting.motor_direction[0], sizeof md);
    return md;
}
__attribute__((always_inline)) static inline uint16_t motor_directions_4_5() {
    uint16_t md;
    memcpy(&md, &Setting.motor_direction[4], sizeof md);
    return md;
}
// Whether motor_direction differs from the values direction_flip was made for: a
// two-compare test.
__attribute__((always_inline)) static inline bool motor_directions_changed() {
    return motor_directions_0_3() != Step_state.written_md_0_3 ||
           motor_directions_4_5() != Step_state.written_md_4_5;
}

// The flips for motor_direction as it is now. Nothing else writes motor_direction
// while the step tick runs, so the values are those its test before the call read.
static void set_direction_flips() {
    step_state_t &st = Step_state;
    const uint32_t md_0_3 = motor_directions_0_3();
    const uint16_t md_4_5 = motor_directions_4_5();
    // motor_direction[m] is byte m of the two words (memory order): bit m of the
    // flips is "byte m is not 1".
    static_assert(X_AXIS == 0 && Y_AXIS == 1 && Z_AXIS == 2 && E_AXIS == 3 && E1_AXIS == 4 &&
                      E2_AXIS == 5,
                  "motor m's flip is bit m");
    st.direction_flip = static_cast<uint8_t>(
        (bytes_other_than_one(md_0_3) | (bytes_other_than_one(md_4_5) & 0x3u) << 4) ^
        (1u << Z_AXIS));
    st.written_md_0_3 = md_0_3;
    st.written_md_4_5 = md_4_5;
}

// The direction pins by port, the towers' and the extruder motors': for each of the
// 8 level combinations of a group (bit i: its motor i high), one port_write word per
// port that carries a pin of the group.
constexpr unsigned GROUP_MOTORS = 3;
constexpr unsigned GROUP_LEVELS = 1u << GROUP_MOTORS;
static_assert(E_AXIS == GROUP_MOTORS && NUM_MOTORS == 2 * GROUP_MOTORS,
              "towers 0..2, extruder motors 3..5");
constexpr Pin tower_dir_pin(unsigned i) { return Motor_Pins[i].dir; }
constexpr Pin extruder_dir_pin(unsigned i) { return Motor_Pins[E_AXIS + i].dir; }
constexpr auto dir_word = [](Pin (*pin_of)(unsigned)) {
    return [pin_of](unsigned i, bool high) {
        const uint32_t bit = 1u << pin_number(pin_of(i));
        return high ? bit : bit << 16;
    };
};
constexpr port_list_t TOWER_DIR_PORTS = ports_of(GROUP_MOTORS, tower_dir_pin);
constexpr port_list_t EXTRUDER_DIR_PORTS = ports_of(GROUP_MOTORS, extruder_dir_pin);
constexpr auto TOWER_DIR_WORDS = port_words<GROUP_MOTORS, TOWER_DIR_PORTS.count, uint32_t>(
    TOWER_DIR_PORTS, tower_dir_pin, dir_word(tower_dir_pin));
constexpr auto EXTRUDER_DIR_WORDS = port_words<GROUP_MOTORS, EXTRUDER_DIR_PORTS.count, uint32_t>(
    EXTRUDER_DIR_PORTS, extruder_dir_pin, dir_word(extruder_dir_pin));

// The tables the tick reads, in RAM (initialised data; nothing writes them): a load
// from flash waits its wait states at 72 MHz.
static auto tower_dir_words = TOWER_DIR_WORDS;
// The extruder motors' words by the block's extruder bit (index bit 3) and their
// three flips (bits 0..2): the one bit stands for all three motors.
constexpr auto EXTRUDER_DIR_BY_BIT = [] {
    std::array<std::array<uint32_t, EXTRUDER_DIR_PORTS.count>, 2 * GROUP_LEVELS> table{};
    for (unsigned i = 0; i < table.size(); i++)
        table[i] = EXTRUDER_DIR_WORDS[(i & GROUP_LEVELS ? GROUP_LEVELS - 1 : 0) ^
                                      (i & (GROUP_LEVELS - 1))];
    return table;
}();
static auto extruder_dir_by_bit = EXTRUDER_DIR_BY_BIT;
static_assert(DIR_BIT_X >> 8 == 1u << X_AXIS && DIR_BIT_Y >> 8 == 1u << Y_AXIS &&
                  DIR_BIT_Z >> 8 == 1u << Z_AXIS,
              "bits 8..10 of the direction bits are the towers' levels in motor order");
// Every direction pin shares a port with step pins, so the falls' DMA store into that
// port's set/reset register can set its level as it lowers the steps; no port
// carries pins of both groups, so each fall word takes one group's word.
constexpr bool direction_ports_fit() {
    for (unsigned t = 0; t < TOWER_DIR_PORTS.count; t++) {
        if (step_fall_word(TOWER_DIR_PORTS.port[t]) == 0) return false;
        for (unsigned x = 0; x < EXTRUDER_DIR_PORTS.count; x++)
            if (TOWER_DIR_PORTS.port[t] == EXTRUDER_DIR_PORTS.port[x]) return false;
    }
    for (unsigned x = 0; x < EXTRUDER_DIR_PORTS.count; x++)
        if (step_fall_word(EXTRUDER_DIR_PORTS.port[x]) == 0) return false;
    return true;
}
static_assert(direction_ports_fit(), "each direction pin's port has a fall word of its own group");

// The direction pins for the bits `dirs`: into the fall words, which this interval's
// compare stores if `by_fall` and it is still to come; otherwise written here once the
// steps raised at the tick's start have fallen (returns true then).
template <size_t... T, size_t... X>
__attribute__((always_inline)) static inline bool write_directions(uint16_t dirs, bool by_fall,
                                                                   std::index_sequence<T...>,
                                                                   std::index_sequence<X...>) {
    static_assert(DIR_BIT_E >> 8 == GROUP_LEVELS,
                  "the extruder bit is bit 3 of the direction nibble");
    const uint32_t flip = Step_state.direction_flip;
    const auto &tower = tower_dir_words[((dirs >> 8) ^ flip) & (GROUP_LEVELS - 1)];
    const auto &extruder = extruder_dir_by_bit[(((dirs >> 8) & GROUP_LEVELS) | flip >> E_AXIS) &
                                               (2 * GROUP_LEVELS - 1)];
    const std::array<uint32_t, TOWER_DIR_PORTS.count> tw{tower[T]...};
    const std::array<uint32_t, EXTRUDER_DIR_PORTS.count> xw{extruder[X]...};
    ((Step_fall_words[TOWER_DIR_PORTS.port[T]] = step_fall_word(TOWER_DIR_PORTS.port[T]) | tw[T]),
     ...);
    ((Step_fall_words[EXTRUDER_DIR_PORTS.port[X]] =
          step_fall_word(EXTRUDER_DIR_PORTS.port[X]) | xw[X]),
     ...);
    if (by_fall && Step_state.falls_on && timer_count(Timer::TIM8) < STEP_DIRS_BY_FALL_BEFORE)
        return false;
    step_pulses_steps_low();
    (port_write(TOWER_DIR_PORTS.port[T], tw[T]), ...);
    (port_write(EXTRUDER_DIR_PORTS.port[X], xw[X]), ...);
    return true;
}

// After the caller's stores to motor_direction (the call keeps the compiler from
// moving them past these stores), one byte, and the next tick's start sent the slow
// way, which rewrites the pins of an executing block (Step_timer_slow_start). In this
// order: a tick between the two stores finds the byte, one after them both.
void Step_directions_changed() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *static_cast<volatile bool *>(&Step_state.directions_stale) = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *static_cast<volatile uint32_t *>(&Step_state.rise_limit) = 0;
}

// With the step timer stopped (the homing start): the fall words set no direction pin
// until the next block's first tick has written them.
void Step_directions_forget() {
    *static_cast<volatile uint16_t *>(&Step_state.directions_key) = 0;
    for (unsigned port = 0; port < BOARD_PORTS; port++)
        Step_fall_words[port] = step_fall_word(port);
}

// The step tick may run between the reads and the compare here and write the pins
// for the new values itself; the flips are then made once more, for the same values.
void Step_directions_poll() {
    if (motor_directions_changed()) Step_directions_changed();
}

__attribute__((always_inline)) static inline uint32_t saturating_add(uint32_t a, uint16_t b) {
    uint32_t sum = a + b;
    return sum < a ? UINT32_MAX : sum;
}

// Adds an axis's steps to its error term; true when the axis steps in this tick.
// The terms are kept one below the plain Bresenham ones (step_error_start), so the
// plain test "term > 0" is "term >= 0" here: a sign test, which the flags of the addition
// answer, where "> 0" needs a compare after it. The terms stay within
// [-event_count - 1, steps - 1]: no overflow for any block the planner queues.
__attribute__((always_inline)) static inline bool bresenham_step(int32_t &error, uint32_t steps,
                                                                 uint32_t event_count) {
    error += static_cast<int32_t>(steps);
    if (error >= 0) {
        error -= static_cast<int32_t>(event_count);
        return true;
    }
    return false;
}

// The key of a block's direction bits as written: never 0.
constexpr uint16_t DIRECTIONS_WRITTEN = 1;
static_assert(((DIR_BIT_X | DIR_BIT_Y | DIR_BIT_Z | DIR_BIT_E) & DIRECTIONS_WRITTEN) == 0,
              "the mark is no direction bit");

// The direction pins of the executing block's bits for the flips made (by the
// falls' stores when `by_fall` allows and they are still to come).
__attribute__((always_inline)) static inline void write_key_directions(bool by_fall) {
    step_state_t &st = Step_state;
    if (write_directions(st.directions_key, by_fall,
                         std::make_index_sequence<TOWER_DIR_PORTS.count>{},
                         std::make_index_sequence<EXTRUDER_DIR_PORTS.count>{}))
        step_pulses_direction_written();
    st.directions_stale = false;
}

// The direction pins of the executing block's bits for motor_direction as it is
// now, in a slow start (the pins all low; a block's first tick makes the flips at
// its set-up and writes the pins itself). Out of line: the step tick's usual path
// keeps its registers.
__attribute__((noinline)) static void write_block_directions() {
    if (motor_directions_changed()) set_direction_flips();
    write_key_directions(false);
}

static void release_block(const block_t *block) {
    Current_sd_block = block->sd_block;
    Current_sd_line_num = block->line_num;
    Current_sd_byte = block->sd_byte;
    Current_point_x = block->point_x;
    Current_point_y = block->point_y;
    Current_point_z = block->point_z;
    Current_point_e = block->point_e;
    Current_Block = nullptr;
    Discard_current_block();
}

// The ramps' periods, out of line: their arithmetic needs registers the cruise
// tick would otherwise save and restore too.
__attribute__((noinline)) static void accelerate(const block_t *block) {
    step_run_t &run = Step_state.run;
    run.acc_step_rate = step_accel_rate(run.acceleration_time, block->acceleration_rate,
                                        block->initial_rate, block->nominal_rate);
    const uint16_t period = step_period(run.acc_step_rate);
    step_pulses_period(period);
    run.acceleration_time = saturating_add(run.acceleration_time, period);
}

__attribute__((noinline)) static void decelerate(const block_t *block) {
    step_run_t &run = Step_state.run;
    const uint32_t rate = step_decel_rate(run.deceleration_time, block->acceleration_rate,
                                          run.acc_step_rate, block->final_rate);
    const uint16_t period = step_period(rate);
    step_pulses_period(period);
    run.deceleration_time = saturating_add(run.deceleration_time, period);
}

// The start record's bit for an extruder step in the first tick (the mixer picks the
// motor then); the towers' bits are their motor bits.
constexpr uint8_t START_E_STEP = 1u << E_AXIS;
constexpr motor_set_t TOWER_MOTORS = (1u << X_AXIS) | (1u << Y_AXIS) | (1u << Z_AXIS);

block_start_t Step_block_start(const block_t &b, const block_profile_t &p) {
    block_start_t start{};
    step_run_t &run = start.run;
    reset_profile(run, b, p);
    // The first tick's steps, from the error terms' start.
    const uint32_t events = b.step_event_count;
    int32_t *const errors[] = {&run.x_error, &run.y_error, &run.z_error, &run.e_error};
    const uint32_t steps[] = {b.steps_x, b.steps_y, b.steps_z, b.steps_e};
    static_assert(X_AXIS == 0 && Y_AXIS == 1 && Z_AXIS == 2 && E_AXIS == 3, "axis a is bit a");
    for (unsigned axis = 0; axis < std::size(errors); axis++) {
        int32_t error = step_error_start(events);
        if (bresenham_step(error, steps[axis], events)) start.steps |= 1u << axis;
        *errors[axis] = error;
    }
    run.completed = 1;
    // The profile's step for the next tick, in generator_tick's order: cruise,
    // release, ramp up, ramp down.
    constexpr uint32_t FIRST = 1;
    if (FIRST > p.accelerate_until && FIRST <= run.cruise_last) {
        start.period = run.nominal_timer;
        run.acc_step_rate = b.nominal_rate;
    } else if (FIRST >= events) {
        start.period = 0;  // released; the period stays
    } else if (FIRST <= p.accelerate_until) {
        run.acc_step_rate = step_accel_rate(run.acceleration_time, b.acceleration_rate,
                                            p.initial_rate, b.nominal_rate);
        start.period = step_period(run.acc_step_rate);
        run.acceleration_time = saturating_add(run.acceleration_time, start.period);
    } else {
        const uint32_t rate =
            step_decel_rate(0, b.acceleration_rate, run.acc_step_rate, p.final_rate);
        start.period = step_period(rate);
        run.deceleration_time = start.period;
    }
    return start;
}

// A block's first tick, from the start record the planner made for it; new direction
// levels go to this interval's falls (or to the pins here when those have passed).
// Out of line: the step tick's usual path keeps its registers.
STEP_TICK_FOR_SPEED __attribute__((noinline)) static motor_set_t first_tick() {
    // Get_current_block, inline.
    const uint8_t tail = block_buffer_tail;
    if (block_buffer_head == tail) {
        Step_Tick_Idle_Clock();
        return 0;
    }
    std::atomic_signal_fence(
        std::memory_order_acquire);  // the block was filled before the head moved
    block_t *block = &block_buffer[tail];
    if (block->tools_chang_flag) {
        // A mixing-change block takes effect here, in order with the moves, and
        // uses up this tick without a step; the period is left as it was.
        Apply_mix_rate(block->mix_rate);
        block->tools_chang_flag = 0;
        Current_Block = nullptr;
        Discard_current_block();
        return 0;
    }
    Current_Block = block;
    block->busy = true;  // the planner no longer writes the profile or the record
    step_state_t &st = Step_state;
    const block_start_t &start = block_start[tail];
    // A period the compare cannot keep, the cruise one or this tick's: the pulses in
    // software (a period of 0, for a released block, wraps past the test).
    const uint16_t period = start.period;
    if (start.run.short_periods || static_cast<uint16_t>(period - 1) < STEP_PERIOD_HW_MIN - 1)
        step_pulses_short_period();
    // The direction levels early, so that this interval's falls still set them.
    const uint16_t key = block->direction_bits | DIRECTIONS_WRITTEN;
    const bool md_changed = motor_directions_changed();
    if (key != st.directions_key || md_changed) {
        if (md_changed) set_direction_flips();
        st.directions_key = key;
        st.directions_stale = true;
    }
    if (st.directions_stale) write_key_directions(true);
    st.run = start.run;
    motor_set_t steps = start.steps & TOWER_MOTORS;
    if (start.steps & START_E_STEP) {
        if (flag_and_rates() != Mix_choice.key) Extruder_step_inputs();
        add_motor_of_kept_choice(steps);
    }
    if (period != 0) {
        timer_set_period(Timer::TIM8, period);
    } else {
        release_block(block);
    }
    return steps;
}

// The work of a step tick (Step_generator_tick); inline in the step-timer
// handler's tick, so that both keep one set of saved registers.
__attribute__((always_inline)) static inline motor_set_t generator_tick() {
    step_run_t &run = Step_state.run;
    block_t *block = Current_Block;
    if (__builtin_expect(block == nullptr, 0)) return first_tick();
    if (__builtin_expect(!block->busy, 0)) return 0;  // abandoned by Block_clean

    // Which motors step. The dominant axis steps in every tick of a block.
    // Two axes at a time, their counts read before their error terms are written: as
    // far as the compiler knows, a store to an error term could change a step count
    // (both are 32-bit integers), and it would read every count again after it.
    const uint32_t events = block->step_event_count;
    motor_set_t steps = 0;
    {
        int32_t ex = run.x_error, ey = run.y_error;
        const uint32_t sx = block->steps_x, sy = block->steps_y;
        if (bresenham_step(ex, sx, events)) steps |= 1u << X_AXIS;
        if (bresenham_step(ey, sy, events)) steps |= 1u << Y_AXIS;
        run.x_error = ex;
        run.y_error = ey;
    }
    int32_t ez = run.z_error, ee = run.e_error;
    const uint32_t sz = block->steps_z, se = block->steps_e;
    if (bresenham_step(ez, sz, events)) steps |= 1u << Z_AXIS;
    const bool e_steps = bresenham_step(ee, se, events);
    run.z_error = ez;
    run.e_error = ee;
    if (e_steps) {
        // color_control() and Nozzle_Select(): with no gradient and the mix unchanged,
        // one compare and the kept choice.
        if (flag_and_rates() != Mix_choice.key) Extruder_step_inputs();
        add_motor_of_kept_choice(steps);
    }
    run.completed += 1;

    // Profile for the next tick. A period written now sets when the next tick comes,
    // counted from this tick's timer update, as it would at the end of the tick. The
    // cruise period was checked against STEP_PERIOD_HW_MIN at the block's start
    // (first_tick), the others are as they are written (step_pulses_period).
    // Cruise, the most frequent, is tested first (two compares, cruise_last); the
    // others in the reference tick's order: release, ramp up, ramp down.
    const uint32_t n = run.completed;
    if (__builtin_expect(n > block->accelerate_until && n <= run.cruise_last, 1)) {
        const uint32_t nominal_rate = block->nominal_rate;  // loaded before the store to the timer
        timer_set_period(Timer::TIM8, run.nominal_timer);
        run.acc_step_rate = nominal_rate;
    } else if (n >= events) {
        release_block(block);  // period left as it was; the next block starts next tick
    } else if (n <= block->accelerate_until) {
        accelerate(block);
    } else {
        decelerate(block);
    }
    return steps;
}

motor_set_t Step_generator_tick() { return generator_tick(); }

void Step_Motor_Control() {
    step_pulses_start();
    step_pulses_end(generator_tick());
}

// ------------------------------------------------------------ step-timer interrupt
// The interrupt's modes: the homing engine while any tower homes, no stepping while
// paused (the dwell clock runs on), otherwise step generation.
__attribute__((noinline)) static motor_set_t step_tick_other_mode() {
    if (Autohome_busy()) {
        Autohome.count = Autohome.count + 1;
        return Homing_tick_steps();
    }
    if (pause_flag != 1) return generator_tick();
    Step_Tick_Idle_Clock();
    return 0;
}

// A tick that cannot make its steps at the fast start: the slow start, and the
// direction pins of an executing block rewritten if a writer announced new values.
__attribute__((noinline)) static void slow_start(uint32_t count) {
    step_pulses_slow_start(count);
    // An abandoned block (busy cleared by Block_clean) steps no more: the next
    // block's first tick writes the pins.
    const block_t *block = Current_Block;
    if (Step_state.directions_stale && block != nullptr && block->busy && Step_timer_modes() == 0)
        write_block_directions();
}

// Starts on a flash line (64 bits): where its lines fall, and with them the prefetch's
// stalls, does not move with the size of the code linked before it.
STEP_TICK_FOR_SPEED __attribute__((aligned(8))) void Step_timer_interrupt() {
    uint32_t count;
    if (!step_pulses_fast_start(count)) slow_start(count);
    step_pulses_end(__builtin_expect(Step_timer_modes() == 0, 1) ? generator_tick()
                                                                 : step_tick_other_mode());
}
