// The history flash on the board's NOR flash driver and simulated chip: the region's geometry per
// chip size, blocks formatted and identified through it, and a failed write made critical with the
// driver's own error text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hffs/hffs_mtd_socket.h"
#include "testsupport/hffs_doubles.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

using hffs_test::FakeDrive;

// Exercises the flash socket on a simulated board whose NOR size comes from a line of TOML. Both
// tests start a board in a temporary directory and do the flash work inside a board task, with a
// FakeDrive as the socket's drive. One checks the figures the socket reports; the other takes a
// block through erase, format and identify, then provokes a failed write. That failure shows in
// the returned status, the error text, the watchdog callback and the unusable mark.
int g_criticalCalls = 0;

testboard::Options withChip(std::uint32_t norSize) {
    testboard::Options o;
    o.boardToml = "[memory]\nnor_size = " + std::to_string(norSize) + "\n";
    return o;
}

TEST(HffsSocketMtd, HistoryRegionGeometryPerChipSize) {
    struct Case {
        std::uint32_t chip;
        // In 128 KiB blocks these are 7.5 MiB of the 32 MiB chip and 39.5 MiB of the 64 MiB chip,
        // so 24.5 MiB stays outside the region on both.
        u32 blocks;
    } const cases[] = {{32u << 20, 60}, {64u << 20, 316}};
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path(), withChip(c.chip));
        ASSERT_TRUE(board.ok()) << board.error();
        FakeDrive drive;
        ASSERT_TRUE(board.runInTask([&] {
            EXPECT_EQ(HffsMtdVxTffsSkt::checkHistoryFlashExists(2), hffsOk);
            EXPECT_EQ(HffsMtdVxTffsSkt::checkHistoryFlashExists(3), hffsNoFlash);
            HffsMtdVxTffsSkt mtd(&drive, 2);
            EXPECT_TRUE(mtd.valid());
            EXPECT_EQ(mtd.blockSize(), 128U * 1024);
            EXPECT_EQ(mtd.blockCount(), c.blocks);
            EXPECT_EQ(mtd.atomicWriteAlignSize(), 512);
            EXPECT_TRUE(mtd.overwriteToZeroAllowed());
            EXPECT_TRUE(mtd.reentrantReadsAllowed());
            EXPECT_EQ(mtd.blockEraseLife(), 100000U);
        }));
    }
}

TEST(HffsSocketMtd, BlocksAreFormattedAndIdentifiedThroughTheDriver) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path(), withChip(64u << 20));
    ASSERT_TRUE(board.ok()) << board.error();
    hffs::clearUnusable();
    g_criticalCalls = 0;
    // The lambda captures nothing and counts through the global, which was zeroed above together
    // with the unusable mark so that an earlier test cannot affect the result.
    hffs_SetWatchdogFunctions([] { ++g_criticalCalls; });
    {
        FakeDrive drive;
        ASSERT_TRUE(board.runInTask([&] {
            HffsMtdVxTffsSkt mtd(&drive, 2);
            const u32 b = mtd.blockSize();
            const hffs_test::OwnedBlock block = hffs_test::ownBlock(&mtd, 5);
            EXPECT_EQ(block->erase(), hffsOk);
            EXPECT_EQ(block->format(0), hffsOk);
            const hffs_test::OwnedBlock again = hffs_test::ownBlock(&mtd, 5);
            HffsBlockType type = hffsBlockUnread;
            u8 group = 0;
            EXPECT_EQ(again->identify(&type, &group), hffsOk);
            EXPECT_EQ(type, hffsBlockFormattedFree);
            EXPECT_EQ(again->whatEraseCount(), 1U);

            // Bits cannot come back from 0 to 1: the read-back fails, which is critical.
            const u8 ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            // Offset 5 * b = 655360 is the start of block 5, which format has just programmed. On
            // erased flash the same 0xFF bytes would read back as written and nothing would fail.
            EXPECT_EQ(mtd.writeBytes(ones, 5 * b, 4), hffsWriteFailed);
            char text1[HffsMtdBase::kErrorTextSize];
            char text2[HffsMtdBase::kErrorTextSize];
            mtd.getErrorStrings(text1, text2);
            EXPECT_EQ(std::string(text1).rfind("Flash Write Failed (", 0), 0U) << text1;
            mtd.getErrorStrings(text1, text2);
            EXPECT_STREQ(text1, "") << "each text is given once";
        }));
        // Exactly one call means that the erase, format and identify before the bad write raised
        // none.
        EXPECT_EQ(g_criticalCalls, 1);
        EXPECT_EQ(hffsCheckDriveUnusable(), 1);
    }
    hffs::clearUnusable();
}

}  // namespace
