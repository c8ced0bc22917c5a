// Loading the settings record from a blank settings page.
#include <gtest/gtest.h>
#include <string.h>

#include "board/sim/sim.h"
#include "setting.h"

TEST(SettingsBlank, BuiltInValuesAndErasedSerial) {
    Get_Printer_Base_Setting();
    EXPECT_EQ(Setting.Kp[NOZZLE0], 608.0453f);
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[X_AXIS], 401325u);
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[E_AXIS], 76000u);
    EXPECT_EQ(Setting.min_rate, 475u);
    EXPECT_EQ(Setting.max_jerk, 20.0f);
    for (char c : Setting.SN) EXPECT_EQ(static_cast<uint8_t>(c), 0xFF);
}
