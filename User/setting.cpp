// Settings record. (Placeholder until the settings land.)
#include "setting.h"

setting_t Setting;

void Get_Printer_Base_Setting() {}
void Restore_Defaults() {}
void Store_Memory() {}
