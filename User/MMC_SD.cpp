// SD card stand-in until the card drivers are built: no card answers.
#include "MMC_SD.h"

constexpr uint8_t SD_NO_RESPONSE = 0xFF;  // what the bus reads with an empty slot

uint8_t SD_Initialize() { return SD_NO_RESPONSE; }
void SD_Card_detect() {}
