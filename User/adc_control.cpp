// Heater regulation (the control pass and its PID), the heater and fan PWM outputs,
// the thermal restart sequence and the beeper.
#include "adc.h"
#include "board.h"
#include "delay.h"
#include "main.h"
#include "setting.h"

uint16_t Temperature_Control_PWM[HEATER_SLOTS];
float Sum_Error[HEATER_SLOTS];
float PID_P[HEATER_SLOTS];
float PID_I[HEATER_SLOTS];
float PID_D[HEATER_SLOTS];
float Previous_PID_temperature[HEATER_SLOTS];
FlagStatus Pid_Reset[HEATER_SLOTS];

// Both PWM timers count at 2 MHz (72 MHz / 36) through 4096 counts: 488.3 Hz.
constexpr uint16_t PWM_PRESCALER = 35;
constexpr uint16_t PWM_RELOAD = 4095;
constexpr Pin HEATER_PINS[ADC_THERMISTORS] = {PB0, PB5, PB4, PB1};
constexpr Pin FAN_PINS[FAN_COUNT] = {PB7, PB8, PB9};
constexpr Pin UNUSED_OUTPUT_PIN = PD12;  // driven high, then low, at set-up; nothing else

// ------------------------------------------------------------ set-up

static void Temperature_PWM_GPIO_Config() {
    afio_jtag_off_swd_on();  // PB4 (heater NOZZLE2) is a JTAG pin after reset
    for (Pin p : HEATER_PINS) pin_mode(p, PinMode::AF_PP_50MHZ);
    for (Pin p : FAN_PINS) pin_mode(p, PinMode::AF_PP_50MHZ);
    afio_remap_tim3_partial();
    pin_reset(BEEPER_PIN);
    pin_mode(BEEPER_PIN, PinMode::OUT_PP_50MHZ);
    pin_mode(UNUSED_OUTPUT_PIN, PinMode::OUT_PP_50MHZ);
    pin_set(UNUSED_OUTPUT_PIN);
    pin_reset(UNUSED_OUTPUT_PIN);
}

static void Temperature_PWM_Mode_Config() {
    timer_time_base(Timer::TIM3, PWM_PRESCALER, PWM_RELOAD);
    timer_time_base(Timer::TIM4, PWM_PRESCALER, PWM_RELOAD);
    for (uint8_t ch : HEATER_PWM_CHANNEL) {
        timer_pwm_channel(Timer::TIM3, ch);
        timer_set_compare(Timer::TIM3, ch, 0);
    }
    for (uint8_t ch : FAN_PWM_CHANNEL) {
        timer_pwm_channel(Timer::TIM4, ch);
        timer_set_compare(Timer::TIM4, ch, PWM_FULL);
    }
    timer_start(Timer::TIM3);
}

void Temperature_Control_Init() {
    Temperature_PWM_GPIO_Config();
    Temperature_PWM_Mode_Config();
}

void Temperature_Control_Enable() {
    for (uint8_t ch : HEATER_PWM_CHANNEL) timer_set_compare(Timer::TIM3, ch, 0);
    timer_start(Timer::TIM3);
}

void Fan_Control_Enable() {
    for (uint8_t ch : FAN_PWM_CHANNEL) timer_set_compare(Timer::TIM4, ch, PWM_FULL);
    Setting.fanspeed = FAN_SPEED_FULL;
    timer_start(Timer::TIM4);
}

void Temperature_Restart() {
    Temperature_Sampling_Timer_Config();
    Temperature_Sampling_NVIC_Configuration();
    Temperature_Measure_Enable();
    Temperature_Control_Enable();
}

// ------------------------------------------------------------ outputs

void Set_Hotend_Power(uint8_t e, uint16_t power) {
    if (e >= ADC_THERMISTORS) return;
    if (Thermal_runaway_heater != NO_RUNAWAY) power = 0;  // no heating until reset
    timer_set_compare(Timer::TIM3, HEATER_PWM_CHANNEL[e], power);
}

void Set_Fan_Power(uint8_t num, uint16_t power) {
    if (num >= FAN_COUNT) return;
    timer_set_compare(Timer::TIM4, FAN_PWM_CHANNEL[num], power);
}

void Set_All_Fan_Power(uint16_t power) {
    for (uint8_t num = 0; num < FAN_COUNT; num++) Set_Fan_Power(num, power);
    if (power >= PWM_FULL || power == 0) Setting.fanspeed = power ? FAN_SPEED_FULL : 0;
}

uint16_t Fan_power_of_speed(int32_t speed) {
    constexpr int32_t PROPORTIONAL_FROM = 50;
    constexpr uint16_t START_POWER = 800;
    constexpr int32_t SPEED_TO_POWER = 16;
    if (speed >= FAN_SPEED_FULL) return PWM_FULL;
    if (speed < 1) return 0;
    if (speed < PROPORTIONAL_FROM) return START_POWER;
    return (uint16_t)(speed * SPEED_TO_POWER);
}

void Set_Fan_Speed(uint8_t num, int32_t speed) {
    Set_Fan_Power(num, Fan_power_of_speed(speed));
    if (num != PART_FAN) return;
    Setting.fanspeed = uint8_t(speed < 0 ? 0 : speed > FAN_SPEED_FULL ? FAN_SPEED_FULL : speed);
}

// ------------------------------------------------------------ regulation

