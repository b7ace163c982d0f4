// The recycler in manual time: free-pool order, the excluded block, the waits for a block and their
// time-outs, the mean erase count, and a block that will not erase.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hffs_log_fixture.h"
#include "testsupport/hffs_doubles.h"

namespace {

using hffs_test::FakeDrive;
using hffs_test::kTaskTicks1024;
using testsupport::runInTask;

// Runs body on a kernel task and returns the system-clock ticks it took.
u32 ticksOf(std::function<void()> body) {
    const u32 before = tickGet();
    EXPECT_TRUE(runInTask(std::move(body), kTaskTicks1024));
    return tickGet() - before;
}

constexpr u32 kRecyclerB = 4096;
constexpr u32 kBlocks = 10;

class HffsRecyclerTest : public hffs_test::HffsLogFixture {
protected:
    void SetUp() override {
        HffsLogFixture::SetUp();
        drive = std::make_unique<FakeDrive>();
        HffsMtdRamConfig config;
        config.blockSize = kRecyclerB;
        config.blockCount = kBlocks;
        config.atomicWriteAlignSize = 512;
        mtd = std::make_unique<HffsMtdRam>(drive.get(), config);
        blocks = HffsBlockPool::make(mtd.get(), kBlocks);
        recycler().init(84, 4000, drive.get());
        recycler().setNumEraseCounts(kBlocks);
    }
    void TearDown() override {
        EXPECT_TRUE(runInTask([&] { recycler().killTask(); }));  // the wait for the collector runs on the kernel clock
        drive.reset();
        mtd.reset();
        HffsLogFixture::TearDown();
    }
    HffsRecycler& recycler() { return drive->recycler; }
    // A formatted free block with the given erase count.
    HffsBlock* freeBlock(u32 index, u32 eraseCount) {
        HffsBlock* b = &blocks->block(index);
        b->setEraseCount(eraseCount - 1);
        EXPECT_EQ(b->format(0), hffsOk);
        return b;
    }
    // A block as found at start-up (identified), queued for erasing.
    HffsBlock* staleBlock(u32 index) {
        HffsBlock* b = &blocks->block(index);
        HffsBlockType type;
        u8 group;
        EXPECT_EQ(b->identify(&type, &group), hffsOk);
        recycler().addStaleBlock(b);
        return b;
    }

