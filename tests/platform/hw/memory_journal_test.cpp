// The memories' journal: what a host power loss leaves of the memory files is what a power cut at
// some write would have left, never a later write without an earlier one, and never less than
// what was synced.
#include "memory_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hw/memories.h"
#include "testsupport/temp_dir.h"

namespace {

using hw::MemoryJournal;

constexpr std::uint32_t kSramSize = 64u << 10;
constexpr std::uint32_t kNorSize = 32u << 20;
constexpr std::uint32_t kBase = hw::NorFlash::kBase;

// A battery-backed RAM and a NOR flash on one journal, as the board holds them; reopening replays
// the journal into the files as the board's start does.
struct Memories {
    explicit Memories(const std::string& dir) {
        std::string error;
        EXPECT_TRUE(journal.open(dir + "/memories.journal", 1u << 20, &error)) << error;
        EXPECT_TRUE(sram.open(dir + "/sram.bin", kSramSize, &error, &journal)) << error;
        EXPECT_TRUE(nor.open(dir + "/nor.bin", kNorSize, &error, {}, &journal)) << error;
        journal.replay([this](MemoryJournal::Device device, std::uint32_t offset, const std::uint8_t* bytes,
                              std::uint32_t length, std::uint8_t fill) {
            if (device == MemoryJournal::kSram) {
                sram.apply(offset, bytes, length, fill);
            } else {
                nor.apply(offset, bytes, length, fill);
            }
        });
        EXPECT_TRUE(checkpoint());
    }
    bool checkpoint() {
        bool ok = false;
        nor.holdWrites([&] { ok = journal.checkpoint([&] { return sram.writeBack() && nor.writeBackHeld(); }); });
        return ok;
    }
    void sramWrite(std::uint32_t offset, std::uint8_t value) {
        sram.data()[offset] = value;
        sram.noteWritten(offset, 1);
    }
    MemoryJournal journal;
    hw::Sram sram;
    hw::NorFlash nor;
};

// One write of the scenario below, numbered in the order made.
struct Write {
    bool toNor;
    std::uint32_t offset;
    std::uint16_t value;
};

std::vector<Write> scenario() {
    std::vector<Write> writes;
    std::mt19937 random(7);
    for (std::uint16_t n = 1; n <= 3000; ++n) {
        // Runs of flash words one after the other (they join one record), and RAM bytes between.
        if (n % 7 == 0) {
            writes.push_back(
                {false, static_cast<std::uint32_t>(random() % kSramSize), static_cast<std::uint16_t>(n & 0xFF)});
        } else {
            writes.push_back({true, 0x40000u + 2u * n, n});
        }
    }
    return writes;
}

void make(Memories& m, const Write& w) {
    if (w.toNor) {
        ASSERT_TRUE(m.nor.programWord(kBase + w.offset, w.value));
    } else {
        m.sramWrite(w.offset, static_cast<std::uint8_t>(w.value));
    }
}

// How many of the scenario's writes the memories hold: they must hold a prefix of them whole.
std::size_t prefixHeld(Memories& m, const std::vector<Write>& writes) {
    std::size_t held = 0;
    while (held < writes.size()) {
        const Write& w = writes[held];
        if (!w.toNor) {
            ++held;  // a RAM byte is checked by the flash words around it
            continue;
        }
        if (m.nor.readWord(kBase + w.offset) != w.value) break;
        ++held;
    }
    for (std::size_t i = held; i < writes.size(); ++i) {
        if (writes[i].toNor)
            EXPECT_EQ(m.nor.readWord(kBase + writes[i].offset), 0xFFFF) << "write " << i + 1 << " of " << held;
    }
    return held;
}

class MemoryJournalTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(MemoryJournalTest, AHostPowerLossKeepsWhatWasSyncedAndAnUnbrokenRunAfterIt) {
    const std::vector<Write> writes = scenario();
    const std::size_t syncedAt = 1000;
    // What a loss keeps of the pages written since the sync: none, all, and random subsets.
    struct Loss {
        const char* name;
        std::function<bool(std::uint32_t)> keep;
    };
    std::mt19937 random(11);
    const Loss losses[] = {
        {"none", [](std::uint32_t) { return false; }},
        {"all", [](std::uint32_t) { return true; }},
        {"every other", [](std::uint32_t page) { return page % 2 == 1; }},
        {"random", [&random](std::uint32_t) { return random() % 2 == 0; }},
        {"first only", [](std::uint32_t page) { return page == 0; }},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        testsupport::TempDir state;
        {
            Memories m(state.path().string());
            for (std::size_t i = 0; i < writes.size(); ++i) {
                make(m, writes[i]);
                if (i + 1 == syncedAt) ASSERT_TRUE(m.journal.sync());
            }
            ASSERT_GT(m.journal.loseUnsynced(loss.keep), 1u);
        }
        Memories after(state.path().string());
        const std::size_t held = prefixHeld(after, writes);
        EXPECT_GE(held, syncedAt);
        if (std::string(loss.name) == "all") EXPECT_EQ(held, writes.size());
        if (std::string(loss.name) == "none") EXPECT_LT(held, syncedAt + 10);
    }
}

TEST_F(MemoryJournalTest, AKilledProcessLosesNothingElseOnlyWhatWasNotSyncedInTestMode) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop unsynced" : "kept by the host");
        testsupport::TempDir state;
        {
            Memories m(state.path().string());
            m.journal.setDropUnsynced(drop);
            ASSERT_TRUE(m.nor.programWord(kBase + 0x100, 0x1234));
            m.sramWrite(10, 0x5A);
            ASSERT_TRUE(m.journal.sync());
            ASSERT_TRUE(m.nor.programWord(kBase + 0x102, 0x5678));
            ASSERT_TRUE(m.nor.eraseSector(kBase + 0x20000));
            m.sramWrite(11, 0xA5);
        }  // gone without a sync or checkpoint, as a killed process
        Memories after(state.path().string());
        EXPECT_EQ(after.nor.readWord(kBase + 0x100), 0x1234);
        EXPECT_EQ(after.sram.data()[10], 0x5A);
        EXPECT_EQ(after.nor.readWord(kBase + 0x102), drop ? 0xFFFF : 0x5678);
        EXPECT_EQ(after.sram.data()[11], drop ? 0x00 : 0xA5);
    }
}

