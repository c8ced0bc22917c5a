// The simulated internal flash behaves like the chip's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings_image.h"

namespace {

// Runs the flash calls against the simulator's memory, and in some tests against a backing file
// whose name is kept in path. Tests without a file leave path empty, and TearDown then has nothing
// to remove.
class FlashModel : public SettingsTest {
protected:
    void TearDown() override {
        if (!path.empty()) unlink(path.c_str());
    }
    // mkstemp fills in the X characters of name in place, which is why it is a writable array.
    // Only the latest name is kept in path, so a test that asks for two files has to unlink the
    // first one itself.
    std::string temp_path() {
        char name[] = "/tmp/flash_model_XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        unlink(name);  // start from a missing file
        path = name;
        return path;
    }
    // A file that cannot be opened gives an empty vector, which the callers' size checks then
    // report.
    static std::vector<uint8_t> file_bytes(const std::string &p) {
        std::vector<uint8_t> data;
        if (FILE *f = fopen(p.c_str(), "rb")) {
            // An int and not a char, so that the byte 0xFF, which fills erased flash, stays
            // distinct from EOF.
            int c;
            while ((c = fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
            fclose(f);
        }
        return data;
    }
    std::string path;
};

// Offset 4096 is the start of the third 2048-byte page and is half-word aligned, as programming
// requires.
constexpr uint32_t A = FLASH_BASE_ADDR + 0x1000;

}  // namespace

TEST_F(FlashModel, StartsErasedAndReadsLittleEndian) {
    // A sample, not every byte: 4093 is 3 short of two pages, so the probes land at shifting
    // offsets within their pages.
    for (uint32_t i = 0; i < FLASH_SIZE_BYTES; i += 4093) ASSERT_EQ(sim::flash_bytes()[i], 0xFF);
    flash_unlock();
    EXPECT_TRUE(flash_program_halfword(A, 0xBEEF));
    EXPECT_EQ(sim::flash_bytes()[0x1000], 0xEF);
    EXPECT_EQ(sim::flash_bytes()[0x1001], 0xBE);
    EXPECT_EQ(flash_read_halfword(A), 0xBEEF);
}

TEST_F(FlashModel, ProgrammingFollowsTheErasedRule) {
    flash_unlock();
    ASSERT_TRUE(flash_program_halfword(A, 0x1234));
    EXPECT_FALSE(flash_program_halfword(A, 0x1230));  // even clearing bits only fails
    EXPECT_FALSE(flash_program_halfword(A, 0xFFFF));
    EXPECT_EQ(flash_read_halfword(A), 0x1234);
    EXPECT_TRUE(flash_program_halfword(A, 0x0000));  // zero goes over anything
    EXPECT_EQ(flash_read_halfword(A), 0x0000);
    EXPECT_FALSE(flash_program_halfword(A + 1, 0x0000));  // not half-word aligned
    EXPECT_FALSE(flash_program_halfword(FLASH_BASE_ADDR + FLASH_SIZE_BYTES, 0));
    // Only the two programs that succeeded count; the four refused ones leave the counter alone.
    EXPECT_EQ(sim::flash_op_count(), 2u);
}

TEST_F(FlashModel, LockedFlashRefusesEraseAndProgram) {
    EXPECT_FALSE(flash_program_halfword(A, 0x1234));  // locked from power-up
    flash_unlock();
    ASSERT_TRUE(flash_program_halfword(A, 0x1234));
    flash_lock();
    EXPECT_FALSE(flash_erase_page(A));
    // Zero may be programmed over any value when unlocked, so only the lock can be what refuses it
    // here.
    EXPECT_FALSE(flash_program_halfword(A, 0x0000));
    EXPECT_EQ(flash_read_halfword(A), 0x1234);
}

TEST_F(FlashModel, PageEraseClearsExactlyItsPage) {
    // Writes straight into the simulated array, past the lock and the erased rule. Three pages are
    // filled so that a neighbour on each side would show an erase that reached too far.
    for (uint32_t i = 0; i < 3 * 2048; i++) sim::flash_bytes()[i] = 0;
    flash_unlock();
    EXPECT_TRUE(flash_erase_page(FLASH_BASE_ADDR + 2048 + 100));  // any address in the page
    for (uint32_t i = 0; i < 3 * 2048; i++)
        ASSERT_EQ(sim::flash_bytes()[i], i >= 2048 && i < 4096 ? 0xFF : 0x00) << i;
}

TEST_F(FlashModel, ResetKeepsContentsButLocksAndClearsTheCounters) {
    flash_unlock();
    ASSERT_TRUE(flash_program_halfword(A, 0x1234));
    // A budget of 0 would drop every later operation, so the successful program after the reset
    // proves that the cut was lifted.
    sim::flash_cut_after(0);
    sim::reset();
    EXPECT_EQ(sim::flash_op_count(), 0u);
    EXPECT_EQ(flash_read_halfword(A), 0x1234);
    EXPECT_FALSE(flash_program_halfword(A + 2, 0x5678));  // locked again
    flash_unlock();
    EXPECT_TRUE(flash_program_halfword(A + 2, 0x5678));  // and the cut is off
    EXPECT_EQ(flash_read_halfword(A + 2), 0x5678);
}

TEST_F(FlashModel, PowerCutDropsEveryOperationAfterTheGivenCount) {
    flash_unlock();
    // The budget of 2 goes to the programs at A and A + 2; the refused one between them costs
    // nothing.
    sim::flash_cut_after(2);
    EXPECT_TRUE(flash_program_halfword(A, 1));
    EXPECT_FALSE(flash_program_halfword(A, 2));  // a refused program uses no power budget
    EXPECT_TRUE(flash_program_halfword(A + 2, 2));
    // The results of these two calls are left unchecked; what counts is the contents. Had the
    // erase run, A would read 0xFFFF instead of 1.
    flash_program_halfword(A + 4, 3);
    flash_erase_page(A);
    EXPECT_EQ(flash_read_halfword(A), 1);
    EXPECT_EQ(flash_read_halfword(A + 2), 2);
    EXPECT_EQ(flash_read_halfword(A + 4), 0xFFFF);
    EXPECT_EQ(sim::flash_op_count(), 2u);
}

TEST_F(FlashModel, MissingFileIsCreatedBlankAndWritesGoThrough) {
    const std::string p = temp_path();
    flash_unlock();
    // Gives the flash contents that differ from the new file's, so the 0xFFFF read after attaching
    // can only come from the file.
    ASSERT_TRUE(flash_program_halfword(A, 0x1234));  // before attaching: not kept
    ASSERT_TRUE(sim::flash_attach_file(p.c_str()));
    EXPECT_EQ(flash_read_halfword(A), 0xFFFF);
    auto file = file_bytes(p);
    ASSERT_EQ(file.size(), FLASH_SIZE_BYTES);
    for (uint8_t b : file) ASSERT_EQ(b, 0xFF);

    flash_unlock();
    ASSERT_TRUE(flash_program_halfword(A + 2, 0xA55A));
    // The file is read while still attached, so the write has to have reached it by the time the
    // call returns.
    file = file_bytes(p);
    EXPECT_EQ(file[0x1002], 0x5A);
    EXPECT_EQ(file[0x1003], 0xA5);
    ASSERT_TRUE(flash_erase_page(A));
    EXPECT_EQ(file_bytes(p)[0x1002], 0xFF);
}

TEST_F(FlashModel, SettingsSurviveResetAndReattach) {
    const std::string p = temp_path();
    ASSERT_TRUE(sim::flash_attach_file(p.c_str()));
    Get_Printer_Base_Setting();
    // Differs from the built-in 95, so a later load shows whether it came from the flash or fell
    // back.
    Setting.steps_per_mm[E_AXIS] = 415;
    memcpy(Setting.SN, "PERSISTENT-00001", 16);
    Store_Memory();
    const auto file = file_bytes(p);
    ASSERT_EQ(file.size(), FLASH_SIZE_BYTES);
    EXPECT_EQ(file[image::PAGE_OFFSET], 0x55);
    EXPECT_EQ(file[image::PAGE_OFFSET + 1], 0xAA);
    EXPECT_EQ(memcmp(file.data() + image::PAGE_OFFSET + image::SN_OFFSET, "PERSISTENT-00001", 16),
              0);

    // The board resets: the contents stay.
    sim::reset();
    // Wipes the copy in RAM, so the 415 below has to come out of the flash.
    memset(&Setting, 0, sizeof Setting);
    Get_Printer_Base_Setting();
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 415.0f);

