// Conversion of thermistor samples to degrees C, the temperature tick and the
// supply-voltage classification, called directly.
#include <gtest/gtest.h>

#include <algorithm>

#include "adc.h"
#include "main.h"
#include "setting.h"

namespace {

void fill_row(uint8_t h, float value) {
    for (float &s : temperature_buffer[h]) s = value;
}

struct ConversionCase {
    int32_t reading;
    float celsius;
};

TEST(Conversion, WorkedExamples) {
    const ConversionCase cases[] = {
        {4038, 0.0f},    // entry 0: 1 + (4035 - 4038) / 3
        {3912, 25.0f},   // an entry gives its own index exactly
        {3916, 24.5f},   // 25 - 4/8
        {4095, -19.0f},  // open thermistor: 1 - 60/3
        {93, 300.0f},    // last entry
    };
    for (const ConversionCase &c : cases) {
        fill_row(NOZZLE0, (float)c.reading);
        EXPECT_FLOAT_EQ(Get_Temperature(NOZZLE0), c.celsius) << c.reading;
    }
    fill_row(NOZZLE0, 3460);
    EXPECT_NEAR(Get_Temperature(NOZZLE0), 61.0f - 21.0f / 22.0f, 1e-5f);  // about 60.05
}

// Readings hotter than the table continue its last step, so they lie above 300 and
// above every max_temperature (a shorted thermistor reads 0).
TEST(Conversion, HotterThanTableAbove300) {
    float previous = Temperature_from_reading(93);
    for (int32_t a = 92; a >= 0; a--) {
        const float t = Temperature_from_reading(a);
        EXPECT_GT(t, previous) << a;
        previous = t;
    }
    EXPECT_FLOAT_EQ(Temperature_from_reading(0), 331.0f);
}

// Each entry converts to its own index; between neighbours the result moves
// monotonically from one index to the next, with no jump at any entry.
TEST(Conversion, ContinuousAndMonotonicAcrossEveryEntry) {
    for (uint16_t i = 1; i < TEMPERATURE_TABLE_SIZE; i++) {
        const int32_t hi = Temperature_Table_B3950[i - 1];
        const int32_t lo = Temperature_Table_B3950[i];
        EXPECT_FLOAT_EQ(Temperature_from_reading(lo), (float)i);
        float previous = (float)i;
        for (int32_t a = lo + 1; a <= hi; a++) {
            const float t = Temperature_from_reading(a);
            EXPECT_LT(t, previous) << "reading " << a;
            EXPECT_GE(t, (float)(i - 1) - 1e-4f) << "reading " << a;
            previous = t;
        }
        EXPECT_NEAR(previous, (float)(i - 1), 1e-4f) << "entry " << i - 1;
    }
}

// Only the 11th to 14th smallest samples count: the ten lowest and the eighteen
// highest can be anything, in any order.
TEST(Conversion, OnlyMiddleRanksCount) {
    float *row = temperature_buffer[BED];
    for (int k = 0; k < 32; k++) row[k] = 0;      // ten lowest: garbage ...
    for (int k = 10; k < 14; k++) row[k] = 3912;  // the four that count
    for (int k = 14; k < 32; k++) row[k] = 4095;  // eighteen highest: garbage
    std::reverse(row, row + 32);
    std::swap(row[3], row[27]);
    EXPECT_FLOAT_EQ(Get_Temperature(BED), 25.0f);
    EXPECT_TRUE(std::is_sorted(row, row + 32));  // sorted in place

    // The four themselves do count: a = 3910 lies in the step from 25 to 26.
    row[10] = 3908;
    row[11] = 3908;
    EXPECT_FLOAT_EQ(Get_Temperature(BED), 25.25f);  // 26 + (3904 - 3910) / 8
}

// The integer mean drops the remainder: 3913, 3913, 3913, 3912 average to 3912.
TEST(Conversion, MeanTruncates) {
    float *row = temperature_buffer[NOZZLE0];
    fill_row(NOZZLE0, 4000);
    for (int k = 0; k < 10; k++) row[k] = 100;
    row[10] = 3912;
    row[11] = 3913;
    row[12] = 3913;
    row[13] = 3913;
    EXPECT_FLOAT_EQ(Get_Temperature(NOZZLE0), 25.0f);
}

// ------------------------------------------------------------ temperature tick

class Tick : public ::testing::Test {
protected:
    void SetUp() override {
        Setting.temperature_sampling_period = 1;
        Setting.pid_adjust_range = 5;
        Setting.hotend_enable[BED] = ENABLE;
        Setting.max_temperature[BED] = 120;
        for (uint8_t h = 0; h < ADC_THERMISTORS; h++) Current_ADC_Raw[h] = 3912;
        Current_Temperature[BED] = -100;  // no pass has run
    }
};

TEST_F(Tick, OneControlPassPer1001Ticks) {
    for (int k = 1; k <= 1000; k++) Temperature_Handler();
    EXPECT_EQ(Current_Temperature[BED], -100.0f);
    EXPECT_EQ(temperature_count, 32);
    Temperature_Handler();  // tick 1001
    EXPECT_FLOAT_EQ(Current_Temperature[BED], 25.0f);
    EXPECT_EQ(temperature_count, 0);
    EXPECT_EQ(time_count, 0);

    Current_Temperature[BED] = -100;
    for (int k = 1; k <= 1000; k++) Temperature_Handler();
    EXPECT_EQ(Current_Temperature[BED], -100.0f);
    Temperature_Handler();
    EXPECT_FLOAT_EQ(Current_Temperature[BED], 25.0f);
}

// The samples of a pass are those of the first 32 ticks after the previous pass.
TEST_F(Tick, SamplesOnlyTheFirst32Ticks) {
    for (int k = 1; k <= 32; k++) Temperature_Handler();
    for (uint8_t h = 0; h < ADC_THERMISTORS; h++) Current_ADC_Raw[h] = 4095;  // too late
    for (int k = 33; k <= 1001; k++) Temperature_Handler();
    EXPECT_FLOAT_EQ(Current_Temperature[BED], 25.0f);
    EXPECT_EQ(temperature_buffer[BED][31], 3912.0f);
}

TEST_F(Tick, LongerSamplingPeriod) {
    Setting.temperature_sampling_period = 2;
    for (int k = 1; k <= 2000; k++) Temperature_Handler();
    EXPECT_EQ(Current_Temperature[BED], -100.0f);
    Temperature_Handler();
    EXPECT_FLOAT_EQ(Current_Temperature[BED], 25.0f);
}

// ------------------------------------------------------------ supply voltage

TEST(Supply, Classification) {
    struct {
        uint16_t raw;
        int32_t mv;
        uint8_t supply;
    } const cases[] = {{3000, 20782, 24}, {2500, 17317, 12}, {0, 0, 12}, {4095, 28374, 24}};
    for (const auto &c : cases) {
        Current_ADC_Raw[ADC_SUPPLY_INPUT] = c.raw;
        EXPECT_EQ(Voltage_get(), c.mv) << c.raw;
        power_supply = 1;
        Voltage_detect();
        EXPECT_EQ(power_supply, c.supply) << c.raw;
    }
}

// 20000 mV is the lowest 24 V supply: find the raw values on either side.
TEST(Supply, Boundary) {
    uint16_t raw = 0;
    while (true) {
        Current_ADC_Raw[ADC_SUPPLY_INPUT] = raw;
        if (Voltage_get() >= 20000) break;
        raw++;
    }
    Voltage_detect();
    EXPECT_EQ(power_supply, 24);
    Current_ADC_Raw[ADC_SUPPLY_INPUT] = raw - 1;
    Voltage_detect();
    EXPECT_EQ(power_supply, 12);
}

}  // namespace
