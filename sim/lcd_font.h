// The dot font the LCD pictures draw ROM characters with.
#pragma once

#include <stdint.h>

namespace lcd {

// Eight pattern rows (bit 4 = leftmost dot) of a character code the font draws,
// or nullptr for codes it has no drawing of (CGRAM codes come from the model).
const uint8_t *font_rows(uint8_t code);
// Codes the controller's A00 set leaves without a pattern (and the space).
bool blank_code(uint8_t code);

}  // namespace lcd
