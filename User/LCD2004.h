// Character LCD, encoder and menu engine.
//
// Only the system-tick timer set-up is built so far; the display, the encoder and
// the menu pages are placeholders that do nothing (no LCD is driven yet).
#pragma once

#include <stdint.h>

extern uint8_t page_stack_index;  // 0 = the status screen is shown

void LCD_Init();                      // display, then the system tick timer
void Display_Update_Timer_Config();  // TIM5: 9986.13 Hz, pre-emption 2, sub-priority 2
void Encoder_GPIO_Config();
void Encoder_EXTI_Config();
void Enable_Encoder_EXTI();
void Encoder_IRQ();
void page_init();
void display_refresh();
void page_nomal_refresh();
void page_go_info();
void page_info_refresh();
void message_refresh();
// Card inserted or removed (main loop, after SD_Card_detect saw the change):
// chooses the volume again. The menu entry and the message come with the SD browser.
void sd_plug_detect();
