// Settings written over the serial link survive a restart of the simulator with
// the same flash file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "setting.h"

namespace {

class SettingsRestart : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/settings_restart_XXXXXX";
        close(mkstemp(name));
        unlink(name);  // the simulator creates the missing file
        path = name;
    }
    void TearDown() override {
        unlink(path.c_str());
        unlink((path + ".scratch").c_str());
    }
    // A fresh start of the simulator: the chip model's flash is first replaced by
    // a blank scratch file, so what comes back can only come from the file.
    void power_up() {
        unlink((path + ".scratch").c_str());
        ASSERT_TRUE(sim::flash_attach_file((path + ".scratch").c_str()));
        ASSERT_EQ(sim::flash_bytes()[FLASH_SIZE_BYTES - 2048], 0xFF);
        ASSERT_TRUE(sim::flash_attach_file(path.c_str()));
        harness::boot();
        boot_output = harness::take_output();
    }
    std::string path;
    std::string boot_output;
};

}  // namespace

TEST_F(SettingsRestart, StoredValuesAndSerialComeBackAfterARestart) {
    power_up();
    const std::string sn_reply = harness::command("M2000 SER-0042-XYZ-ABC");
    EXPECT_NE(sn_reply.find("SN_set_ok\n"), std::string::npos) << sn_reply;
    EXPECT_NE(harness::command("M2004 E200").find("steps_per_mm_set_ok\n"), std::string::npos);

    power_up();
    EXPECT_NE(boot_output.find("UUID:SER-0042-XYZ-ABC"), std::string::npos) << boot_output;
    const std::string report = harness::command("M2002");
    EXPECT_NE(report.find("steps_per_mm[E_AXIS]:200.00;"), std::string::npos) << report;
    EXPECT_NE(report.find("SN:SER-0042-XYZ-ABC;"), std::string::npos) << report;
    EXPECT_EQ(Setting.axis_steps_per_sqr_second[3], 160000u);  // derived from the stored value

    // Defaults restored: the next start has the built-in values and keeps the serial.
    harness::command("M502");
    power_up();
    const std::string after = harness::command("M2002");
    EXPECT_NE(after.find("steps_per_mm[E_AXIS]:95.00;"), std::string::npos) << after;
    EXPECT_NE(after.find("SN:SER-0042-XYZ-ABC;"), std::string::npos) << after;
}