uint16_t PID_adjust(uint8_t e) {
    constexpr double D_SMOOTHING = 0.95;  // weight of the newest derivative
    const float r = (float)Setting.pid_adjust_range;
    const float error = Setting.targe_temperature[e] - Current_Temperature[e];
    if (error > r) {
        Pid_Reset[e] = SET;
        return PWM_FULL;
    }
    if (error < -r) {
        Pid_Reset[e] = SET;
        return 0;
    }
    if (Pid_Reset[e] == SET) {
        PID_D[e] = 0;
        Sum_Error[e] = 0;
    }
    Pid_Reset[e] = RESET;
    PID_P[e] = Setting.Kp[e] * error;
    Sum_Error[e] = Sum_Error[e] + error;
    PID_I[e] = Setting.Ki[e] * Sum_Error[e];
    const float d = Setting.Kd[e] * (Current_Temperature[e] - Previous_PID_temperature[e]);
    PID_D[e] = (float)(D_SMOOTHING * (double)d + (1 - D_SMOOTHING) * (double)PID_D[e]);
    const float out = (PID_P[e] + PID_I[e]) - PID_D[e];
    Previous_PID_temperature[e] = Current_Temperature[e];
    // Written so that a NaN (a target of "nan" parses) gives 0, not an undefined
    // conversion.
    if (!(out >= 0)) return 0;
    if (out > PWM_FULL) return PWM_FULL;
    return (uint16_t)out;
}

// Passes in a row that heater h read above its maximum while it had a target.
static uint8_t above_maximum_passes[HEATER_SLOTS];

// Heater h read above its maximum (its power is off for the pass): with a target,
// ABOVE_MAXIMUM_PASSES such passes in a row (a shorted sensor, a heater stuck on)
// trip the protection; without one nothing is asked of the heater.
static void watch_above_maximum(uint8_t h) {
    if (!(Setting.targe_temperature[h] > 0)) {
        above_maximum_passes[h] = 0;
        return;
    }
    if (above_maximum_passes[h] < ABOVE_MAXIMUM_PASSES) above_maximum_passes[h]++;
    if (above_maximum_passes[h] >= ABOVE_MAXIMUM_PASSES) Thermal_trip(h, HaltCause::ABOVE_MAXIMUM);
}

// One control pass over the heaters. NOZZLE1 and NOZZLE2 are regulated on the
// NOZZLE0 sensor, whose reading is converted once per pass (this interrupt is the
// only writer of its row) and given to both slots in every enabled heater's turn.
void Gloabl_temperature_control() {
    bool nozzle0_converted = false;
    float nozzle0 = 0;
    for (uint8_t h = 0; h < HEATER_SLOTS; h++) {
        if (Setting.hotend_enable[h] != ENABLE) {
            above_maximum_passes[h] = 0;
            Set_Hotend_Power(h, 0);
            Thermal_runaway_watch(h, false, Current_Temperature[h], 0);
            continue;
        }
        const bool mirrored = h == NOZZLE1 || h == NOZZLE2;
        if (!mirrored) Current_Temperature[h] = Get_Temperature(h);
        if (!nozzle0_converted) {
            nozzle0 = h == NOZZLE0 ? Current_Temperature[NOZZLE0] : Get_Temperature(NOZZLE0);
            nozzle0_converted = true;
        }
        Current_Temperature[NOZZLE1] = nozzle0;
        Current_Temperature[NOZZLE2] = nozzle0;

        const float t = Current_Temperature[h];
        if (t < SENSOR_FAILED_BELOW_C) {
            Current_Temperature[h] = 0;
            Set_Hotend_Power(h, 0);
            Thermal_runaway_watch(h, false, 0, 0);
            // A heater asked to heat has lost its sensor (an open thermistor or
            // its wiring): switching it off alone would let a print go on cold
            // without a word, so this stops the machine like a runaway. With no
            // target (every slot is enabled from power-up) a missing sensor is
            // not a fault: a machine may have no bed sensor at all.
            if (Setting.targe_temperature[h] > 0) Thermal_trip(h, HaltCause::SENSOR_FAILED);
            above_maximum_passes[h] = 0;
            continue;
        }
        uint16_t power;
        if (t > Setting.max_temperature[h]) {
            power = 0;
            watch_above_maximum(h);
        } else if (t < Setting.min_temperature[h]) {
            power = PWM_FULL;
        } else {
            power = PID_adjust(h);
        }
        if (!(t > Setting.max_temperature[h])) above_maximum_passes[h] = 0;
        Temperature_Control_PWM[h] = power;
        Set_Hotend_Power(h, power);
        Thermal_runaway_watch(h, true, t, power);
    }
}

// ------------------------------------------------------------ beeper

// The beeper is a plain on/off output: the arguments do not change the sound.
void Set_Beep(uint16_t, uint8_t) {
    constexpr uint16_t BEEP_MS = 100;
    pin_set(BEEPER_PIN);
    delay_ms(BEEP_MS);
    pin_reset(BEEPER_PIN);
}

uint16_t beep_ticks;
constexpr uint16_t SYSTEM_TICKS_PER_MS = 10;  // 9.986

void Beep_start(uint16_t ms) {
    pin_set(BEEPER_PIN);
    beep_ticks =
        ms < UINT16_MAX / SYSTEM_TICKS_PER_MS ? uint16_t(ms * SYSTEM_TICKS_PER_MS) : UINT16_MAX;
}

void Beep_end() { pin_reset(BEEPER_PIN); }
