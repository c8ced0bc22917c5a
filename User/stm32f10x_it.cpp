// Interrupt and fault handlers.
#include "stm32f10x_it.h"

#include "LCD2004.h"
#include "MMC_SD.h"
#include "adc.h"
#include "board.h"
#include "display.h"
#include "endstop.h"
#include "main.h"
#include "menu.h"
#include "menu_action.h"
#include "menu_sd.h"
#include "planner_home.h"
#include "rotary_encoder.h"
#include "serial_print.h"
#include "step_motor.h"
#include "step_motor_pulse.h"
#include "usart1.h"

constexpr uint32_t MENU_REDRAW_TICKS = 1000;     // 0.1 s
constexpr uint32_t MENU_TIMEOUT_TICKS = 100000;  // 10.01 s without encoder activity
constexpr int32_t STATUS_REDRAW_TICKS = 5000;    // 0.5 s

extern "C" {

void NMI_Handler() {}
void SVC_Handler() {}
void DebugMon_Handler() {}
void PendSV_Handler() {}
void SysTick_Handler() {}

// A fault stops the firmware for good. Before halting, the heaters are switched
// off and the fans on, so a dead firmware cannot leave a heater at full power;
// the watchdog, no longer fed, then restarts the chip with everything off.
static void fault_halt() {
    board_fault_outputs_safe();
    for (;;) {
    }
}
void HardFault_Handler() { fault_halt(); }
void MemManage_Handler() { fault_halt(); }
void BusFault_Handler() { fault_halt(); }
void UsageFault_Handler() { fault_halt(); }

// Step tick: the homing engine while any tower homes, no stepping while paused,
// otherwise step generation. The menu's pause freezes motion but not the dwell
// clock, which runs whenever no block is under way. Every mode's tick begins with
// the steps the last tick decided and leaves its own for the next one
// (Step_timer_interrupt, step_motor.cpp, where the step generator's work is inline).
void TIM8_UP_IRQHandler() { Step_timer_interrupt(); }

void USART1_IRQHandler() {
    if (usart1_rx_ready()) {
        get_serial_command();
        serial_connect_flag = 1;
    }
    if (tx_active && usart1_tx_empty()) serial_tx_interrupt();
}

// System tick. The encoder's edges are confirmed first, so a detent or press is
// handled in the tick that accepts it; the display writer comes last and sends
// the controller a byte of what this tick drew.
void TIM5_IRQHandler() {
    timer_clear_update(Timer::TIM5);
    page_refresh_count += 1;
    Encoder_tick();
    if (Page_refresh_flag == 1) {
        display_refresh();
        page_refresh_count = 0;
    }
    if (page_stack_index != 0) {
        turn_back_count += 1;
        if (turn_back_count % MENU_REDRAW_TICKS == 0) page_nomal_refresh();
        if (turn_back_count == MENU_TIMEOUT_TICKS) {
            page_go_info();
            turn_back_count = 0;
        }
    } else {
        turn_back_count = 0;
    }
    if (page_refresh_count >= STATUS_REDRAW_TICKS) {
        page_info_refresh();
        page_refresh_count = 0;
        SD_Card_detect();
    }
    Menu_commands_tick();
    Sd_browser_tick();
    Status_message_tick();
    Value_edits_tick();
    Print_clock_tick();
    Read_endstop();
    Step_directions_poll();
    System_time += 1;
    System_ticks = System_ticks + 1;
    Beep_control();
    LCD_Writer_tick();
}

void TIM6_IRQHandler() {
    Temperature_Handler();
    timer_clear_update(Timer::TIM6);
}

void EXTI9_5_IRQHandler() { Encoder_IRQ(); }
void EXTI15_10_IRQHandler() { Encoder_IRQ(); }

}  // extern "C"
