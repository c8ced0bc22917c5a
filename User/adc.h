// Temperature measurement, heater regulation, fans and beeper.
#pragma once

#include <stdint.h>

void Temperature_Measure_Init();
void Temperature_Control_Init();
void Temperature_Sampling_Timer_Config();
void Temperature_Sampling_NVIC_Configuration();
void Temperature_Measure_Enable();
void Temperature_Control_Enable();
void Fan_Control_Enable();
void Voltage_detect();
void Temperature_Handler();  // temperature tick