TEST_F(MemoryJournalTest, TheFilesChangeOnlyAtACheckpointAndAFullJournalGrows) {
    Memories m(dir.path().string());
    ASSERT_TRUE(m.nor.eraseSector(kBase));
    std::vector<std::uint8_t> bytes(4096, 0x00);
    // Far more than the journal's first size, in records that do not join.
    for (std::uint32_t n = 0; n < 600; ++n) ASSERT_TRUE(m.nor.program(kBase + 0x100000 + n * 8192, bytes.data(), 4096));
    m.sramWrite(5, 0x77);
    ASSERT_TRUE(m.journal.sync());
    EXPECT_TRUE(m.journal.full());
    const auto onDisk = [this] {
        std::FILE* f = std::fopen((dir.path() / "sram.bin").c_str(), "rb");
        std::fseek(f, 5, SEEK_SET);
        const int byte = std::fgetc(f);
        std::fclose(f);
        return byte;
    };
    EXPECT_EQ(onDisk(), 0x00);  // sram.bin still holds what the last checkpoint wrote
    ASSERT_TRUE(m.checkpoint());
    EXPECT_EQ(onDisk(), 0x77);
    EXPECT_FALSE(m.journal.full());
    EXPECT_EQ(m.journal.unsyncedBytes(), 0u);
}

TEST_F(MemoryJournalTest, ATornRecordEndsTheReplay) {
    {
        Memories m(dir.path().string());
        ASSERT_TRUE(m.nor.programWord(kBase + 0x10, 0x1111));
        m.sramWrite(0, 1);  // a record of its own between the two flash words
        ASSERT_TRUE(m.nor.programWord(kBase + 0x20, 0x2222));
        ASSERT_TRUE(m.journal.sync());
    }
    // Garble one byte of the second record's data: it and all after it are dropped.
    {
        std::FILE* f = std::fopen((dir.path() / "memories.journal").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 4096 + 40 + 32, SEEK_SET);  // first record: 32 + 8, then the second's head
        std::fputc(0x42, f);
        std::fclose(f);
    }
    Memories after(dir.path().string());
    EXPECT_EQ(after.nor.readWord(kBase + 0x10), 0x1111);
    EXPECT_EQ(after.sram.data()[0], 0);
    EXPECT_EQ(after.nor.readWord(kBase + 0x20), 0xFFFF);
}

TEST_F(MemoryJournalTest, RecordsLeftOverFromBeforeACheckpointAreNotReplayed) {
    {
        Memories m(dir.path().string());
        ASSERT_TRUE(m.nor.programWord(kBase + 0x10, 0x1111));  // 32 + 8 bytes, as the RAM write below
        m.sramWrite(0, 1);
        ASSERT_TRUE(m.checkpoint());
        m.sramWrite(0, 2);  // takes the first record's place; the old second record follows it
        ASSERT_TRUE(m.journal.sync());
    }
    Memories after(dir.path().string());
    EXPECT_EQ(after.sram.data()[0], 2);
}

}  // namespace
