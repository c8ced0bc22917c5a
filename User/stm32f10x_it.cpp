// Interrupt handlers. (Skeleton; filled in with the spine.)
#include "stm32f10x_it.h"

extern "C" {
void NMI_Handler() {}
void HardFault_Handler() {}
void MemManage_Handler() {}
void BusFault_Handler() {}
void UsageFault_Handler() {}
void SVC_Handler() {}
void DebugMon_Handler() {}
void PendSV_Handler() {}
void SysTick_Handler() {}
void TIM8_UP_IRQHandler() {}
void USART1_IRQHandler() {}
void TIM5_IRQHandler() {}
void TIM6_IRQHandler() {}
void EXTI9_5_IRQHandler() {}
void EXTI15_10_IRQHandler() {}
}
