// Interrupt and fault handlers, under the chip's vector-table names.
// On the chip they sit in the vector table; in the sim the interrupt controller
// model calls them.
#pragma once

extern "C" {
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();

void TIM8_UP_IRQHandler();    // step tick
void USART1_IRQHandler();     // serial receive / transmit
void TIM5_IRQHandler();       // system tick
void TIM6_IRQHandler();       // temperature tick
void EXTI9_5_IRQHandler();    // encoder channel A
void EXTI15_10_IRQHandler();  // encoder switch
}
