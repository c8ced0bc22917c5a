// Step generation: the TIM8 step tick, the motor driver pins and the dwell clock.
#include "step_motor.h"

#include "board.h"
#include "main.h"
#include "planner.h"
#include "setting.h"

int32_t X_Error_Coefficient, Y_Error_Coefficient, Z_Error_Coefficient, E_Error_Coefficient;
uint32_t Step_Event_Count_Completed;
uint32_t Acc_step_rate;
uint32_t Acceleration_time;
uint32_t Deceleration_time;
uint16_t Nominal_Timer;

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
}

void Step_Motor_NVIC_Config() {
    nvic_set_priority(Irq::TIM8_UP, 0, 0);
    nvic_enable(Irq::TIM8_UP);
}

void Step_Motor_Init() {
    Step_Motor_GPIO_Config();
    Step_Motor_Timer_Config();
    Step_Motor_NVIC_Config();
    Set_Micro_step(7);
    Disable_all_Axis();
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

void Trapezoid_Generator_Reset() {
    Nominal_Timer = Current_Block->nominal_timer;
    // A stored period of 0 would stop the counter and the step tick with it.
    if (Nominal_Timer == 0) Nominal_Timer = 1;
    Acc_step_rate = Current_Block->initial_rate;
    Acceleration_time = Current_Block->first_timer;
    Deceleration_time = 0;
}

// Pin level of a direction line. Negative = the block's direction bit is set; the
// Z tower's driver is wired the other way round.
static inline bool direction_level(bool negative, uint8_t motor_direction, bool inverted) {
    return (negative == (motor_direction == 1)) != inverted;
}

static inline uint32_t saturating_add(uint32_t a, uint16_t b) {
    uint32_t sum = a + b;
    return sum < a ? UINT32_MAX : sum;
}

// Adds an axis's steps to its error term; true when the axis steps in this tick.
static inline bool bresenham_step(int32_t &error, uint32_t steps, uint32_t event_count) {
    error += static_cast<int32_t>(steps);
    if (error > 0) {
        error -= static_cast<int32_t>(event_count);
        return true;
    }
    return false;
}

// Fetches the tail block. Returns false when this tick has nothing to step.
static bool fetch_block() {
    block_t *block = Get_current_block();
    if (block == nullptr) {
        Step_Tick_Idle_Clock();
        return false;
    }
    if (block->tools_chang_flag) {
        // A mixing-change block takes effect here, in order with the moves, and
        // uses up this tick without a step; the period is left as it was.
        Apply_mix_rate(block->mix_rate);
        block->tools_chang_flag = 0;
        Current_Block = nullptr;
        Discard_current_block();
        return false;
    }
    Current_Block = block;
    block->busy = true;
    Trapezoid_Generator_Reset();
    const int32_t start = -static_cast<int32_t>(block->step_event_count >> 1);
    X_Error_Coefficient = start;
    Y_Error_Coefficient = start;
    Z_Error_Coefficient = start;
    E_Error_Coefficient = start;
    Step_Event_Count_Completed = 0;
    return true;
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

void Step_Motor_Control() {
    if (Current_Block == nullptr && !fetch_block()) return;
    block_t *const block = Current_Block;
    if (block == nullptr || !block->busy) return;  // abandoned by Block_clean

    // Directions, on every tick of the block.
    const uint16_t dirs = block->direction_bits;
    const uint8_t *const md = Setting.motor_direction;
    const uint8_t extruder = E_AXIS + nozzle_select;
    pin_write(Motor_Pins[X_AXIS].dir, direction_level(dirs & DIR_BIT_X, md[X_AXIS], false));
    pin_write(Motor_Pins[Y_AXIS].dir, direction_level(dirs & DIR_BIT_Y, md[Y_AXIS], false));
    pin_write(Motor_Pins[Z_AXIS].dir, direction_level(dirs & DIR_BIT_Z, md[Z_AXIS], true));
    pin_write(Motor_Pins[extruder].dir, direction_level(dirs & DIR_BIT_E, md[extruder], false));

    // Steps.
    const uint32_t events = block->step_event_count;
    const Pin x_step = Motor_Pins[X_AXIS].step, y_step = Motor_Pins[Y_AXIS].step,
              z_step = Motor_Pins[Z_AXIS].step;
    if (bresenham_step(X_Error_Coefficient, block->steps_x, events)) pin_set(x_step);
    if (bresenham_step(Y_Error_Coefficient, block->steps_y, events)) pin_set(y_step);
    if (bresenham_step(Z_Error_Coefficient, block->steps_z, events)) pin_set(z_step);
    if (bresenham_step(E_Error_Coefficient, block->steps_e, events)) {
        color_control();
        Nozzle_Select();
        pin_set(Motor_Pins[E_AXIS + nozzle_select].step);
    }
    Step_Event_Count_Completed += 1;

    // No pulse-width delay: each pulse lasts from its rise above to here, which on
    // the chip is well under a microsecond (the extruder's only a few instructions).
    // Drivers that need a longer minimum width need the lowering moved to the start
    // of the next tick, with a short timed gap before the next rise.
    pin_reset(x_step);
    pin_reset(y_step);
    pin_reset(z_step);
    pin_reset(Motor_Pins[E_AXIS + nozzle_select].step);

    // Profile for the next tick.
    const uint32_t n = Step_Event_Count_Completed;
    if (n >= events) {
        release_block(block);  // period left as it was; the next block starts next tick
    } else if (n <= block->accelerate_until) {
        Acc_step_rate = step_accel_rate(Acceleration_time, block->acceleration_rate,
                                        block->initial_rate, block->nominal_rate);
        const uint16_t period = step_period(Acc_step_rate);
        timer_set_period(Timer::TIM8, period);
        Acceleration_time = saturating_add(Acceleration_time, period);
    } else if (n <= block->decelerate_after) {
        timer_set_period(Timer::TIM8, Nominal_Timer);
        Acc_step_rate = block->nominal_rate;
    } else {
        const uint32_t rate = step_decel_rate(Deceleration_time, block->acceleration_rate,
                                              Acc_step_rate, block->final_rate);
        const uint16_t period = step_period(rate);
        timer_set_period(Timer::TIM8, period);
        Deceleration_time = saturating_add(Deceleration_time, period);
    }
}
