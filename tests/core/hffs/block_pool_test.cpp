// The pool's index-linked lists: order, ends and count through every way in and out.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel/clock.h"
#include "testsupport/hffs_doubles.h"

namespace {

// Runs one list and one walker through a single growing and shrinking sequence, then starts a
// second list from the same pool. Each test gets a fresh drive, flash and six-block pool. After a
// change, the order helper turns the list into block indexes, so expectations read as plain number
// sequences, and checks both ends and the count on the way.
constexpr u32 kPoolB = 4096;

class HffsBlockPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        drive = std::make_unique<hffs_test::FakeDrive>();
        HffsMtdRamConfig config;
        config.blockSize = kPoolB;
        config.blockCount = 6;
        mtd = std::make_unique<HffsMtdRam>(drive.get(), config);
        pool = HffsBlockPool::make(mtd.get(), 6);
        ASSERT_TRUE(pool);
    }
    void TearDown() override {
        // Released in reverse of construction: the pool was made on the mtd, and the mtd on the
        // drive, both through raw pointers.
        pool.reset();
        mtd.reset();
        drive.reset();
        kernel::clockShutdown();
    }
    HffsBlock* b(u32 index) { return &pool->block(index); }
    // The list's blocks by index, first to last, and whether its ends and count agree with them.
    static std::vector<u32> order(const HffsBlockList& list) {
        std::vector<u32> indexes;
        const HffsBlock* last = nullptr;
        for (const HffsBlock* at = list.firstItem(); at != nullptr; at = HffsBlockList::after(at)) {
            // Blocks lie back to back, so address 8192 / 4096 gives index 2.
            indexes.push_back(at->whatBlockAddr() / kPoolB);
            last = at;
        }
        // On an empty list the loop never runs, so the last item must be null and the count 0.
        EXPECT_EQ(list.lastItem(), last);
        EXPECT_EQ(list.itemCount(), indexes.size());
        return indexes;
    }

    std::unique_ptr<hffs_test::FakeDrive> drive;
    std::unique_ptr<HffsMtdRam> mtd;
    HffsBlockPool::Owner pool;
};

TEST_F(HffsBlockPoolTest, ListsKeepOrderEndsAndCountThroughInsertsAndExtracts) {
    HffsBlockList list;
    EXPECT_EQ(order(list), std::vector<u32>{});
    list.add(b(1));
    list.add(b(2));
    HffsBlockListWalker walker(list);
    EXPECT_EQ(walker.nextItem(), b(1)) << "from before the first, the first is next";
    // Block 0 lands ahead of 1, so asking for the next item did not move the cursor onto it.
    walker.insertHere(b(0));
    EXPECT_EQ(order(list), (std::vector<u32>{0, 1, 2}));
    ASSERT_EQ(walker.locate(b(2)), b(2));
    walker.insertHere(b(3));
    EXPECT_EQ(order(list), (std::vector<u32>{0, 1, 2, 3})) << "inserted after the last, it is the last";
    ASSERT_EQ(walker.locate(b(1)), b(1));
    walker.insertHere(b(4));
    EXPECT_EQ(order(list), (std::vector<u32>{0, 1, 4, 2, 3}));
    EXPECT_EQ(walker.current(), b(1)) << "the cursor stays";

    // Rows build on each other, so their order matters. Extracting 4 from 1, 4, 2 moves the cursor
    // to its successor 2; extracting the last block, 3, leaves none.
    struct Extract {
        u32 index;
        u32 cursorAfter;  // 6: none
        std::vector<u32> left;
    } const extracts[] = {{0, 1, {1, 4, 2, 3}}, {3, 6, {1, 4, 2}}, {4, 2, {1, 2}}, {1, 2, {2}}, {2, 6, {}}};
    for (const Extract& e : extracts) {
        ASSERT_EQ(walker.locate(b(e.index)), b(e.index)) << e.index;
        EXPECT_EQ(walker.extractCurrent(), b(e.index));
        EXPECT_EQ(walker.current(), e.cursorAfter < 6 ? b(e.cursorAfter) : nullptr) << e.index;
        EXPECT_EQ(order(list), e.left) << e.index;
    }
    EXPECT_EQ(walker.locate(b(2)), nullptr) << "a block no longer listed is not found";
    EXPECT_EQ(walker.extractCurrent(), nullptr) << "nothing to extract before the first";

    // An emptied list takes blocks again at either end, and another list takes the extracted ones.
    list.addFront(b(5));
    list.add(b(0));
    list.addFront(b(4));
    EXPECT_EQ(order(list), (std::vector<u32>{4, 5, 0}));
    HffsBlockList other;
    other.add(b(1));
    other.addFront(b(2));
    EXPECT_EQ(order(other), (std::vector<u32>{2, 1}));
    // Filling the other list must not disturb this one, though both link blocks of one pool.
    EXPECT_EQ(order(list), (std::vector<u32>{4, 5, 0}));
}

}  // namespace
