// What the battery-backed RAM's stores cost the memories' journal: only the bytes a store changes
// are journalled, so a store that changes nothing costs no record and no sync (an idle instrument
// rewrites much of what it holds), and what is journalled still puts back every byte stored.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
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

// One memory file moved aside after a host power loss (a new flash drive, or a battery-backed
// memory put back as new): it starts as a new instrument's, and the other memory keeps what the
// journal held of it, synced and in the tail alike. The start says which file was made new.
TEST_F(StoreJournalTest, AMemoryFileMadeNewLeavesTheOtherMemorysJournalledWrites) {
    constexpr std::uint32_t kWord = hw::NorFlash::kBase + 0x180000;  // the reserved region
    for (const char* made : {"nor.bin", "sram.bin"}) {
        SCOPED_TRACE(made);
        restart();  // the files hold what came before
        ASSERT_EQ(eeprom_page_write(4096, pattern(5).data(), kStoreBytes), 0);
        ASSERT_TRUE(hw::boardNor().programWord(kWord, 0x1234));
        ASSERT_TRUE(sysMemoriesSync());
        ASSERT_EQ(eeprom_page_write(8192, pattern(6).data(), kStoreBytes), 0);  // in the tail alone
        ASSERT_TRUE(hw::boardNor().programWord(kWord + 2, 0x5678));
        hw::loseUnsyncedMemoryWrites([](std::uint32_t) { return true; });
        restartAfter([made](const std::string& stateDir) { std::filesystem::remove(stateDir + "/" + made); });
        const bool ramKept = std::string(made) == "nor.bin";
        const auto bytes = [](u32 at) {
            const u8* p = eeprom_n_byte_read(at, kStoreBytes);
            return std::vector<u8>(p, p + kStoreBytes);
        };
        EXPECT_EQ(bytes(4096) == pattern(5), ramKept);
        EXPECT_EQ(bytes(8192) == pattern(6), ramKept);
        EXPECT_EQ(hw::boardNor().readWord(kWord) == 0x1234, !ramKept);
        EXPECT_EQ(hw::boardNor().readWord(kWord + 2) == 0x5678, !ramKept);
        EXPECT_EQ(hw::memoryJournalLoss().rfind(std::string(made) + " was missing and is made new", 0), 0u)
            << hw::memoryJournalLoss();
    }
}

}  // namespace
