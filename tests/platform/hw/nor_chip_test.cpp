// The simulated NOR chip's command interface: query modes, programming, status bits, timed erase
// with suspend and resume on the kernel clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "hw/nor_chip.h"
#include "hw/regs/immr.h"
#include "hw/regs/mii.h"
#include "hw/regs/nor_flash.h"
#include "kernel/clock.h"
#include "testsupport/temp_dir.h"

namespace {

namespace nor = hw::regs::nor;
constexpr std::uint32_t B = nor::kChipBase;

class NorChipTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        std::string error;
        ASSERT_TRUE(cells.open(dir.path().string() + "/nor.bin", 32u << 20, &error)) << error;
        chip = std::make_unique<hw::NorChip>(cells);
    }
    void TearDown() override {
        chip.reset();
        kernel::clockShutdown();
    }
    void command(std::uint32_t at, std::uint16_t cmd) {
        chip->write16(B + 0xAAA, 0xAA);
        chip->write16(B + 0x554, 0x55);
        chip->write16(at == 0 ? B + 0xAAA : at, cmd);
    }
    void program(std::uint32_t at, std::uint16_t value) {
        command(0, nor::kWordProgram);
        chip->write16(at, value);
    }
    bool toggles(std::uint32_t at, std::uint16_t bit) { return ((chip->read16(at) ^ chip->read16(at)) & bit) != 0; }
    // A run of words read at once, as 16-bit values.
    std::vector<std::uint16_t> block(std::uint32_t at, std::uint32_t words) {
        std::vector<std::uint8_t> bytes(words * 2);
        chip->busReadBlock(at - B, bytes.data(), words * 2);
        std::vector<std::uint16_t> out;
        for (std::uint32_t i = 0; i < words; ++i)
            out.push_back(static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]));
        return out;
    }

    testsupport::TempDir dir;
    hw::NorFlash cells;
    std::unique_ptr<hw::NorChip> chip;
};

TEST_F(NorChipTest, QueryAndIdentificationModes) {
    chip->write16(B + 0x55 * 2, nor::kCfiQuery);
    EXPECT_EQ(chip->read16(B + 0x20), 'Q');
    EXPECT_EQ(chip->read16(B + 0x22), 'R');
    EXPECT_EQ(chip->read16(B + 0x24), 'Y');
    EXPECT_EQ(chip->read16(B + 0x4E), 25);  // 2^25 bytes
    chip->write16(B, nor::kReadReset);
    EXPECT_EQ(chip->read16(B + 0x20), 0xFFFF);
    command(0, nor::kAutoselect);
    EXPECT_EQ(chip->read16(B), 0x89);
    EXPECT_EQ(chip->read16(B + 2), 0x227E);
    EXPECT_EQ(chip->read16(B + 0x1C), 0x2222);
    EXPECT_EQ(chip->read16(B + 0x1E), 0x2201);
    chip->write16(B, nor::kReadReset);
    EXPECT_EQ(chip->read16(B), 0xFFFF);
    EXPECT_EQ(chip->writeBufferBytes(), 512u);
    chip->setIds({0xC2, 0x227E, 0x2222, 0x2201, false});
    EXPECT_EQ(chip->writeBufferBytes(), 64u);
    chip->write16(B + 0x55 * 2, nor::kCfiQuery);  // a part that does not answer the query
    EXPECT_EQ(chip->read16(B + 0x20), 0xFFFF);
}

TEST_F(NorChipTest, ProgrammingOnlyClearsBitsAndFailuresShowUntilReset) {
    program(B + 0x100, 0x1234);
    EXPECT_EQ(chip->read16(B + 0x100), 0x1234);
    program(B + 0x100, 0xFFFF);  // a bit would have to come back
    const std::uint16_t status = chip->read16(B + 0x100);
    EXPECT_NE(status & nor::kDq5Error, 0);
    EXPECT_EQ(status & nor::kDq7DataPolling, 0);  // the complement of the data's bit 7
    EXPECT_TRUE(toggles(B + 0x100, nor::kDq6Toggle));
    chip->write16(B, nor::kReadReset);
    EXPECT_EQ(chip->read16(B + 0x100), 0x1234);
    // A buffer longer than the chip's buffer aborts with DQ1; unlock, unlock, reset clears it.
    command(B + 0x200, nor::kWriteToBuffer);
    chip->write16(B + 0x200, 300);
    EXPECT_NE(chip->read16(B + 0x200) & nor::kDq1BufferAbort, 0);
    command(0, nor::kReadReset);
    EXPECT_EQ(chip->read16(B + 0x200), 0xFFFF);
    // Words outside the first word's buffer page abort too, and nothing is programmed.
    command(B + 0x200, nor::kWriteToBuffer);
    chip->write16(B + 0x200, 1);
    chip->write16(B + 0x3FE, 0x1111);
    chip->write16(B + 0x400, 0x2222);
    EXPECT_NE(chip->read16(B + 0x3FE) & nor::kDq1BufferAbort, 0);
    chip->write16(B, nor::kReadReset);
    EXPECT_EQ(chip->read16(B + 0x3FE), 0xFFFF);
    EXPECT_TRUE(chip->takeBufferLog().empty());
}

