// Character LCD and menu. Only the system tick timer exists yet; the display,
// encoder and pages come with the menu and do nothing until then.
#include "LCD2004.h"

#include "MMC_SD.h"
#include "board.h"
#include "main.h"

uint8_t page_stack_index;

constexpr uint16_t SYSTEM_TICK_PRESCALER = 720;  // 72 MHz / 721
constexpr uint16_t SYSTEM_TICK_RELOAD = 9;       // 10 counts: 100.14 us

void Display_Update_Timer_Config() {
    timer_stop(Timer::TIM5);
    timer_time_base(Timer::TIM5, SYSTEM_TICK_PRESCALER, SYSTEM_TICK_RELOAD);
    timer_clear_update(Timer::TIM5);
    timer_update_irq(Timer::TIM5, true);
    nvic_set_priority(Irq::TIM5, 2, 2);
    nvic_enable(Irq::TIM5);
    timer_start(Timer::TIM5);
}

void LCD_Init() { Display_Update_Timer_Config(); }

void Encoder_GPIO_Config() {}
void Encoder_EXTI_Config() {}
void Enable_Encoder_EXTI() {}
void Encoder_IRQ() {}
void page_init() {}
void display_refresh() { Page_refresh_flag = 0; }
void page_nomal_refresh() {}
void page_go_info() {}
void page_info_refresh() {}
void message_refresh() {}
void sd_plug_detect() { SD_Select_Init(); }
