// Power lost in the middle of a store or a reload of the defaults: the next load
// sees the previous image, the built-in values or (once the store finished) the
// new image, never a mixture.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "settings_image.h"
#include "stmflash.h"

namespace {

using Fields = std::array<float, image::WORDS>;

struct Outcome {
    Fields fields;
    std::string sn;
};

Outcome load_now() {
    memset(&Setting, 0, sizeof Setting);
    Get_Printer_Base_Setting();
    return {image::stored_fields(Setting), std::string(Setting.SN, 16)};
}

enum class Start { VALID, INVALIDATED, BLANK };
enum class Action { STORE, RESTORE_DEFAULTS };

struct Scenario {
    const char *name;
    Start start;
    Action action;
    bool new_serial;  // the store carries a changed serial number (M2000)
};

class PowerCut : public SettingsTest, public ::testing::WithParamInterface<Scenario> {
protected:
    // Old page: image with words 1.. and serial "ABC..."; the record to store:
    // words 1001.. and serial "abc..." or the old serial.
    void prepare() {
        const Scenario &s = GetParam();
        image::write_counting_image(1001, s.new_serial ? 'a' : 'A');
        Get_Printer_Base_Setting();
        next_record = Setting;
        next = image::stored_fields(Setting);
        next_sn.assign(Setting.SN, 16);

        image::write_counting_image(1, 'A');
        for (unsigned i = 0x200; i < 2048; i++) image::page()[i] = static_cast<uint8_t>(i);
        if (s.start == Start::INVALIDATED) image::put_u16(0, 0xFFFF);
        if (s.start == Start::BLANK) sim::flash_fill_erased();
        old_page = image::page_copy();
        const Outcome old_outcome = load_now();
        old = old_outcome.fields;
        old_sn = old_outcome.sn;
    }
    // Runs the action with the power failing after `ops` flash operations;
    // returns the number of operations it applied.
    uint32_t run(uint32_t ops) {
        memcpy(image::page(), old_page.data(), old_page.size());
        sim::reset();
        Setting = next_record;
        sim::flash_cut_after(ops);
        if (GetParam().action == Action::STORE)
            Store_Memory();
        else
            Restore_Defaults();
        const uint32_t applied = sim::flash_op_count();
        sim::flash_cut_after(UINT32_MAX);
        return applied;
    }
    // The serial read back after a cut: the old one, or the new one programmed
    // up to some half-word on an erased page.
    bool serial_acceptable(const std::string &sn) const {
        if (sn == old_sn) return true;
        for (size_t n = 0; n <= 16; n += 2)
            if (sn == next_sn.substr(0, n) + std::string(16 - n, '\xFF')) return true;
        return false;
    }

    setting_t next_record{};
    Fields next{}, old{};
    std::string next_sn, old_sn;
    std::vector<uint8_t> old_page;
};

const Fields &builtin() { return image::BUILTIN; }

}  // namespace

TEST_P(PowerCut, EveryCutLeavesTheOldImageTheBuiltInValuesOrTheNewImage) {
    prepare();
    const bool store = GetParam().action == Action::STORE;
    const uint32_t total = run(UINT32_MAX);
    ASSERT_GT(total, 0u);
    const Outcome done = load_now();
    EXPECT_EQ(done.fields, store ? next : builtin());
    EXPECT_EQ(done.sn, store ? next_sn : old_sn);
    // The part of the page behind the image is kept.
    for (unsigned i = 0x202; i < 2048; i++) ASSERT_EQ(image::page()[i], old_page[i]) << i;

    for (uint32_t k = 0; k < total; k++) {
        run(k);
        const Outcome got = load_now();
        const bool is_old = got.fields == old, is_builtin = got.fields == builtin();
        EXPECT_TRUE(is_old || is_builtin) << "cut after " << k << " of " << total << " operations";
        EXPECT_TRUE(serial_acceptable(got.sn)) << "cut after " << k;
        if (GetParam().start != Start::BLANK && k == 0) {
            EXPECT_EQ(got.sn, old_sn);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PowerCut,
    ::testing::Values(Scenario{"StoreOverValid", Start::VALID, Action::STORE, false},
                      Scenario{"StoreOverValidNewSerial", Start::VALID, Action::STORE, true},
                      Scenario{"StoreOverInvalidated", Start::INVALIDATED, Action::STORE, false},
                      Scenario{"StoreOverBlank", Start::BLANK, Action::STORE, true},
                      Scenario{"RestoreDefaultsOverValid", Start::VALID, Action::RESTORE_DEFAULTS,
                               false}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

// The two page writes of a plain marker-then-data store (each a read-modify-
// erase-write of the page) expose a valid marker over an erased or partly
// written data area; the checker above would reject that sequence.
TEST_F(SettingsTest, MarkerFirstStoreWouldLoadPartialData) {
    image::write_counting_image(1, 'A');
    const auto old_page = image::page_copy();
    Get_Printer_Base_Setting();
    const Fields old = image::stored_fields(Setting);
    uint16_t data[255];
    for (unsigned i = 0; i < 255; i++) data[i] = static_cast<uint16_t>(0x4000 + i);
    bool mixed = false;
    for (uint32_t k = 1; k < 600 && !mixed; k++) {
        memcpy(image::page(), old_page.data(), old_page.size());
        sim::reset();
        sim::flash_cut_after(k);
        const uint16_t marker = 0xAA55;
        STMFLASH_Write(image::PAGE_ADDR, &marker, 1);
        STMFLASH_Write(image::PAGE_ADDR + 2, data, 255);
        sim::flash_cut_after(UINT32_MAX);
        memset(&Setting, 0, sizeof Setting);
        Get_Printer_Base_Setting();
        const Fields got = image::stored_fields(Setting);
        mixed = image::get_u16(0) == 0xAA55 && got != old && got != builtin();
    }
    EXPECT_TRUE(mixed);
}
