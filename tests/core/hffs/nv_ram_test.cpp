// The battery-backed store of the groups' modify times: its byte layout, validation with repair
// from the spare copy, re-initialisation, and a store that was given no room.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "hffs/hffs_encoding.h"
#include "hffs/hffs_nv_ram.h"
#include "hffs/hffs_status.h"
#include "hffs_log_fixture.h"

namespace {

// Checks the modify-time store by constructing it over a plain byte array and looking at the raw
// bytes as well as its getters. The constructor does the validation, so building a second store
// over the same array plays the part of a restart, and the fixture's log tells a silent repair
// from a reported re-initialisation. Two 128-byte copies lie back to back: a 16-bit group count, a
// 16-bit zero, thirty 32-bit times from offset 4 and a checksum at 124.
class HffsNvRamTest : public hffs_test::HffsLogFixture {
protected:
    std::array<u8, 500> region{};
};

TEST_F(HffsNvRamTest, FreshRegionIsReinitialisedWithErrorFourteen) {
    region.fill(0xA5);
    HffsVxZelphNonVolRam nv(region.data(), static_cast<u32>(region.size()));
    EXPECT_TRUE(logged("HFFS - Failed to verify NV RAM data"));
    for (u32 copy : {0U, 128U}) {
        EXPECT_EQ(hffsExtractUint16(region.data() + copy), 30);
        EXPECT_EQ(hffsExtractUint16(region.data() + copy + 2), 0);
        EXPECT_EQ(hffsExtractUint32(region.data() + copy + 4), 0U);
        EXPECT_EQ(hffsExtractUint32(region.data() + copy + 124), 72U);
    }
    // The copies fill bytes 0 to 255, so this is the first byte after them and must still hold the
    // fill value.
    EXPECT_EQ(region[256], 0xA5) << "nothing beyond the two copies is touched";
}

TEST_F(HffsNvRamTest, TimesAreBigEndianInBothCopiesAndSurviveARestart) {
    {
        HffsVxZelphNonVolRam nv(region.data(), static_cast<u32>(region.size()));
        EXPECT_EQ(nv.setModifyTime(0, 0x01020304), hffsOk);
        EXPECT_EQ(nv.setModifyTime(29, 1700000000), hffsOk);
        // Valid groups run from 0 to 29; group 30 would land at 4 + 30 * 4 = 124, on the checksum.
        EXPECT_EQ(nv.setModifyTime(30, 5), hffsGroupOutOfRange);
    }
    EXPECT_EQ(region[4], 0x01);
    EXPECT_EQ(region[7], 0x04);
    EXPECT_EQ(hffsExtractUint32(region.data() + 128 + 4 + 29 * 4), 1700000000U);
    // The checksum is 72 plus the sum of the times, here 72 + 16909060 + 1700000000 = 1716909132.
    EXPECT_EQ(hffsExtractUint32(region.data() + 124), 72U + 0x01020304U + 1700000000U);
    // The first store started on an all-zero region, so its messages are dropped before the
    // restart is judged.
    clearLog();
    HffsVxZelphNonVolRam again(region.data(), static_cast<u32>(region.size()));
    EXPECT_FALSE(logged("NV RAM"));
    u32 t = 0;
    EXPECT_EQ(again.getModifyTime(29, &t), hffsOk);
    EXPECT_EQ(t, 1700000000U);
    EXPECT_EQ(again.getModifyTime(30, &t), hffsGroupOutOfRange);
}

TEST_F(HffsNvRamTest, ABadCopyIsRepairedFromTheOtherWithoutAnError) {
    {
        HffsVxZelphNonVolRam nv(region.data(), static_cast<u32>(region.size()));
        nv.setModifyTime(3, 777);
    }
    struct Case {
        u32 damaged;
        const char* what;
    } const cases[] = {{0 + 16, "first copy"}, {128 + 16, "second copy"}};
    for (const Case& c : cases) {
        // Offset 16 is 4 + 3 * 4, the top byte of group 3's time, so the flip turns 777 into
        // 0x40000309 in one copy. The second case relies on the first having been repaired, as one
        // good copy must remain.
        region[c.damaged] ^= 0x40;
        clearLog();
        HffsVxZelphNonVolRam nv(region.data(), static_cast<u32>(region.size()));
        EXPECT_FALSE(logged("NV RAM")) << c.what;
        u32 t = 0;
        nv.getModifyTime(3, &t);
        EXPECT_EQ(t, 777U) << c.what;
        EXPECT_TRUE(std::equal(region.begin(), region.begin() + 128, region.begin() + 128)) << c.what;
    }
}

TEST_F(HffsNvRamTest, NoRoomLogsErrorThirteenAndKeepsNothing) {
    HffsVxZelphNonVolRam none(nullptr, 500);
    HffsVxZelphNonVolRam small(region.data(), 0);
    EXPECT_TRUE(logged("HFFS - Failed to attach to NV RAM"));
    EXPECT_EQ(small.setModifyTime(1, 99), hffsOk);
    // Starting from 1 shows that the getter really stores the 0 and does not just leave the
    // variable alone.
    u32 t = 1;
    EXPECT_EQ(small.getModifyTime(1, &t), hffsOk);
    EXPECT_EQ(t, 0U);
    EXPECT_EQ(region[8], 0);
}

TEST_F(HffsNvRamTest, DiagnosticsListEveryGroup) {
    HffsVxZelphNonVolRam nv(region.data(), static_cast<u32>(region.size()));
    char buffer[4096] = {};
    std::FILE* file = fmemopen(buffer, sizeof buffer - 1, "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(nv.dumpNvRamDiags(file), hffsOk);
    // Closing flushes the stream into the buffer, so it must come before the text is read; the
    // byte held back from fmemopen keeps the final NUL.
    std::fclose(file);
    const std::string text(buffer);
    EXPECT_NE(text.find("\n  Modify-time group  0: "), std::string::npos);
    EXPECT_NE(text.find("\n  Modify-time group 29: "), std::string::npos);
    EXPECT_EQ(nv.dumpNvRamDiags(nullptr), hffsDiagsFailed);
}

}  // namespace
