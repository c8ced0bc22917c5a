// The serial number as the host sees it in M115 and M2002: only its text. The
// erased bytes of a blank or partly written page are not characters; sent as they
// are (0xFF) they are not valid text, and a common host's reader gives up on the
// line and stops reading the port altogether.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "harness.h"
#include "setting.h"

namespace {

struct SnCase {
    const char *name;
    std::string stored;  // the 16 bytes of Setting.SN
    std::string shown;
};

void PrintTo(const SnCase &c, std::ostream *os) { *os << c.name; }

class SerialNumberText : public ::testing::TestWithParam<SnCase> {};

TEST_P(SerialNumberText, M115AndM2002ShowOnlyTheText) {
    harness::boot();
    harness::run_for(300 * sim::MS);
    harness::take_output();
    ASSERT_EQ(GetParam().stored.size(), sizeof Setting.SN);
    memcpy(Setting.SN, GetParam().stored.data(), sizeof Setting.SN);
    const std::string shown = GetParam().shown;
    EXPECT_EQ(harness::command("M115"),
              "FIRMWARE_NAME:V1.0.02 PROTOCOL_VERSION:V1.0 MACHINE_TYPE:Quorvane90 "
              "EXTRUDER_COUNT:3 UUID:" +
                  shown + "\n ok\nok\r\n");
    const std::string report = harness::command("M2002");
    EXPECT_EQ(report.substr(report.rfind(";SN:")), ";SN:" + shown + ";\r\nok\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Stored, SerialNumberText,
    ::testing::Values(SnCase{"Blank", std::string(16, '\xFF'), ""},
                      SnCase{"CutWhileWritten", "SER-42" + std::string(10, '\xFF'), "SER-42"},
                      SnCase{"Padded", std::string("SER-42\0\0\0\0\0\0\0\0\0\0", 16), "SER-42"},
                      SnCase{"AllSixteen", "0123456789ABCDEF", "0123456789ABCDEF"}),
    [](const testing::TestParamInfo<SnCase> &info) { return std::string(info.param.name); });

// A blank flash page: the boot announcement's two identification texts carry no
// erased bytes either.
TEST(SerialNumberText, TheBootAnnouncementOfABlankPageIsText) {
    harness::boot();
    harness::settle_serial();
    const std::string boot = harness::output();
    EXPECT_EQ(boot.find('\xFF'), std::string::npos);
    const std::string uuid = "EXTRUDER_COUNT:3 UUID:\n ok\n";
    const size_t first = boot.find(uuid);
    ASSERT_NE(first, std::string::npos) << boot;
    EXPECT_NE(boot.find(uuid, first + 1), std::string::npos);
}

}  // namespace
