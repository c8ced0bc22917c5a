// Temperature measurement, heater regulation, fans, beeper and thermal runaway
// protection.
//
// The converter scans the four thermistors and the supply divider for ever; DMA
// keeps the latest results in Current_ADC_Raw. The temperature tick (TIM6,
// 986.3 Hz) copies 32 samples per heater after each control pass and, every
// temperature_sampling_period * 1000 + 1 ticks, runs the control pass: each
// enabled heater's samples become a reading (Get_Temperature), the reading a power
// (limits, then full/off outside the band around the target, PID inside it), and
// the power goes to the heater's PWM compare (0..4095, 4095 = full).
//
// The runaway watch (adc_runaway.cpp) checks every decision of the pass: a heater
// at full power must warm up, and a heater that has reached its target must not
// stay far below it. A heater with a target whose sensor reads below
// SENSOR_FAILED_BELOW_C, or above its maximum for ABOVE_MAXIMUM_PASSES passes in a
// row, trips as well. On a trip every heater is switched off for good (until the
// next reset) and the printer halts (halt.h).
//
// Contexts: Temperature_Handler and everything it calls run in the TIM6
// interrupt (IRQ_TEMPERATURE_TICK, the lowest); the commands and the menu write targets,
// enables and gains, and the fan compares, from the main loop or the system tick.
#pragma once

#include <stdint.h>

#include "board.h"
#include "halt.h"
#include "types.h"

// ------------------------------------------------------------ measurement
constexpr uint8_t ADC_INPUTS = 5;        // four thermistors, then the supply divider
constexpr uint8_t ADC_SUPPLY_INPUT = 4;  // index of the supply voltage in Current_ADC_Raw
constexpr uint8_t ADC_THERMISTORS = 4;   // rows of temperature_buffer that are filled
constexpr uint8_t TEMPERATURE_ROWS = 8;
constexpr uint16_t TEMPERATURE_SAMPLES = 32;             // samples per row and control pass
constexpr uint16_t TEMPERATURE_TICKS_PER_PERIOD = 1000;  // per second of sampling period
constexpr uint16_t TEMPERATURE_TABLE_SIZE = 301;         // 0..300 degrees C
constexpr uint16_t TEMPERATURE_TABLE_MAX_C = TEMPERATURE_TABLE_SIZE - 1;
constexpr float SENSOR_FAILED_BELOW_C = -15.0f;  // an open thermistor reads about -19
// Passes in a row above max_temperature, with a target, that trip the protection: a
// shorted sensor or a heater stuck on. One noisy pass alone does not.
constexpr uint8_t ABOVE_MAXIMUM_PASSES = 3;

// Converter channel of each input, in scan order (result index = position).
inline constexpr uint8_t ADC_CHANNELS[ADC_INPUTS] = {12, 11, 10, 13, 15};

// Averaged converter reading at 0, 1, ... 300 degrees C; strictly decreasing.
extern const uint16_t Temperature_Table_B3950[TEMPERATURE_TABLE_SIZE];

extern volatile uint16_t Current_ADC_Raw[ADC_INPUTS];
extern float temperature_buffer[TEMPERATURE_ROWS][TEMPERATURE_SAMPLES];
extern uint16_t temperature_count;
extern uint16_t time_count;
extern uint8_t power_supply;  // 12 or 24 after Voltage_detect; 1 before

void Temperature_Measure_Init();    // pins, converter and DMA; calibrates and starts the scan
void Temperature_Measure_Enable();  // results to 0, conversion (re)started
void Temperature_Sampling_Timer_Config();        // TIM6 every 73000/72 us, counter restarted
void Temperature_Sampling_NVIC_Configuration();  // TIM6 interrupt at IRQ_TEMPERATURE_TICK
void Temperature_Handler();                      // one temperature tick

// Reading of heater row h in degrees C; sorts the row in place. Readings hotter
// than the table continue its last step, so they come out above 300.
float Get_Temperature(uint8_t hot_heat_num);
// Converter reading (the mean of the 11th to 14th smallest samples) to degrees C.
float Temperature_from_reading(int32_t a);