    std::unique_ptr<FakeDrive> drive;
    std::unique_ptr<HffsMtdRam> mtd;
    // The lists link blocks of one pool.
    HffsBlockPool::Owner blocks;
};

TEST_F(HffsRecyclerTest, FreePoolHandsOutTheLeastErasedNewestFirst) {
    HffsBlock* five = freeBlock(0, 5);
    HffsBlock* threeOld = freeBlock(1, 3);
    HffsBlock* threeNew = freeBlock(2, 3);
    for (HffsBlock* b : {five, threeOld, threeNew}) recycler().addFreeBlock(b);
    EXPECT_EQ(recycler().numFreeBlocks(), 3U);
    EXPECT_EQ(recycler().numFreeBytes(), 3 * kRecyclerB);
    for (HffsBlock* expected : {threeNew, threeOld, five}) {
        HffsBlock* got = nullptr;
        ASSERT_EQ(recycler().requestBlock(&got, nullptr), hffsOk);
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(recycler().numFreeBlocks(), 0U);
    EXPECT_EQ(recycler().numFreeBytes(), 0U);
}

TEST_F(HffsRecyclerTest, NothingToComeAnswersAtOnce) {
    HffsBlock* got = reinterpret_cast<HffsBlock*>(1);
    EXPECT_EQ(recycler().requestBlock(&got, nullptr), hffsNoFlashAvailable);
    EXPECT_EQ(got, nullptr);
}

TEST_F(HffsRecyclerTest, ExcludedBlockSkippedOrHandedOutOnTheRetry) {
    HffsBlock* first = freeBlock(0, 1);
    HffsBlock* second = freeBlock(1, 2);
    recycler().addFreeBlock(first);
    recycler().addFreeBlock(second);
    HffsBlock* got = nullptr;
    ASSERT_EQ(recycler().requestBlock(&got, first), hffsOk);
    EXPECT_EQ(got, second);

    // Alone in the pool, with nothing being erased: given out on the second try, 50 ms later.
    const u32 ticks = ticksOf([&] { EXPECT_EQ(recycler().requestBlock(&got, first), hffsOk); });
    EXPECT_EQ(got, first);
    EXPECT_GE(ticks, 3U);
    EXPECT_LT(ticks, 10U);
}

TEST_F(HffsRecyclerTest, BlockWithLostCountGetsTheMeanPlusOne) {
    // Nine valid headers summing to 905 over a region of ten blocks: mean 90 (90.5 truncated).
    recycler().noteEraseCount(905);
    HffsBlock* lost = staleBlock(0);  // erased flash: header invalid, count unknown
    EXPECT_EQ(lost->whatBlockType(), hffsBlockUnformatted);
    ASSERT_EQ(recycler().startCollecting(), hffsOk);
    EXPECT_EQ(drive->wearMean.load(), 90U);
    HffsBlock* got = nullptr;
    ASSERT_TRUE(runInTask([&] { EXPECT_EQ(recycler().requestBlock(&got, nullptr), hffsOk); }));
    ASSERT_EQ(got, lost);
    EXPECT_EQ(got->whatEraseCount(), 91U);
    EXPECT_EQ(mtd->eraseCount(0), 1U);
    EXPECT_EQ(recycler().sumEraseCounts(), 906U);
    EXPECT_EQ(drive->maxErase.load(), 91U);
    // Formatted: a restart finds it free with that count.
    const hffs_test::OwnedBlock again = hffs_test::ownBlock(mtd.get(), 0);
    HffsBlockType type;
    u8 group;
    ASSERT_EQ(again->identify(&type, &group), hffsOk);
    EXPECT_EQ(type, hffsBlockFormattedFree);
    EXPECT_EQ(again->whatEraseCount(), 91U);
}

TEST_F(HffsRecyclerTest, BlockThatWillNotEraseIsRetiredAndCollectingGoesOn) {
    mtd->setBadBlock(0, true);
    staleBlock(0);
    HffsBlock* good = staleBlock(1);
    EXPECT_EQ(recycler().numFreeBlocks(), 2U);
    ASSERT_EQ(recycler().startCollecting(), hffsOk);
    HffsBlock* got = nullptr;
    ASSERT_TRUE(runInTask([&] { EXPECT_EQ(recycler().requestBlock(&got, nullptr), hffsOk); }));
    EXPECT_EQ(got, good);
    EXPECT_TRUE(logged("HFFS - Recycler aborted. Block = 0x00000000, error -8"));
    EXPECT_TRUE(logged("RAM flash erase failed")) << "the device's own error text is logged too";
    EXPECT_EQ(recycler().numFreeBlocks(), 0U) << "the bad block is out of the counts";
    EXPECT_EQ(recycler().numUnerasedBlocks(), 0U);
    EXPECT_FALSE(recycler().collectorFailed());
    EXPECT_EQ(criticalCalls(), 0);
}

TEST_F(HffsRecyclerTest, StoppedCollectorMakesRequestsFailAtOnce) {
    staleBlock(0);
    staleBlock(1);
    mtd->failNthWrite(1);  // the first block's header (it carries its erase mark already): the format fails
    ASSERT_EQ(recycler().startCollecting(), hffsOk);
    ASSERT_TRUE(runInTask([&] {
        for (int i = 0; i < 20 && !recycler().collectorFailed(); ++i) pauseTime(100);
    }));
    ASSERT_TRUE(recycler().collectorFailed());
    EXPECT_TRUE(logged("HFFS - Recycler aborted. Block = 0x00000000, error -6"));
    EXPECT_EQ(recycler().numUnerasedBlocks(), 1U);
    HffsBlock* got = nullptr;
    const u32 ticks = ticksOf([&] { EXPECT_EQ(recycler().requestBlock(&got, nullptr), hffsNoFlashAvailable); });
    EXPECT_LE(ticks, 1U) << "no waiting under the drive lock for a block that cannot come";
}

TEST_F(HffsRecyclerTest, WaitingForABlockWarnsAfterAMinuteAndGivesUpAfterFive) {
    staleBlock(0);  // queued, but the collector never runs
    HffsBlock* got = nullptr;
    const u32 ticks = ticksOf([&] { EXPECT_EQ(recycler().requestBlock(&got, nullptr), hffsTooFewBlocks); });
    EXPECT_EQ(got, nullptr);
    EXPECT_TRUE(logged("HFFS - Waited 1 min for new block"));
    EXPECT_TRUE(logged("HFFS - Waited 5 mins for new block"));
    EXPECT_TRUE(logged("HFFS - Drive set unusable"));
    EXPECT_EQ(criticalCalls(), 1);
    const u64 rate = static_cast<u64>(sysClkRateGet());
    EXPECT_GE(ticks, 305 * rate);
    EXPECT_LE(ticks, 308 * rate);
}

}  // namespace
