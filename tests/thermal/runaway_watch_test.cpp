// The runaway watch's rules, driven directly with chosen readings and powers.
#include <gtest/gtest.h>

#include "adc.h"
#include "main.h"
#include "setting.h"

namespace {

constexpr uint32_t TICKS_PER_S = 986;

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        Setting.pid_adjust_range = 5;
        Setting.targe_temperature[NOZZLE0] = 200;
        Setting.targe_temperature[BED] = 60;
    }
    // One control pass per second.
    static void pass(uint8_t h, float reading, uint16_t power) {
        for (uint32_t k = 0; k < TICKS_PER_S; k++) Thermal_runaway_tick();
        Thermal_runaway_watch(h, true, reading, power);
    }
    static bool tripped() { return Thermal_runaway_heater != NO_RUNAWAY; }
};

// Full power with no rise trips after the watch period (40 s nozzle, 90 s bed).
TEST_F(Watch, FullPowerWithoutRise) {
    pass(NOZZLE0, 100, PWM_FULL);  // opens the window
    for (int s = 1; s < 40; s++) pass(NOZZLE0, 101.9f, PWM_FULL);
    EXPECT_FALSE(tripped());
    pass(NOZZLE0, 101.9f, PWM_FULL);
    EXPECT_EQ(Thermal_runaway_heater, NOZZLE0);
}

// A falling reading at full power (no heat arrives) trips after the same period.
TEST_F(Watch, FallingReadingAtFullPower) {
    float t = 150;
    for (int s = 0; s < 40; s++) pass(NOZZLE0, t -= 1.0f, PWM_FULL);
    EXPECT_FALSE(tripped());
    pass(NOZZLE0, t -= 1.0f, PWM_FULL);
    EXPECT_TRUE(tripped());
}

// The rise counts from the lowest reading: a sag after the power came back, then
// a climb of 2 degrees from the bottom, is progress.
TEST_F(Watch, RiseCountsFromTheLowestReading) {
    const float sag[] = {259, 258, 257, 256, 255.5f, 255, 255};
    for (float t : sag) pass(NOZZLE0, t, PWM_FULL);
    float t = 255;
    for (int s = 0; s < 30; s++) pass(NOZZLE0, t += 0.1f, PWM_FULL);  // 258 after 37 s
    for (int s = 0; s < 30; s++) pass(NOZZLE0, t += 0.1f, PWM_FULL);
    EXPECT_FALSE(tripped());
}

TEST_F(Watch, BedHasLongerWatch) {
    pass(BED, 30, PWM_FULL);
    for (int s = 1; s < 90; s++) pass(BED, 31, PWM_FULL);
    EXPECT_FALSE(tripped());
    pass(BED, 31, PWM_FULL);
    EXPECT_EQ(Thermal_runaway_heater, BED);
}

// A rise of 2 degrees restarts the period, so a slow but steady climb is fine.
TEST_F(Watch, SteadyClimbNeverTrips) {
    float t = 25;
    for (int s = 0; s < 600; s++) {
        if (s % 19 == 0) t += 2.0f;
        pass(NOZZLE0, t, PWM_FULL);
    }
    EXPECT_FALSE(tripped());
}

// Any pass below full power closes the window.
TEST_F(Watch, PartialPowerClosesWindow) {
    for (int s = 0; s < 300; s++) pass(NOZZLE0, 150, s % 15 == 14 ? 4094 : PWM_FULL);
    EXPECT_FALSE(tripped());
}

// Once the band has been reached, staying more than 15 degrees below the target
// for 40 s trips, even without full power (a weak heater that cannot hold).
TEST_F(Watch, FallsBelowReachedTarget) {
    pass(NOZZLE0, 196, 2000);
    pass(NOZZLE0, 184.9f, 3000);  // the holding clock starts here
    for (int s = 1; s < 40; s++) pass(NOZZLE0, 184.9f, 3000);
    EXPECT_FALSE(tripped());
    pass(NOZZLE0, 184.9f, 3000);
    EXPECT_EQ(Thermal_runaway_heater, NOZZLE0);
}

TEST_F(Watch, ShortDipsDoNotAccumulate) {
    pass(NOZZLE0, 200, 2000);
    for (int s = 0; s < 400; s++) pass(NOZZLE0, s % 30 == 29 ? 199 : 180, 3000);
    EXPECT_FALSE(tripped());
}

// Raising the target means a new climb: far below the new target is no fault
// while the reading rises.
TEST_F(Watch, RaisedTargetRearms) {
    pass(NOZZLE0, 200, 2000);
    Setting.targe_temperature[NOZZLE0] = 260;
    float t = 200;
    for (int s = 0; s < 50; s++) pass(NOZZLE0, t += 1.0f, PWM_FULL);
    EXPECT_FALSE(tripped());
}

// A heater that is not regulated (off, or its sensor failed) is not watched, and
// regulation starting again starts from scratch.
TEST_F(Watch, UnregulatedHeaterResets) {
    pass(NOZZLE0, 100, PWM_FULL);
    for (int s = 0; s < 15; s++) pass(NOZZLE0, 100, PWM_FULL);
    Thermal_runaway_watch(NOZZLE0, false, 0, 0);
    for (int s = 0; s < 15; s++) pass(NOZZLE0, 100, PWM_FULL);
    EXPECT_FALSE(tripped());
}

// The trip: every heater's target 0 and output 0 from then on, drivers off, a
// heat-and-wait told to stop, the status line set.
TEST_F(Watch, TripStopsEverything) {
    Temperature_Control_Init();
    Setting.targe_temperature[BED] = 60;
    Thermal_runaway_trip(BED);
    for (uint8_t h = 0; h < HEATER_SLOTS; h++) EXPECT_EQ(Setting.targe_temperature[h], 0.0f);
    EXPECT_EQ(stop_flag, 1);
    EXPECT_STREQ(message, "Thermal runaway bed");
    Set_Hotend_Power(NOZZLE0, 4095);
    EXPECT_EQ(timer_compare(Timer::TIM3, HEATER_PWM_CHANNEL[NOZZLE0]), 0);
    // A second fault does not replace the first.
    Thermal_runaway_trip(NOZZLE0);
    EXPECT_EQ(Thermal_runaway_heater, BED);
}

}  // namespace