    // Another (missing) file: the flash is blank.
    const std::string first = p;
    // From here path follows the second file, which TearDown removes; the first is unlinked at the
    // end of the test.
    path.clear();
    const std::string other = temp_path();
    ASSERT_TRUE(sim::flash_attach_file(other.c_str()));
    Get_Printer_Base_Setting();
    // Setting still held 415 before this load, so 95 shows that a blank flash puts the built-in
    // values in place.
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 95.0f);

    // A restart of the simulator with the first file: everything is back from it.
    ASSERT_TRUE(sim::flash_attach_file(first.c_str()));
    memset(&Setting, 0, sizeof Setting);
    Get_Printer_Base_Setting();
    EXPECT_EQ(Setting.steps_per_mm[E_AXIS], 415.0f);
    EXPECT_EQ(memcmp(Setting.SN, "PERSISTENT-00001", 16), 0);
    unlink(first.c_str());
}

TEST_F(FlashModel, ShortFileHoldsTheStartOfTheFlash) {
    const std::string p = temp_path();
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint8_t head[4] = {1, 2, 3, 4};
    fwrite(head, 1, sizeof head, f);
    fclose(f);
    ASSERT_TRUE(sim::flash_attach_file(p.c_str()));
    // Bytes 1 and 2 of the file read back low byte first. The next check starts at offset 4, just
    // past the file's data, where the flash has to look erased.
    EXPECT_EQ(flash_read_halfword(FLASH_BASE_ADDR), 0x0201);
    EXPECT_EQ(flash_read_halfword(FLASH_BASE_ADDR + 4), 0xFFFF);
    // Attaching also extends the file from 4 bytes to the full size of the flash.
    EXPECT_EQ(file_bytes(p).size(), FLASH_SIZE_BYTES);
}
