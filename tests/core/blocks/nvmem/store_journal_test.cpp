// What the battery-backed RAM's stores cost the memories' journal: only the bytes a store changes
// are journalled, so a store that changes nothing costs no record and no sync (an idle instrument
// rewrites much of what it holds), and what is journalled still puts back every byte stored.
#include <cstring>
#include <functional>
#include <vector>

#include "hw/sim_board.h"
#include "nv_board_fixture.h"
#include "nvmem/eeprom.h"
#include "nvmem/fram.h"
#include "nvmem/security_area.h"

namespace {

using StoreJournalTest = NvBoardTest;

constexpr u32 kStoreBytes = 64;

std::vector<u8> pattern(u8 seed) {
    std::vector<u8> v(kStoreBytes);
    for (u32 i = 0; i < kStoreBytes; ++i) v[i] = static_cast<u8>(seed + 7 * i);
    return v;
}

// Each way a store reaches the battery-backed RAM; read gives the bytes it holds.
struct Writer {
    const char* what;
    std::function<int(const std::vector<u8>&)> write;  // 0 when stored
    std::function<std::vector<u8>()> read;
};

std::vector<Writer> writers() {
    constexpr u32 kAt = 4096;
    const auto bytes = [](const u8* p) {
        return p != nullptr ? std::vector<u8>(p, p + kStoreBytes) : std::vector<u8>{};
    };
    return {
        {"an EEPROM page write", [](const std::vector<u8>& v) { return eeprom_page_write(kAt, v.data(), kStoreBytes); },
         [bytes] { return bytes(eeprom_n_byte_read(kAt, kStoreBytes)); }},
        {"an FRAM write of both copies",
         [](const std::vector<u8>& v) { return fram_n_byte_write(kAt, v.data(), kStoreBytes); },
         [bytes] { return bytes(fram_n_byte_read(FRAM_SECONDARY, kAt, kStoreBytes)); }},
        {"a security area write",
         [](const std::vector<u8>& v) { return sysWriteSecurity(v.data(), kAt, kStoreBytes, 0); },
         [bytes] { return bytes(sysReadSecurity(kAt)); }},
    };
}

TEST_F(StoreJournalTest, AStoreThatChangesNothingCostsNoRecordAndNoSync) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(w.write(pattern(1)), 0);
        ASSERT_TRUE(sysMemoriesSync());
        const hw::MemoryCounts before = hw::memoryCounts();
        ASSERT_EQ(w.write(pattern(1)), 0);
        ASSERT_TRUE(sysMemoriesSync());
        const hw::MemoryCounts after = hw::memoryCounts();
        EXPECT_EQ(after.writes, before.writes);
        EXPECT_EQ(after.syncs, before.syncs);
        EXPECT_EQ(w.read(), pattern(1));
    }
}

TEST_F(StoreJournalTest, AStoreJournalsOnlyTheBytesItChanges) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(w.write(pattern(2)), 0);
        ASSERT_TRUE(sysMemoriesSync());
        const hw::MemoryCounts whole = hw::memoryCounts();
        ASSERT_EQ(w.write(pattern(3)), 0);  // every byte changes
        ASSERT_TRUE(sysMemoriesSync());
        const hw::MemoryCounts one = hw::memoryCounts();
        std::vector<u8> changed = pattern(3);
        changed[kStoreBytes / 2] ^= 0xFF;
        ASSERT_EQ(w.write(changed), 0);
        ASSERT_TRUE(sysMemoriesSync());
        const hw::MemoryCounts after = hw::memoryCounts();
        EXPECT_GE(after.writes - one.writes, 1u);
        EXPECT_LT(after.bytesSynced - one.bytesSynced, (one.bytesSynced - whole.bytesSynced) / 2);
    }
}

// The journal holds only the changed bytes of the last stores; a host power loss after the sync
// (the memory files hold the earlier contents) still leaves every byte as stored last.
TEST_F(StoreJournalTest, AHostPowerLossAfterTheSyncKeepsEveryByteOfAPartlyChangedStore) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(w.write(pattern(4)), 0);
        restart();  // the files hold pattern 4
        std::vector<u8> changed = pattern(4);
        for (u32 i = 10; i < 20; ++i) changed[i] = static_cast<u8>(~changed[i]);
        changed[kStoreBytes - 1] = 0;
        ASSERT_EQ(w.write(changed), 0);
        ASSERT_TRUE(sysMemoriesSync());
        hw::loseUnsyncedMemoryWrites([](std::uint32_t) { return false; });
        restart();
        EXPECT_EQ(w.read(), changed);
    }
}

}  // namespace
