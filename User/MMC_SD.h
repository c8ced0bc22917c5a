// SD card: the SPI-mode card driver and card detection.
//
// Not built yet: SD_Initialize() answers that no card responded, and card
// detection does nothing, so the firmware behaves as with an empty slot.
#pragma once

#include <stdint.h>

uint8_t SD_Initialize();  // 0 when a card answered
void SD_Card_detect();    // system tick, every 0.5 s
