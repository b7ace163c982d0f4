// The user-to-raw map of a block on its own: its table stops at its entry limit and keeps what it
// holds.
#include <gtest/gtest.h>

#include "hffs/hffs_user_map.h"

namespace {

// Regions of 4 bytes with 2 user bytes between them: entry i (i >= 1) starts at user offset 2 * i
// with 4 * i bytes skipped before it.
u32 rawStartOf(u32 region) { return region * 6; }

TEST(HffsUserMapTest, TableRefusesEntriesBeyondItsLimitAndKeepsThoseItHolds) {
    HffsUserToRawMap map;
    ASSERT_EQ(map.init(), hffsOk);
    u32 user = 0;
    ASSERT_EQ(map.newSkipEntry(0, 4, &user), hffsOk);  // adjoins {0, 0}: one entry still
    for (u32 region = 1; region < HffsUserToRawMap::kMaxEntries; ++region) {
        ASSERT_EQ(map.newSkipEntry(rawStartOf(region), 4, &user), hffsOk) << region;
        ASSERT_EQ(user, region * 2) << region;
    }
    ASSERT_EQ(map.entryCount(), HffsUserToRawMap::kMaxEntries);

    const u32 last = HffsUserToRawMap::kMaxEntries - 1;
    EXPECT_EQ(map.newSkipEntry(rawStartOf(last + 1), 4, &user), hffsNoMemory);
    EXPECT_EQ(map.entryCount(), HffsUserToRawMap::kMaxEntries);
    EXPECT_EQ(map.newSkipEntry(rawStartOf(last) + 4, 4, &user), hffsOk) << "an adjoining region still grows the last";
    EXPECT_EQ(map.entryCount(), HffsUserToRawMap::kMaxEntries);

    struct Case {
        u32 user, raw;
        i32 next;
    };
    const Case cases[] = {
        {0, 4, 2},
        {3, 11, 4},
        {2 * 40000 + 1, 2 * 40000 + 1 + 4 * 40001, 2 * 40001},
        {2 * last + 5, 2 * last + 5 + 4 * (last + 2), -1},
    };
    for (const Case& c : cases) {
        u32 raw = 0;
        i32 next = 0;
        ASSERT_EQ(map.userOffsetToRaw(c.user, &raw, &next), hffsOk) << c.user;
        EXPECT_EQ(raw, c.raw) << c.user;
        EXPECT_EQ(next, c.next) << c.user;
    }
    u32 skipped = 0;
    ASSERT_EQ(map.nonUserSize(&skipped), hffsOk);
    EXPECT_EQ(skipped, 4 * (last + 2));
}

}  // namespace