int32_t Voltage_get();  // supply in mV
void Voltage_detect();  // power_supply := 24 from 20000 mV up, else 12

// ------------------------------------------------------------ regulation and outputs
constexpr uint16_t PWM_FULL = 4095;
constexpr uint8_t FAN_COUNT = 3;
constexpr Pin BEEPER_PIN = PB10;

// Heater h on TIM3 channel HEATER_PWM_CHANNEL[h]; fan n on TIM4 channel FAN_PWM_CHANNEL[n].
inline constexpr uint8_t HEATER_PWM_CHANNEL[ADC_THERMISTORS] = {3, 2, 1, 4};
inline constexpr uint8_t FAN_PWM_CHANNEL[FAN_COUNT] = {2, 3, 4};

extern uint16_t Temperature_Control_PWM[HEATER_SLOTS];
extern float Sum_Error[HEATER_SLOTS];
extern float PID_P[HEATER_SLOTS];
extern float PID_I[HEATER_SLOTS];
extern float PID_D[HEATER_SLOTS];
extern float Previous_PID_temperature[HEATER_SLOTS];
extern FlagStatus Pid_Reset[HEATER_SLOTS];

void Temperature_Control_Init();    // heater, fan and beeper pins; TIM3 and TIM4 set up
void Temperature_Control_Enable();  // heater compares 0, TIM3 on
void Fan_Control_Enable();          // fan compares full, TIM4 on
// The four calls the temperature commands make after a new target (heaters off
// until the next control pass).
void Temperature_Restart();

void Set_Hotend_Power(uint8_t e, uint16_t power);  // e > 3 ignored; 0 only after a runaway
void Set_Fan_Power(uint8_t num, uint16_t power);   // num > 2 ignored
void Set_All_Fan_Power(uint16_t power);
// Fan speeds 0..255 as M106's S gives them: below 1 off, 1..49 a fixed minimum at
// which a fan still starts, 50..254 proportional, from 255 full. Set_Fan_Speed also
// keeps Setting.fanspeed, the part fan's speed the menu shows and edits, as the
// speed the part fan runs at (so do the calls that set all fans to full or off).
constexpr uint8_t PART_FAN = 0;
constexpr uint8_t FAN_SPEED_FULL = 255;
uint16_t Fan_power_of_speed(int32_t speed);
void Set_Fan_Speed(uint8_t num, int32_t speed);  // num > 2 ignored
uint16_t PID_adjust(uint8_t e);
void Gloabl_temperature_control();  // the control pass (temperature tick only)

void Set_Beep(uint16_t period, uint8_t duty);  // one 100 ms beep (blocks)
// A beep that does not wait: the beeper on now, off after `ms`, counted by
// Beep_control in the system tick. Both from the system tick only.
extern uint16_t beep_ticks;  // system ticks the beep has left
void Beep_start(uint16_t ms);
void Beep_end();
inline void Beep_control() {
    if (beep_ticks != 0 && --beep_ticks == 0) Beep_end();
}

// ------------------------------------------------------------ thermal runaway protection
constexpr uint8_t NO_RUNAWAY = 0xFF;
// Heater whose runaway stopped all heating, or NO_RUNAWAY. Cleared only by a reset.
extern volatile uint8_t Thermal_runaway_heater;

// Called by the control pass for every heater slot with the reading it regulated
// on and the power it decided (regulated = false for a disabled heater or a failed
// sensor, which get no power). Trips the protection when the heater misbehaves.
void Thermal_runaway_watch(uint8_t h, bool regulated, float reading, uint16_t power);
// Called by the temperature tick once per tick: the watch's clock.
void Thermal_runaway_tick();
// Stops all heating for good (heaters off, targets 0) and halts the printer for
// `cause` (halt.h); only the first trip counts.
void Thermal_trip(uint8_t h, HaltCause cause);
void Thermal_runaway_trip(uint8_t h);  // Thermal_trip(h, HaltCause::THERMAL_RUNAWAY)
// True (after telling the host) when heating is refused because of a runaway.
bool Thermal_runaway_refuses_heating();
