// The NOR flash model: erase and program rules, wear, faults.
#include <gtest/gtest.h>

#include "hw/memories.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"

namespace {

class NorFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(nor.open(dir.path().string() + "/nor.bin", 32u << 20, &error)) << error;
    }
    testsupport::TempDir dir;
    hw::NorFlash nor;
    static constexpr std::uint32_t kBase = hw::NorFlash::kBase;
};

TEST_F(NorFlashTest, FreshChipIsErasedAndProgrammingOnlyClearsBits) {
    EXPECT_EQ(nor.readWord(kBase + 0x1000), 0xFFFF);
    EXPECT_TRUE(nor.programWord(kBase + 0x1000, 0x12F0));
    EXPECT_EQ(nor.readWord(kBase + 0x1000), 0x12F0);
    EXPECT_TRUE(nor.programWord(kBase + 0x1000, 0x1200));   // clearing more bits is fine
    EXPECT_FALSE(nor.programWord(kBase + 0x1000, 0x34FF));  // bits cannot come back
    EXPECT_EQ(nor.readWord(kBase + 0x1000), 0x1000);        // old AND new
    EXPECT_FALSE(nor.programWord(kBase + 0x1001, 0));       // odd address
    EXPECT_FALSE(nor.programWord(kBase + (32u << 20), 0));  // past the chip
    EXPECT_TRUE(nor.eraseSector(kBase + 0x1FFFF));
    EXPECT_EQ(nor.readWord(kBase + 0x1000), 0xFFFF);
    EXPECT_EQ(nor.eraseCount(kBase), 1u);
    EXPECT_EQ(nor.eraseCount(kBase + 0x20000), 0u);
}

TEST_F(NorFlashTest, ContentsSurviveReopening) {
    ASSERT_TRUE(nor.programWord(kBase + 0x40000, 0xBEEF));
    nor.sync();
    hw::NorFlash again;
    std::string error;
    ASSERT_TRUE(again.open(dir.path().string() + "/nor.bin", 32u << 20, &error));
    EXPECT_EQ(again.readWord(kBase + 0x40000), 0xBEEF);
}

TEST_F(NorFlashTest, BadSectorsAndPowerCuts) {
    nor.setBadSector(kBase + 0x20000, true);
    EXPECT_FALSE(nor.eraseSector(kBase + 0x20000));
    EXPECT_FALSE(nor.programWord(kBase + 0x20000, 0));
    EXPECT_TRUE(nor.programWord(kBase, 0x0F0F));
    {
        testsupport::power_cut::CutAt cut(2);
        EXPECT_TRUE(nor.programWord(kBase + 2, 0x1111));
        try {
            nor.programWord(kBase + 4, 0x2222);
            FAIL() << "no power cut";
        } catch (const hw::PowerCut& at) {
            EXPECT_EQ(at.write, 2U);
        }
        EXPECT_EQ(nor.readWord(kBase + 4), 0xFFFF);  // the cut write never happened
    }
    EXPECT_TRUE(nor.programWord(kBase + 4, 0x2222));
}

// Pages are read through the file until they are in memory (written, or read often): a run read
// again and again, across a page boundary and across that switch, reads the same cells; what is
// programmed is read back at once, and reaches the file with a sync.
TEST_F(NorFlashTest, RepeatedReadsSeeTheSameCellsAcrossPagesAndTheFileAfterASync) {
    const std::string path = dir.path().string() + "/filled.bin";
    const auto fill = [](std::uint32_t, const hw::NorImageProgram& program) {
        std::uint8_t bytes[3 * 4096];
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        program(kBase, bytes, sizeof bytes);
    };
    hw::NorFlash filled;
    std::string error;
    ASSERT_TRUE(filled.open(path, 32u << 20, &error, fill)) << error;
    const auto expected = [](std::uint32_t offset) { return static_cast<std::uint8_t>(offset * 7 + 1); };
    for (int round = 0; round < 100; ++round) {  // past the reads after which a page is in memory
        std::uint8_t run[8];
        ASSERT_TRUE(filled.read(kBase + 4096 - 4, run, sizeof run));
        for (std::uint32_t i = 0; i < sizeof run; ++i) ASSERT_EQ(run[i], expected(4096 - 4 + i)) << round << " " << i;
        ASSERT_EQ(filled.readWord(kBase + 2 * 4096 + 10), expected(2 * 4096 + 10) << 8 | expected(2 * 4096 + 11));
    }
    ASSERT_TRUE(filled.programWord(kBase + 4096 + 2, 0));
    ASSERT_TRUE(filled.programWord(kBase + 2 * 4096 + 10, 0));
    std::uint8_t run[4];
    ASSERT_TRUE(filled.read(kBase + 4096, run, sizeof run));
    EXPECT_EQ(run[0], expected(4096));
    EXPECT_EQ(run[2], 0);
    EXPECT_EQ(run[3], 0);
    EXPECT_EQ(filled.readWord(kBase + 3 * 4096), 0xFFFF);
    filled.sync();
    hw::NorFlash other;
    ASSERT_TRUE(other.open(path, 32u << 20, &error)) << error;
    EXPECT_EQ(other.readWord(kBase + 2 * 4096 + 10), 0);
    EXPECT_EQ(other.readWord(kBase + 4096), expected(4096) << 8 | expected(4097));
}

}  // namespace