TEST_F(NorChipTest, TimedEraseWithSuspendAndResume) {
    const std::uint32_t sector = B + nor::kSectorSize;
    program(sector + 8, 0x0000);
    program(B + 0x10, 0xABCD);
    command(0, nor::kEraseSetup);
    command(sector, nor::kSectorErase);
    EXPECT_TRUE(chip->eraseInProgress());
    EXPECT_EQ(chip->read16(sector) & nor::kDq7DataPolling, 0);
    EXPECT_TRUE(toggles(B + 0x10, nor::kDq6Toggle));
    EXPECT_TRUE(toggles(sector, nor::kDq2SuspendToggle));
    kernel::clockAdvance(100'000'000);
    chip->write16(sector, nor::kEraseSuspend);
    EXPECT_TRUE(chip->eraseSuspended());
    EXPECT_EQ(chip->read16(B + 0x10), 0xABCD);  // the rest of the chip reads as data
    EXPECT_NE(chip->read16(sector) & nor::kDq7DataPolling, 0);
    EXPECT_FALSE(toggles(sector, nor::kDq6Toggle));
    EXPECT_TRUE(toggles(sector, nor::kDq2SuspendToggle));
    program(B + 0x12, 0x5555);  // programming elsewhere works while suspended
    EXPECT_EQ(chip->read16(B + 0x12), 0x5555);
    kernel::clockAdvance(5'000'000'000);  // suspended time does not count
    chip->write16(B, nor::kReadReset);
    EXPECT_TRUE(chip->eraseSuspended());
    chip->write16(sector, nor::kEraseResume);
    kernel::clockAdvance(140'000'000);
    EXPECT_TRUE(chip->eraseInProgress());
    kernel::clockAdvance(20'000'000);
    EXPECT_EQ(chip->read16(sector + 8), 0xFFFF);
    EXPECT_FALSE(chip->eraseInProgress());
    EXPECT_EQ(cells.eraseCount(sector), 1u);
    // A bad sector fails its erase with DQ5 until a reset.
    cells.setBadSector(sector, true);
    command(0, nor::kEraseSetup);
    command(sector, nor::kSectorErase);
    EXPECT_NE(chip->read16(sector) & nor::kDq5Error, 0);
    chip->write16(sector, nor::kReadReset);
    EXPECT_FALSE(chip->eraseInProgress());
}

// A run read at once answers what reading its words one by one would: data in array mode, the
// query tables in their modes, status while an erase runs or where a suspended erase stands.
TEST_F(NorChipTest, ARunOfWordsReadsAsItsWordsOneByOne) {
    const std::uint32_t sector = B + nor::kSectorSize;
    program(B + 0x10, 0xABCD);
    program(B + 0x12, 0x1234);
    program(sector + 2, 0x0000);
    program(sector - 2, 0x4321);
    EXPECT_EQ(block(B + 0x10, 3), (std::vector<std::uint16_t>{0xABCD, 0x1234, 0xFFFF}));

    chip->write16(B + 0x55 * 2, nor::kCfiQuery);
    EXPECT_EQ(block(B + 0x20, 3), (std::vector<std::uint16_t>{'Q', 'R', 'Y'}));
    chip->write16(B, nor::kReadReset);

    command(0, nor::kEraseSetup);
    command(sector, nor::kSectorErase);
    for (std::uint16_t word : block(B + 0x10, 2)) EXPECT_EQ(word & nor::kDq7DataPolling, 0) << "status, not data";
    chip->write16(sector, nor::kEraseSuspend);
    chip->write16(B, nor::kReadReset);
    EXPECT_EQ(block(B + 0x10, 2), (std::vector<std::uint16_t>{0xABCD, 0x1234})) << "away from the erase";
    const std::vector<std::uint16_t> across = block(sector - 2, 3);
    EXPECT_EQ(across[0], 0x4321);
    for (int i = 1; i < 3; ++i) EXPECT_NE(across[i] & nor::kDq7DataPolling, 0) << "the erasing sector shows status";
    EXPECT_NE(across[2], 0x0000);
}

// The bus answers each address with the first mapping that holds it, as the chip's window and the
// processor's blocks are laid out: a window mapped inside a larger block keeps answering for its
// range however the accesses alternate, and after the map is cleared only the new devices answer.
TEST(BusMap, TheFirstMappingAnswersAndAClearedMapForgetsItsDevices) {
    struct Tagged : hw::BusDevice {
        explicit Tagged(std::uint32_t t) : tag(t) {}
        std::uint32_t busRead(std::uint32_t, int) override { return tag; }
        void busWrite(std::uint32_t, std::uint32_t, int) override {}
        std::uint32_t tag;
    };
    namespace immr = hw::regs::immr;
    namespace mii = hw::regs::mii;
    Tagged inner(1), outer(2), later(3);
    hw::busMap(mii::kMiimBase, mii::kMiimSize, &inner);
    hw::busMap(immr::kBase, immr::kSize, &outer);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(hw::busRead32(mii::Miim::kWindow, mii::Miim::kInd), 1u) << round;
        EXPECT_EQ(hw::busRead32(immr::ImmrRegs::kWindow, immr::ImmrRegs::kSpcr), 2u) << round;
        EXPECT_EQ(hw::busRead32(immr::ImmrRegs::kWindow, immr::ImmrRegs::kAcr), 2u) << round;
    }
    hw::busUnmapAll();
    hw::busMap(immr::kBase, immr::kSize, &later);
    EXPECT_EQ(hw::busRead32(immr::ImmrRegs::kWindow, immr::ImmrRegs::kSpcr), 3u);
    EXPECT_EQ(hw::busRead32(mii::Miim::kWindow, mii::Miim::kInd), 3u);
    hw::busUnmapAll();
    hw::busMap(mii::kMiimBase, mii::kMiimSize, &inner);
    EXPECT_EQ(hw::busRead32(mii::Miim::kWindow, mii::Miim::kInd), 1u);
    hw::busUnmapAll();
}

}  // namespace
