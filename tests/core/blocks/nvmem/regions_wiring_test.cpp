/*
 * Checks where the memory regions start and how the security area and the graphical wiring region
 * take writes, erases and reads. The security area lies in the memory window and can be read by
 * pointer at once. The wiring region lies in NOR flash: it must be erased before 0 bits can become
 * 1 again, and the erase has to run in a board task. Both kinds of write answer 0 when done and 1
 * when refused or failed, and must outlast a restart.
 */
#include <cstring>
#include <vector>

#include "hw/sim_board.h"
#include "nv_board_fixture.h"
#include "nvmem/graphical_wiring.h"
#include "nvmem/nv_map.h"
#include "nvmem/security_area.h"

namespace {

using RegionTest = NvBoardTest;

TEST_F(RegionTest, RegionStartsFollowTheMap) {
    EXPECT_EQ(get_security_start_addr(), window() + 0x90000);
    EXPECT_EQ(get_HFFS_non_vol_memory_region_addr(), window() + 0x110000);
    // The pool starts 0x1F4 = 500 bytes after the region before it and runs to the end of the
    // window.
    EXPECT_EQ(get_mkt_nv_memory_pool_region_addr(), window() + 0x1101F4);
    EXPECT_EQ(get_mkt_nv_memory_pool_region_size(), nvRamGetSize() - 0x1101F4);
}

// The last argument asks for a clear. The area has 524288 bytes, so 524272 + 16 just fits, and
// 0xFFFFFFF8 + 16, which wraps to 8, must be refused.
TEST_F(RegionTest, SecurityWritesAreBoundedAndClearEmptiesTheWholeArea) {
    const std::vector<u8> data(16, 0xAB);
    EXPECT_EQ(sysWriteSecurity(data.data(), 524272, 16, 0), 0);
    EXPECT_EQ(std::memcmp(sysReadSecurity(524272), data.data(), 16), 0);
    EXPECT_EQ(sysWriteSecurity(data.data(), 524273, 16, 0), 1);
    EXPECT_EQ(sysWriteSecurity(data.data(), 0xFFFFFFF8u, 16, 0), 1);
    EXPECT_EQ(sysWriteSecurity(data.data(), 0, 524289, 1), 1);  // too long even to clear
    EXPECT_EQ(sysReadSecurity(524272)[0], 0xAB);

    // A clear takes no data and empties the whole area, whatever valid offset and length come with
    // it.
    EXPECT_EQ(sysWriteSecurity(nullptr, 7, 3, 1), 0);
    const u8* area = sysReadSecurity(0);
    ASSERT_NE(area, nullptr);
    std::vector<u8> zeros(kSecuritySize, 0);
    EXPECT_EQ(std::memcmp(area, zeros.data(), kSecuritySize), 0);
    EXPECT_EQ(sysReadSecurity(524287), area + 524287);
    EXPECT_EQ(sysReadSecurity(524288), nullptr);
}

class RegionsWiring : public NvBoardTest {
protected:
    // An erase waits for the chip on the kernel clock, so it runs in a task.
    int eraseWiring() {
        // A value that differs from the 0 and 1 expected of the write, so a task that never ran is
        // not taken for a successful erase.
        int rc = 99;
        EXPECT_TRUE(board().runInTask([&] { rc = sysWriteGraphicalWiring(nullptr, 0, 0, 1); }));
        return rc;
    }
};

// A read gives a pointer to two bytes. A refused one becomes an empty vector, which the tests can
// compare like the others.
std::vector<u8> readWiring(u32 offset) {
    const u8* p = sysReadGraphicalWiring(offset);
    return p == nullptr ? std::vector<u8>{} : std::vector<u8>{p[0], p[1]};
}

// While the flash is blank, reads come from a built-in layout of 86 bytes, offsets 0 to 85, and
// from the erased flash after it. The pair at 85 therefore takes one byte from each.
TEST_F(RegionsWiring, BlankRegionReadsTheDefaultLayoutThenFlash) {
    ASSERT_EQ(eraseWiring(), 0);
    EXPECT_EQ(readWiring(0), (std::vector<u8>{0x01, 0x02}));
    EXPECT_EQ(readWiring(10), (std::vector<u8>{0x00, 0x00}));
    EXPECT_EQ(readWiring(85), (std::vector<u8>{0x00, 0xFF}));  // the layout ends inside the pair
    EXPECT_EQ(readWiring(86), (std::vector<u8>{0xFF, 0xFF}));
    EXPECT_EQ(readWiring(131070), (std::vector<u8>{0xFF, 0xFF}));
    EXPECT_TRUE(readWiring(131071).empty());  // its second byte would leave the region
    EXPECT_TRUE(readWiring(131072).empty());
    EXPECT_EQ(wiring_used, 131070u);
}

TEST_F(RegionsWiring, WrittenLayoutReadsBackAndSurvivesARestart) {
    ASSERT_EQ(eraseWiring(), 0);
    std::vector<u8> layout(3001);
    for (std::size_t i = 0; i < layout.size(); ++i) layout[i] = static_cast<u8>(i * 13 + 7);
    // Written from offset 1, so the byte at offset n is layout[n - 1] and byte 0 stays erased. The
    // write ends at 1 + 3001 = 3002.
    ASSERT_EQ(sysWriteGraphicalWiring(layout.data(), 1, static_cast<u32>(layout.size()), 0), 0);
    EXPECT_GE(wiring_used, 3002u);
    restart();
    for (u32 offset : {1u, 2u, 999u, 3000u}) {
        EXPECT_EQ(readWiring(offset), (std::vector<u8>{layout[offset - 1], layout[offset]})) << offset;
    }
    EXPECT_EQ(readWiring(0)[0], 0xFF);  // no longer blank: byte 0 comes from flash
}

TEST_F(RegionsWiring, RangeAndProgrammingFailuresAreReported) {
    ASSERT_EQ(eraseWiring(), 0);
    const std::vector<u8> ones(8, 0x0F), other(8, 0xF0);
    // 131065 + 8 is 131073, one byte past the region; the next sum wraps to 4.
    EXPECT_EQ(sysWriteGraphicalWiring(ones.data(), 131065, 8, 0), 1);
    EXPECT_EQ(sysWriteGraphicalWiring(ones.data(), 0xFFFFFFFCu, 8, 0), 1);
    ASSERT_EQ(sysWriteGraphicalWiring(ones.data(), 200, 8, 0), 0);
    // NOR cannot turn 0 bits back into 1 without an erase.
    EXPECT_EQ(sysWriteGraphicalWiring(other.data(), 200, 8, 0), 1);
    // After the erase all bits are 1 again, so the same data that failed can now be programmed.
    ASSERT_EQ(eraseWiring(), 0);
    EXPECT_EQ(sysWriteGraphicalWiring(other.data(), 200, 8, 0), 0);
    EXPECT_EQ(readWiring(200), (std::vector<u8>{0xF0, 0xF0}));
}

// A security or wiring write is answered as done: a host power loss right after it, keeping
// nothing not synced, keeps it.
TEST_F(RegionsWiring, SecurityAndWiringWritesAreOnTheDiskWhenAnswered) {
    const std::vector<u8> text = {'u', 's', 'e', 'r', 's'};
    ASSERT_EQ(sysWriteSecurity(text.data(), 40, static_cast<u32>(text.size()), 0), 0);
    // The callback picks which unsynced writes survive. Answering false for each one keeps none,
    // so what the restart finds had been synced before the write returned.
    hw::loseUnsyncedMemoryWrites([](std::uint32_t) { return false; });
    restart();
    const u8* security = sysReadSecurity(40);
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(std::vector<u8>(security, security + text.size()), text);

    const std::vector<u8> layout = {0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(sysWriteGraphicalWiring(layout.data(), 300, static_cast<u32>(layout.size()), 0), 0);
    hw::loseUnsyncedMemoryWrites([](std::uint32_t) { return false; });
    restart();
    EXPECT_EQ(readWiring(300), (std::vector<u8>{0x01, 0x02}));
}

}  // namespace
