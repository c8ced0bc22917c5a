// SD cards: the SPI-mode card driver on SPI bus 2 (MMC_SD.cpp), and the card
// slot's detection and volume choice with the disk glue (diskio.cpp).
//
// SPI-mode driver: every result is 0 on success. All of it runs in the main loop
// (or at start-up), one transfer at a time. The card select is PD8, which is also
// the LCD's data line D4: SD_SPI_Busy is non-zero from just before the driver
// drives PD8 low (or clocks the bus) until it has raised PD8 again and clocked the
// closing byte. The LCD writer (system tick) skips its turn while it is set and
// leaves PD8 high after its nibbles, so a toggle of PD8 never falls inside a card
// transaction; between transactions no clock runs and the card ignores the pin.
//
// Card slot: SD_Card_detect() (system tick, every 0.5 s) only notes a change of
// the card-detect level; SD_Card_service() (main loop) then runs the card-change
// handler sd_plug_detect(), which calls SD_Select_Init(). The SDIO card's
// initialisation (up to a second) so never runs inside an interrupt, nor in the
// middle of a transfer of the main loop.
//
// Shared between contexts:
//   SD_SPI_Busy      written by the main loop, read by the system tick (LCD writer)
//   sd_card_change   set by the system tick, cleared and read by the main loop
//   sd_card_removed  set by the system tick, cleared by the SD print job at its open
//   SD1_flag         system tick only (tests read it)
//   SD_Driver_Number, SD_Path, sd_status   main loop; read by the menu
// Each is a byte, or text that only the main loop writes.
#pragma once

#include <stdint.h>

#include "board.h"

// ---------------------------------------------------------------- SPI-mode card
constexpr Pin SD_CS_PIN = PD8;  // card select, idle high; also the LCD's D4

// SD_Type: what SD_Initialize found.
constexpr uint8_t SD_TYPE_ERR = 0;  // none, or it failed
constexpr uint8_t SD_TYPE_MMC = 1;
constexpr uint8_t SD_TYPE_V1 = 2;    // SD version 1
constexpr uint8_t SD_TYPE_V2 = 4;    // SD version 2, standard capacity (byte addresses)
constexpr uint8_t SD_TYPE_V2HC = 6;  // SD version 2, high capacity (block addresses)
extern uint8_t SD_Type;
extern volatile uint8_t SD_SPI_Busy;

// Card start-up at the low rate (the bus stays there). 0 when a card type was
// found; else the last command response if non-zero, else 0xAA.
uint8_t SD_Initialize();
// 512-byte sectors; cnt 0 moves 256 of them.
uint8_t SD_ReadDisk(uint8_t *buf, uint32_t sector, uint8_t cnt);
uint8_t SD_WriteDisk(const uint8_t *buf, uint32_t sector, uint8_t cnt);

// One command: the card is selected (0xFF when it never becomes ready) and the
// first response byte with bit 7 clear is returned (the last byte read after 32).
uint8_t SD_SendCmd(uint8_t cmd, uint32_t arg, uint8_t crc);
uint8_t SD_WaitReady();                    // 0 once the card reads 0xFF; 1 after 16777215 reads
uint8_t SD_GetResponse(uint8_t Response);  // 0 once read; 0xFF after 65536 reads
uint8_t SD_RecvData(uint8_t *buf, uint16_t len);        // data token, len bytes, CRC skipped
uint8_t SD_SendBlock(const uint8_t *buf, uint8_t cmd);  // token cmd (+ 512 bytes unless 0xFD)
uint8_t SD_Select();  // 0 when the card is selected and ready; 1 (and deselected) if not
void SD_DisSelect();  // card select high, one 0xFF byte
void SD_SPI_Init();   // card-select pin, then the bus
void SD_SPI_SpeedLow();
void SD_SPI_SpeedHigh();
uint8_t SD_SPI_ReadWriteByte(uint8_t data);

// ---------------------------------------------------------------- card slot (diskio.cpp)
extern char SD_Driver_Number[5];         // "SD1:" card present, "SD3:" no card
extern char SD_Path[512];                // current path; reset to the volume string on a choice
extern uint8_t sd_status;                // 0 usable; 1 no card, or the SDIO or FAT error code
extern uint8_t SD1_flag;                 // last card-detect level; 0xFF before the first check
extern volatile uint8_t sd_card_change;  // a change seen, not yet handled
// The slot was seen empty since the print job opened its file: a card put back may
// be another one, so the job reads nothing more from it.
extern volatile uint8_t sd_card_removed;

// Volume "SD3:" and sd_status 1; with a card in the slot "SD1:" and the result of
// the SDIO card's initialisation.
void SD_Select_Init();
void SD_Card_detect();   // system tick, every 0.5 s
void SD_Card_service();  // main loop: runs sd_plug_detect() after a change
