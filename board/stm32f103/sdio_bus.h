// The SDIO card driver's door to the controller: the SDIO block's registers by
// offset, the SDIO and DMA 2 clocks, and DMA 2 channel 4 (the SDIO request line).
// On the chip each is a register access (inline below); the host build puts a
// register model behind the same names (board/sim/sdio_model.cpp), so the driver
// in sdio.cpp runs unchanged in both.
#pragma once

#include <stdint.h>

#include "reg_values.h"

uint32_t sdio_reg(regval::sdio::Reg reg);
void sdio_reg_write(regval::sdio::Reg reg, uint32_t value);
void sdio_clocks_on();  // SDIO and DMA 2 on the AHB bus
// Channel 4 off, its flags cleared, set for `words` 32-bit words between the SDIO
// FIFO and `memory` (word aligned), then on.
void sdio_dma_start(void *memory, uint32_t words, bool to_card);
bool sdio_dma_complete();  // every word moved
bool sdio_dma_failed();    // a bus error stopped the channel
void sdio_dma_stop();      // channel off, its flags cleared

#if defined(BOARD_STM32F103)
#include "regs.h"

inline volatile uint32_t &sdio_register(regval::sdio::Reg reg) {
    return *reinterpret_cast<volatile uint32_t *>(stm32::SDIO_BASE + reg);
}
inline uint32_t sdio_reg(regval::sdio::Reg reg) { return sdio_register(reg); }
inline void sdio_reg_write(regval::sdio::Reg reg, uint32_t value) { sdio_register(reg) = value; }
inline void sdio_clocks_on() {
    stm32::RCC().AHBENR |= stm32::rcc::AHBENR_SDIOEN | stm32::rcc::AHBENR_DMA2EN;
}
inline stm32::DmaChannelRegs &sdio_dma_channel() { return stm32::DMA2().CH[3]; }  // channel 4
static_assert(offsetof(stm32::DmaRegs, CH[3]) == 0x44, "DMA2_CCR4 at 0x40020444");
inline void sdio_dma_stop() {
    sdio_dma_channel().CCR = 0;
    stm32::DMA2().IFCR = regval::DMA_IFCR_CH4_ALL;
}
inline void sdio_dma_start(void *memory, uint32_t words, bool to_card) {
    sdio_dma_stop();
    stm32::DmaChannelRegs &ch = sdio_dma_channel();
    ch.CPAR = stm32::SDIO_BASE + regval::sdio::FIFO;
    ch.CMAR = reinterpret_cast<uintptr_t>(memory);
    ch.CNDTR = words;
    ch.CCR = regval::dma_ccr_sdio(to_card) | regval::DMA_CCR_EN;
}
inline bool sdio_dma_complete() { return (stm32::DMA2().ISR & regval::DMA_ISR_TCIF4) != 0; }
inline bool sdio_dma_failed() { return (stm32::DMA2().ISR & regval::DMA_ISR_TEIF4) != 0; }
#endif
