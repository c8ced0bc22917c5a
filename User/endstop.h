// Endstop inputs: pin set-up, the debounced sampling of the system tick, raw reads.
//
// Each tower homes towards one switch (MIN or MAX, Setting.home_position). The
// system tick calls Read_endstop about every 100 us; a change of a tower's
// home-side switch is accepted on the 11th consecutive sample that disagrees with
// the debounced level in endstop_status, so bounces shorter than that are ignored.
// The homing engine of the step tick reads endstop_status (single bytes, no lock).
#pragma once

#include <stdint.h>

#include "board.h"
#include "types.h"

// Input pin of each endstop, indexed by Endstop_Enum (a tower's MIN at 2 * tower,
// its MAX at 2 * tower + 1).
inline constexpr Pin Endstop_Pins[6] = {PE5, PE4, PE3, PE2, PE1, PE0};

// A sample must disagree this many times in a row before the next disagreeing one
// is accepted (the 11th).
constexpr uint8_t ENDSTOP_JITTER_SAMPLES = 10;

extern uint8_t normal_end_signal[3];        // pin level of the untriggered home-side switch
extern uint8_t touch_end_signal[3];         // pin level of the triggered switch
extern volatile uint8_t endstop_status[3];  // debounced level of the home-side switch
extern uint8_t jitter_time[3];              // consecutive disagreeing samples

void Endstop_Init();           // pins, then 100 samples so endstop_status holds settled levels
void __Endstop_GPIO_config();  // all six pins; each tower's levels from its MAX switch
void Endstop_GPIO_config();    // home-side pins and levels only (after a settings toggle)
void Endstop_config_for_single_axis(uint8_t endstop);
void Endstop_Level_Init(uint8_t axis, uint8_t endstop);
void Read_endstop();  // system tick
// Raw pin level of tower `axis` (0..2) at end `end_position` (0 MIN, 1 MAX); for
// other arguments returns `axis`.
uint8_t get_endstop_state(uint8_t axis, uint8_t end_position);
// True when the debounced home-side switch of the tower reads triggered.
inline bool endstop_triggered(uint8_t axis) {
    return endstop_status[axis] != normal_end_signal[axis];
}
