// Heater regulation: the control pass and PID_adjust, called directly, and the
// power outputs.
#include <gtest/gtest.h>
#include <math.h>

#include "adc.h"
#include "board.h"
#include "main.h"
#include "setting.h"
#include "sim.h"

namespace {

constexpr float NOZZLE_KP = 608.0453f, NOZZLE_KI = 36.63054f, NOZZLE_KD = 2709.1948f;

class Control : public ::testing::Test {
protected:
    void SetUp() override {
        Setting.hotend_num = 5;
        Setting.pid_adjust_range = 5;
        for (uint8_t h = 0; h < 3; h++) {
            Setting.max_temperature[h] = 270;
            Setting.Kp[h] = NOZZLE_KP;
            Setting.Ki[h] = NOZZLE_KI;
            Setting.Kd[h] = NOZZLE_KD;
        }
        Setting.max_temperature[BED] = 120;
        Temperature_Control_Init();
    }
    // Every sample of heater row h at the table entry of `celsius` (whole degrees).
    static void sensor_at(uint8_t h, int celsius) {
        const float raw = celsius < 0 ? 4038.0f - 3.0f * celsius : Temperature_Table_B3950[celsius];
        for (float &s : temperature_buffer[h]) s = raw;
    }
    static uint16_t heater_compare(uint8_t h) {
        return timer_compare(Timer::TIM3, HEATER_PWM_CHANNEL[h]);
    }
    static uint16_t pid_at(float target, float reading) {
        Setting.targe_temperature[NOZZLE0] = target;
        Current_Temperature[NOZZLE0] = reading;
        return PID_adjust(NOZZLE0);
    }
};

// Outside the band the regulator is on or off and marks the PID state for a reset;
// the band edges themselves belong to the PID.
TEST_F(Control, BandEdges) {
    EXPECT_EQ(pid_at(200, 150), 4095);
    EXPECT_EQ(Pid_Reset[NOZZLE0], SET);
    EXPECT_EQ(pid_at(200, 194.9f), 4095);
    EXPECT_EQ(pid_at(200, 205.1f), 0);
    EXPECT_EQ(Pid_Reset[NOZZLE0], SET);
    EXPECT_EQ(pid_at(0, 25), 0);  // idle heater

    Pid_Reset[NOZZLE0] = SET;
    pid_at(200, 195);  // e = +5: inside
    EXPECT_EQ(Pid_Reset[NOZZLE0], RESET);
    EXPECT_FLOAT_EQ(PID_P[NOZZLE0], NOZZLE_KP * 5);
    Pid_Reset[NOZZLE0] = SET;
    pid_at(200, 205);  // e = -5: inside
    EXPECT_EQ(Pid_Reset[NOZZLE0], RESET);
}

// Entering the band clears the integral and the derivative, but the derivative
// still sees the whole change since the last computation inside the band.
TEST_F(Control, EnteringBandClearsIntegralAndDerivative) {
    Sum_Error[NOZZLE0] = 1000;
    PID_D[NOZZLE0] = 500;
    Previous_PID_temperature[NOZZLE0] = 190;
    EXPECT_EQ(pid_at(200, 150), 4095);
    EXPECT_EQ(Sum_Error[NOZZLE0], 1000.0f);  // untouched outside the band
    pid_at(200, 196);
    EXPECT_FLOAT_EQ(Sum_Error[NOZZLE0], 4.0f);
    EXPECT_FLOAT_EQ(PID_D[NOZZLE0], 0.95f * NOZZLE_KD * 6);
    EXPECT_EQ(Previous_PID_temperature[NOZZLE0], 196.0f);
    // Staying inside, the integral accumulates.
    pid_at(200, 197);
    EXPECT_FLOAT_EQ(Sum_Error[NOZZLE0], 7.0f);
}

TEST_F(Control, OutputClamping) {
    Setting.Kp[NOZZLE0] = 0;
    Setting.Kd[NOZZLE0] = 0;
    Setting.Ki[NOZZLE0] = 1;
    Previous_PID_temperature[NOZZLE0] = 200;
    const struct {
        float integral;
        uint16_t power;
    } cases[] = {{-3.0f, 0}, {4095.5f, 4095}, {1234.9f, 1234}, {5000.0f, 4095}, {0.5f, 0}};
    for (const auto &c : cases) {
        Pid_Reset[NOZZLE0] = RESET;
        Sum_Error[NOZZLE0] = c.integral;
        EXPECT_EQ(pid_at(200, 200), c.power) << c.integral;
    }
}

// A target that is not a number (the S word accepts "nan") gives no power.
TEST_F(Control, NotANumberTargetGivesNoPower) {
    Pid_Reset[NOZZLE0] = RESET;
    EXPECT_EQ(pid_at(NAN, 200), 0);
}

struct PassCase {
    const char *what;
    int reading;  // whole degrees at the sensor
    float target;
    uint16_t power;
    float published;
};

// The limits come before the regimes; a failed sensor before everything.
TEST_F(Control, LimitsAndSensorFailure) {
    const PassCase cases[] = {
        {"over max", 271, 300, 0, 271},
        {"at max", 270, 300, 4095, 270},
        {"below min", -10, 0, 4095, -10},
        {"failed sensor", -16, 200, 0, 0},
    };
    for (const PassCase &c : cases) {
        Setting.hotend_enable[NOZZLE0] = ENABLE;
        Setting.targe_temperature[NOZZLE0] = c.target;
        Temperature_Control_PWM[NOZZLE0] = 1111;
        sensor_at(NOZZLE0, c.reading);
        timer_set_compare(Timer::TIM3, HEATER_PWM_CHANNEL[NOZZLE0], 2222);
        Gloabl_temperature_control();
        EXPECT_EQ(heater_compare(NOZZLE0), c.power) << c.what;
        EXPECT_FLOAT_EQ(Current_Temperature[NOZZLE0], c.published) << c.what;
        // A failed sensor leaves the recorded decision as it was.
        EXPECT_EQ(Temperature_Control_PWM[NOZZLE0], c.reading == -16 ? 1111 : c.power) << c.what;
    }
}

// Slot 4 has no sensor row that is ever filled: it reads hotter than the table and
// gets no power, whatever its target.
TEST_F(Control, SlotFourReadsHotAndGetsNoPower) {
    Setting.hotend_enable[4] = ENABLE;
    Setting.targe_temperature[4] = 200;
    Setting.max_temperature[4] = 270;
    Gloabl_temperature_control();
    EXPECT_GT(Current_Temperature[4], 300.0f);
    EXPECT_EQ(Temperature_Control_PWM[4], 0);
}

// NOZZLE1 and NOZZLE2 carry the NOZZLE0 sensor, also when NOZZLE0 itself is off;
// NOZZLE0's own published reading then stops changing.
TEST_F(Control, ExtraNozzleSlotsMirrorNozzle0Sensor) {
    Setting.hotend_enable[NOZZLE0] = DISABLE;
    Setting.hotend_enable[NOZZLE1] = ENABLE;
    Current_Temperature[NOZZLE0] = 42;
    sensor_at(NOZZLE0, 150);
    sensor_at(NOZZLE1, 30);
    sensor_at(NOZZLE2, 60);
    Setting.targe_temperature[NOZZLE1] = 200;
    Gloabl_temperature_control();
    EXPECT_EQ(Current_Temperature[NOZZLE0], 42.0f);
    EXPECT_FLOAT_EQ(Current_Temperature[NOZZLE1], 150.0f);
    EXPECT_FLOAT_EQ(Current_Temperature[NOZZLE2], 150.0f);
    EXPECT_EQ(heater_compare(NOZZLE0), 0);
    EXPECT_EQ(heater_compare(NOZZLE1), 4095);  // regulated on the NOZZLE0 reading

    // The bed's turn refreshes the mirrors too.
    Setting.hotend_enable[NOZZLE1] = DISABLE;
    Setting.hotend_enable[BED] = ENABLE;
    sensor_at(BED, 60);
    sensor_at(NOZZLE0, 151);
    Gloabl_temperature_control();
    EXPECT_FLOAT_EQ(Current_Temperature[NOZZLE1], 151.0f);
    EXPECT_FLOAT_EQ(Current_Temperature[BED], 60.0f);
}

TEST_F(Control, DisabledHeaterGetsNoPowerAndKeepsItsReading) {
    Setting.hotend_enable[BED] = DISABLE;
    Current_Temperature[BED] = 33;
    timer_set_compare(Timer::TIM3, HEATER_PWM_CHANNEL[BED], 3000);
    sensor_at(BED, 80);
    Gloabl_temperature_control();
    EXPECT_EQ(heater_compare(BED), 0);
    EXPECT_EQ(Current_Temperature[BED], 33.0f);
}

// ------------------------------------------------------------ outputs

TEST_F(Control, OutputsReachTheirChannels) {
    const uint8_t heater_channel[4] = {3, 2, 1, 4};
    for (uint8_t e = 0; e < 4; e++) {
        Set_Hotend_Power(e, (uint16_t)(100 + e));
        EXPECT_EQ(timer_compare(Timer::TIM3, heater_channel[e]), 100 + e);
    }
    const uint8_t fan_channel[3] = {2, 3, 4};
    for (uint8_t n = 0; n < 3; n++) {
        Set_Fan_Power(n, (uint16_t)(200 + n));
        EXPECT_EQ(timer_compare(Timer::TIM4, fan_channel[n]), 200 + n);
    }
    // Indices without an output change nothing.
    Set_Hotend_Power(4, 4095);
    Set_Fan_Power(3, 4095);
    Set_Fan_Power(255, 4095);
    for (uint8_t e = 0; e < 4; e++)
        EXPECT_EQ(timer_compare(Timer::TIM3, heater_channel[e]), 100 + e);
    for (uint8_t n = 0; n < 3; n++) EXPECT_EQ(timer_compare(Timer::TIM4, fan_channel[n]), 200 + n);
    EXPECT_EQ(timer_compare(Timer::TIM4, 1), 0);

    Set_All_Fan_Power(4095);
    for (uint8_t n = 0; n < 3; n++) EXPECT_EQ(timer_compare(Timer::TIM4, fan_channel[n]), 4095);
}

// Set-up: heaters off and their timer running; fans full once enabled.
TEST_F(Control, InitAndEnable) {
    EXPECT_TRUE(sim::timer_running(Timer::TIM3));
    EXPECT_EQ(sim::timer_update_ticks(Timer::TIM3), 36u * 4096u);  // 488.3 Hz
    for (uint8_t e = 0; e < 4; e++) EXPECT_EQ(heater_compare(e), 0);
    for (uint8_t e = 0; e < 4; e++) Set_Hotend_Power(e, 3000);
    Temperature_Control_Enable();
    for (uint8_t e = 0; e < 4; e++) EXPECT_EQ(heater_compare(e), 0);

    Set_All_Fan_Power(0);
    Fan_Control_Enable();
    EXPECT_TRUE(sim::timer_running(Timer::TIM4));
    for (uint8_t ch : FAN_PWM_CHANNEL) EXPECT_EQ(timer_compare(Timer::TIM4, ch), 4095);
}

}  // namespace
