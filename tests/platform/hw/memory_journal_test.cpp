// The memories' journal: what a host power loss leaves of the memory files is what a power cut at
// some write would have left, never a later write without an earlier one, and never less than
// what was synced; no write of an earlier epoch or run is ever replayed, and what the journal
// cannot be trusted with is said.
#include "memory_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/crc.h"
#include "base/power_gate.h"
#include "hw/memories.h"
#include "journal_memories.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"

namespace {

using hw::MemoryJournal;
using namespace journaltest;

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
        // Runs of flash words one after the other (they join one tail record), and RAM bytes between.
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

int sramOnDisk(const std::string& dir, std::uint32_t offset) { return fileBytes(dir + "/sram.bin").at(offset); }

class MemoryJournalTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string path() const { return dir.path().string(); }
};

TEST_F(MemoryJournalTest, AHostPowerLossKeepsWhatWasSyncedAndAnUnbrokenRunAfterIt) {
    const std::vector<Write> writes = scenario();
    const std::size_t syncedAt = 1000;
    // What a loss keeps of the tail pages written since the sync: none, all, and random subsets.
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
            ASSERT_TRUE(m.checkpoint());
            for (std::size_t i = 0; i < writes.size(); ++i) {
                make(m, writes[i]);
                if (i + 1 == syncedAt) ASSERT_TRUE(m.journal.sync());
            }
            ASSERT_GT(m.journal.loseUnsynced(loss.keep), 1u);
        }
        Memories after(state.path().string());
        EXPECT_EQ(after.found.loss, "");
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
            ASSERT_TRUE(m.checkpoint());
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

// A killed process and a second one killed before its first sync: the tail the second start put
// back is written again, so the third start still finds it.
TEST_F(MemoryJournalTest, WhatTheTailPutBackSurvivesTheNextKill) {
    {
        Memories m(path());
        ASSERT_TRUE(m.checkpoint());
        m.sramWrite(20, 0x33);
        ASSERT_TRUE(m.nor.programWord(kBase + 0x200, 0x4455));
    }
    { Memories again(path()); }
    Memories after(path());
    EXPECT_EQ(after.sram.data()[20], 0x33);
    EXPECT_EQ(after.nor.readWord(kBase + 0x200), 0x4455);
}

// The tail begins anew after each sync, over the records of the one before. A record from before
// the sync that lies just where the new tail ends (records of one size) is never replayed over
// the newer value: here it would set byte 20 back to 1.
TEST_F(MemoryJournalTest, ATailRecordFromBeforeTheLastSyncIsNeverReplayed) {
    {
        Memories m(path());
        ASSERT_TRUE(m.checkpoint());
        m.sramWrite(10, 0xAA);
        m.sramWrite(20, 1);
        ASSERT_TRUE(m.journal.sync());
        m.sramWrite(20, 2);
    }  // killed
    Memories after(path());
    EXPECT_EQ(after.found.tailRecords, 1u);
    EXPECT_EQ(after.sram.data()[10], 0xAA);
    EXPECT_EQ(after.sram.data()[20], 2);
}

// A sync writes each byte written since the last one once, however often it changed, and a
// checkpoint writes only the pages written since the last one.
TEST_F(MemoryJournalTest, ASyncWritesEachChangedByteOnceAndACheckpointOnlyTheChangedPages) {
    Memories m(path());
    ASSERT_TRUE(m.checkpoint());
    for (int round = 0; round < 500; ++round) {
        for (std::uint32_t k = 0; k < 16; ++k) m.sramWrite(1000 + k, static_cast<std::uint8_t>(round + k));
    }
    EXPECT_LT(m.journal.unsyncedBytes(), 40u) << "16 bytes in one run";
    ASSERT_TRUE(m.journal.sync());
    const std::uint64_t batch = m.journal.counts().bytesSynced;
    EXPECT_LT(batch, 80u);
    // Another page, far from the first: the checkpoint writes the two pages and nothing else.
    m.sramWrite(40000, 0x77);
    putBytes(path() + "/sram.bin", 20000, {0xEE});  // a page nobody wrote: left as it is
    ASSERT_TRUE(m.checkpoint());
    EXPECT_EQ(sramOnDisk(path(), 1015), static_cast<std::uint8_t>(499 + 15));
    EXPECT_EQ(sramOnDisk(path(), 40000), 0x77);
    EXPECT_EQ(sramOnDisk(path(), 20000), 0xEE);
}

TEST_F(MemoryJournalTest, TheFilesChangeOnlyAtACheckpointAndAFullJournalGrows) {
    Memories m(path());
    ASSERT_TRUE(m.checkpoint());
    ASSERT_TRUE(m.nor.eraseSector(kBase));
    std::vector<std::uint8_t> bytes(4096);
    std::mt19937 random(3);
    // Far more than the journal's first size, in one batch, of bytes nothing packs.
    for (std::uint32_t n = 0; n < 600; ++n) {
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
        ASSERT_TRUE(m.nor.program(kBase + 0x100000 + n * 8192, bytes.data(), 4096));
    }
    m.sramWrite(5, 0x77);
    ASSERT_TRUE(m.journal.sync());
    EXPECT_TRUE(m.journal.full());
    EXPECT_EQ(sramOnDisk(path(), 5), 0x00);  // sram.bin still holds what the last checkpoint wrote
    ASSERT_TRUE(m.checkpoint());
    EXPECT_EQ(sramOnDisk(path(), 5), 0x77);
    EXPECT_FALSE(m.journal.full());
    EXPECT_EQ(m.journal.unsyncedBytes(), 0u);
}

// Batches pack (zlib): a checkpoint is due by what they hold, so that no start replays more than
// that, even when they take little room in the journal.
TEST_F(MemoryJournalTest, ACheckpointIsDueByWhatTheBatchesHoldHoweverWellTheyPack) {
    Memories m(path(), false, 32u << 20);
    ASSERT_TRUE(m.checkpoint());
    const std::vector<std::uint8_t> run(1u << 20, 0x00);
    for (std::uint32_t n = 0; n < 8; ++n) {
        EXPECT_FALSE(m.journal.full()) << n << " MiB";
        m.journal.append(MemoryJournal::kNor, 0x100000 + n * (1u << 20), run.data(),
                         static_cast<std::uint32_t>(run.size()));
        ASSERT_TRUE(m.journal.sync());
    }
    EXPECT_LT(m.journal.counts().bytesSynced, 1u << 20) << "packed";
    EXPECT_TRUE(m.journal.full());
    ASSERT_TRUE(m.checkpoint());
    EXPECT_FALSE(m.journal.full());
}

// Three syncs make three batches, one of them damaged. The batches before it are replayed, none
// after it; the tail, which begins anew after each sync, tells whether the damaged batch had been
// synced (then what it held is lost, and said) or still holds its writes (then they come back).
TEST_F(MemoryJournalTest, ABatchThatDoesNotCheckOutEndsTheReplay) {
    struct Case {
        const char* name;
        int damaged;        // the batch garbled
        bool writtenSince;  // a write after the last sync
        bool lost;          // the damaged batch's write is lost, and said
    };
    const Case cases[] = {
        {"the second", 2, false, true},
        {"the last, nothing written since", 3, false, false},
        {"the last, a write since", 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir state;
        const std::string at = state.path().string();
        std::vector<std::uint32_t> places;
        {
            Memories m(at);
            ASSERT_TRUE(m.checkpoint());
            const auto synced = [&] {
                places.push_back(hw::journal::kFirstBatch + static_cast<std::uint32_t>(m.journal.counts().bytesSynced));
                ASSERT_TRUE(m.journal.sync());
            };
            ASSERT_TRUE(m.nor.programWord(kBase + 0x10, 0x1111));
            synced();
            m.sramWrite(0, 1);
            synced();
            ASSERT_TRUE(m.nor.programWord(kBase + 0x20, 0x2222));
            synced();
            if (c.writtenSince) m.sramWrite(1, 2);
        }
        // The damaged batch's first data byte.
        putBytes(at + "/memories.journal",
                 places[c.damaged - 1] + hw::journal::kBatchHeadBytes + hw::journal::kEntryHeadBytes, {0x42});
        Memories after(at);
        EXPECT_EQ(after.nor.readWord(kBase + 0x10), 0x1111);
        EXPECT_EQ(after.sram.data()[0], c.damaged == 2 ? 0 : 1);
        EXPECT_EQ(after.nor.readWord(kBase + 0x20), c.lost ? 0xFFFF : 0x2222);
        EXPECT_EQ(after.sram.data()[1], 0) << "the tail follows a batch that was not replayed";
        EXPECT_EQ(after.found.loss.empty(), !c.lost) << after.found.loss;
    }
}

// The damages a journal may suffer: none of them replays a write of an earlier epoch, and each
// one that costs a synced write is said. The memories are then as the last checkpoint left them.
TEST_F(MemoryJournalTest, NoDamageReplaysAnOldWriteAndEveryLossIsSaid) {
    struct Damage {
        const char* name;
        std::function<void(const std::string& dir, const std::vector<std::uint8_t>& oldBatch)> apply;
        bool lost;  // the writes synced since the checkpoint are lost (and said)
    };
    const Damage damages[] = {
        {"none", [](const std::string&, const std::vector<std::uint8_t>&) {}, false},
        {"header torn",
         [](const std::string& d, const std::vector<std::uint8_t>&) { putBytes(d + "/memories.journal", 10, {0x5A}); },
         true},
        {"header zeroed",
         [](const std::string& d, const std::vector<std::uint8_t>&) {
             putBytes(d + "/memories.journal", 0, std::vector<std::uint8_t>(hw::journal::kHeaderBytes, 0));
         },
         true},
        {"an old epoch's batch right after the last",
         [](const std::string& d, const std::vector<std::uint8_t>& oldBatch) {
             // Moved to the place after the current epoch's one batch, numbered as its second.
             std::vector<std::uint8_t> moved = oldBatch;
             const std::uint32_t place =
                 load_be<std::uint32_t>(fileBytes(d + "/memories.journal").data() + hw::journal::kFirstBatch + 20) +
                 hw::journal::kFirstBatch + hw::journal::kBatchHeadBytes;
             store_be<std::uint32_t>(moved.data() + 4, 2);
             store_be<std::uint32_t>(moved.data() + 16, place);
             store_be<std::uint32_t>(moved.data() + 32, ~crc::crc32_update(0xFFFFFFFFu, moved.data(), 32));
             putBytes(d + "/memories.journal", place, moved);
         },
         false},
        {"tail records of the old epoch",
         [](const std::string& d, const std::vector<std::uint8_t>&) {
             const std::vector<std::uint8_t> old = fileBytes(d + "/old.tail");
             putBytes(d + "/memories.tail", 0, old);
         },
         false},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        testsupport::TempDir state;
        const std::string at = state.path().string();
        std::vector<std::uint8_t> oldBatch;
        {
            Memories m(at);
            ASSERT_TRUE(m.checkpoint());
            // The old epoch: a long run of batches, a tail, then a checkpoint (a lap of the journal).
            for (std::uint32_t n = 0; n < 40; ++n) {
                ASSERT_TRUE(m.nor.programWord(kBase + 0x1000 + 2 * n, static_cast<std::uint16_t>(0x0100 + n)));
                ASSERT_TRUE(m.journal.sync());
            }
            const std::vector<std::uint8_t> journalBytes = fileBytes(at + "/memories.journal");
            const std::uint32_t length = load_be<std::uint32_t>(journalBytes.data() + hw::journal::kFirstBatch + 20);
            oldBatch.assign(journalBytes.begin() + hw::journal::kFirstBatch,
                            journalBytes.begin() + hw::journal::kFirstBatch + hw::journal::kBatchHeadBytes + length);
            ASSERT_TRUE(m.nor.programWord(kBase + 0x3000, 0x0BAD));  // in the tail alone
            const std::vector<std::uint8_t> tail = fileBytes(at + "/memories.tail");
            std::ofstream(at + "/old.tail", std::ios::binary)
                .write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
            ASSERT_TRUE(m.checkpoint());
            // What undoes the old epoch's writes if any of them came back.
            ASSERT_TRUE(m.nor.eraseSector(kBase));
            ASSERT_TRUE(m.checkpoint());
            // The current epoch: one synced batch.
            ASSERT_TRUE(m.nor.programWord(kBase + 0x2000, 0x2222));
            ASSERT_TRUE(m.journal.sync());
        }
        damage.apply(at, oldBatch);
        Memories after(at);
        for (std::uint32_t n = 0; n < 40; ++n) EXPECT_EQ(after.nor.readWord(kBase + 0x1000 + 2 * n), 0xFFFF) << n;
        EXPECT_EQ(after.nor.readWord(kBase + 0x3000), 0xFFFF);
        EXPECT_EQ(after.nor.readWord(kBase + 0x2000), damage.lost ? 0xFFFF : 0x2222);
        EXPECT_EQ(after.found.loss.empty(), !damage.lost) << after.found.loss;
    }
}

// An untrusted journal is replaced at once: the writes after it reach the disk and come back.
TEST_F(MemoryJournalTest, AfterAnUntrustedJournalNewWritesAreKept) {
    {
        Memories m(path());
        ASSERT_TRUE(m.checkpoint());
        m.sramWrite(7, 7);
        ASSERT_TRUE(m.journal.sync());
    }
    putBytes(path() + "/memories.journal", 0, std::vector<std::uint8_t>(8, 0xFF));
    {
        Memories m(path());
        EXPECT_FALSE(m.found.loss.empty());
        EXPECT_EQ(m.sram.data()[7], 0);
        m.sramWrite(8, 8);
        ASSERT_TRUE(m.journal.sync());
    }
    Memories after(path());
    EXPECT_EQ(after.found.loss, "");
    EXPECT_EQ(after.sram.data()[8], 8);
}

// Version 1 bytes: a header and host-order records of 32 bytes with their epoch, data padded to 8.
struct V1 {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4096, 0);
    explicit V1(std::uint64_t epoch, bool header = true) : epoch_(epoch) {
        if (!header) return;
        store_le<std::uint32_t>(bytes.data(), 0x484A4D51u);
        store_le<std::uint32_t>(bytes.data() + 4, 1);
        store_le<std::uint64_t>(bytes.data() + 8, epoch);
        store_le<std::uint32_t>(bytes.data() + 16, crc::crc32_update(0xFFFFFFFFu, bytes.data(), 16));
    }
    void record(std::uint8_t device, std::uint32_t offset, const std::vector<std::uint8_t>& data,
                std::uint32_t length = 0) {
        std::uint8_t head[32] = {};
        store_le<std::uint32_t>(head, 0x524A4D51u);
        store_le<std::uint64_t>(head + 8, epoch_);
        store_le<std::uint32_t>(head + 16, offset);
        store_le<std::uint32_t>(head + 20, length != 0 ? length : static_cast<std::uint32_t>(data.size()));
        head[24] = device;
        const std::uint32_t dataCrc = crc::crc32_update(0xFFFFFFFFu, data.data(), data.size());
        store_le<std::uint32_t>(head + 4, crc::crc32_update(dataCrc, head + 8, 24));
        bytes.insert(bytes.end(), head, head + 32);
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.resize(bytes.size() + ((8 - data.size() % 8) % 8), 0);
    }
    std::uint64_t epoch_;
};

// A journal written before its layout changed: its records are replayed, and the first checkpoint
// puts them in the files and the journal in its new layout.
TEST_F(MemoryJournalTest, AVersionOneJournalIsReplayedAndReplaced) {
    { Memories m(path()); }  // the memory files
    V1 old(5);
    old.record(1, 300, {0xAB, 0xCD, 0xEF});
    old.record(2, 0x40000, {0xFF, 0xEE});  // cells as stored: complemented, so the word reads 0x0011
    std::ofstream(path() + "/memories.journal", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(old.bytes.data()), static_cast<std::streamsize>(old.bytes.size()));
    std::filesystem::remove(path() + "/memories.tail");
    {
        Memories m(path());
        EXPECT_EQ(m.found.found, hw::journal::Replay::Found::Old);
        EXPECT_EQ(m.sram.data()[301], 0xCD);
        EXPECT_EQ(m.nor.readWord(kBase + 0x40000), 0x0011);
        EXPECT_FALSE(m.journal.sync()) << "no batch goes over the old records before a checkpoint";
        ASSERT_TRUE(m.checkpoint());
        EXPECT_EQ(sramOnDisk(path(), 302), 0xEF);
    }
    Memories after(path());
    EXPECT_EQ(after.found.found, hw::journal::Replay::Found::Current);
    EXPECT_EQ(after.sram.data()[300], 0xAB);
    EXPECT_EQ(after.nor.readWord(kBase + 0x40000), 0x0011);
}

// Crafted version 1 journals of 8 KiB: a length that wraps when padded, and a zeroed header with
// an epoch-0 record. Neither crashes the start nor is applied; the second is said.
TEST_F(MemoryJournalTest, CraftedOldJournalsAreRefusedWithoutReadingPastThem) {
    struct Case {
        const char* name;
        V1 journal;
        bool said;
    };
    V1 wrap(1);
    wrap.record(1, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0xFFFFFFF9u);
    V1 zeroed(0, false);
    zeroed.record(1, 0, {9, 9});
    const Case cases[] = {{"a length that wraps", wrap, false}, {"zeroed header, epoch 0", zeroed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir state;
        const std::string at = state.path().string();
        { Memories m(at); }
        std::vector<std::uint8_t> bytes = c.journal.bytes;
        bytes.resize(8192, 0);
        std::ofstream(at + "/memories.journal", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        Memories after(at);
        EXPECT_EQ(after.sram.data()[0], 0);
        EXPECT_EQ(after.found.loss.empty(), !c.said) << after.found.loss;
    }
}

// A disk that refuses the journal's writes: the sync fails and says why, the writes stay for the
// next sync, which puts them on the disk once the disk takes them.
TEST_F(MemoryJournalTest, ASyncTheDiskRefusesFailsAndTheNextOneKeepsTheWrites) {
    struct Refusing : power_gate::Gate {
        bool refuse = true;
        power_gate::Verdict write(const char* device, std::uint64_t, std::uint32_t) override {
            return {refuse && std::string(device) == "host" ? power_gate::Verdict::Fail : power_gate::Verdict::Whole,
                    0};
        }
        void synced(const char*, std::uint64_t) override {}
        [[noreturn]] void cut() override { throw power_gate::PowerCut{0}; }
    } disk;
    {
        Memories m(path());
        ASSERT_TRUE(m.checkpoint());
        m.sramWrite(3, 0x33);
        power_gate::install(&disk);
        EXPECT_FALSE(m.journal.sync());
        EXPECT_FALSE(m.journal.refusal().empty());
        EXPECT_FALSE(m.checkpoint());
        disk.refuse = false;
        EXPECT_TRUE(m.journal.sync());
        EXPECT_EQ(m.journal.refusal(), "");
        power_gate::install(nullptr);
        m.journal.setDropUnsynced(true);
        m.sramWrite(4, 0x44);  // never synced: lost with the process in this mode
    }
    Memories after(path());
    EXPECT_EQ(after.sram.data()[3], 0x33);
    EXPECT_EQ(after.sram.data()[4], 0);
}

// The memory files and the journal get their whole space when they are made; an empty memory file
// is refused like any of the wrong size, naming it.
TEST_F(MemoryJournalTest, TheFilesAreReservedWhenMadeAndAnEmptyOneIsRefused) {
    {
        Memories m(path(), true);
        EXPECT_TRUE(m.journal.reservedAll());
        EXPECT_TRUE(m.sram.created() && m.sram.reserved() && m.nor.created() && m.nor.reserved());
    }
    for (const auto& [name, size] :
         {std::pair{"sram.bin", kSramSize}, std::pair{"nor.bin", kNorSize}, std::pair{"memories.journal", 1u << 20},
          std::pair{"memories.tail", MemoryJournal::kTailCapacity}}) {
        struct stat st {};
        ASSERT_EQ(::stat((path() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, size) << name;
    }
    std::ofstream(path() + "/sram.bin", std::ios::trunc);
    hw::Sram sram;
    std::string error;
    EXPECT_FALSE(sram.open(path() + "/sram.bin", kSramSize, &error));
    EXPECT_NE(error.find("sram.bin is 0 bytes but board.toml's memory.sram_size is"), std::string::npos) << error;
}

// The host's power goes at every moment of a run of answered writes and checkpoints, those inside
// the checkpoints included (each write of a memory file, each sync, the journal's new header): the
// memories come back as after some write, never one without those before it, and with every
// answered write. The writes go to pages of both memories; each pair is answered by a sync, and
// another pair then taken into a checkpoint, which must put the journal that covers them on the
// disk before the memory files, and the files before the journal starts anew.
TEST_F(MemoryJournalTest, AHostPowerLossInACheckpointKeepsEveryAnsweredWrite) {
    namespace power_cut = testsupport::power_cut;
    namespace journal = hw::journal;
    struct Action {
        enum Kind { SramByte, SramRun, NorWord, Sync, Checkpoint } kind;
        std::uint32_t at = 0;
        std::uint16_t value = 0;
    };
    // A run of RAM whose tail record spans pages, a byte after it: a loss that keeps some of the
    // pages but not all leaves a record that does not check out before one that does.
    constexpr std::uint32_t kRun = 3 * journal::kPage;
    std::vector<Action> actions = {{Action::SramRun, 8192, 0x5A}, {Action::SramByte, 60000, 0xA5}};
    for (std::uint16_t round = 1; round <= 2; ++round) {
        for (const Action::Kind answer : {Action::Sync, Action::Checkpoint}) {
            const std::uint16_t v = static_cast<std::uint16_t>(round * 16 + (answer == Action::Sync ? 0 : 8));
            actions.push_back({Action::SramByte, 100u + 8192u * v % 60000u, v});
            actions.push_back({Action::NorWord, 0x40000u + 0x2000u * v, v});
            actions.push_back({Action::SramByte, 30000u + 4096u * (v % 7), static_cast<std::uint16_t>(v + 1)});
            actions.push_back({answer});
        }
    }
    const auto state = [&](Memories& m) {
        std::vector<std::uint16_t> s;
        for (const Action& a : actions) {
            if (a.kind == Action::SramByte) s.push_back(m.sram.data()[a.at]);
            for (std::uint32_t k = 0; a.kind == Action::SramRun && k < kRun; k += 512)
                s.push_back(m.sram.data()[a.at + k]);
            if (a.kind == Action::NorWord) s.push_back(m.nor.readWord(kBase + a.at));
        }
        return s;
    };
    { Memories fresh(path()); }
    power_cut::SavedState saved;
    saved.save(path());
    std::unique_ptr<Memories> m;
    std::vector<std::vector<std::uint16_t>> model(actions.size() + 1);  // the state after each action
    bool modelled = false;
    power_cut::Scenario s;
    s.name = "checkpoints";
    s.restore = [&] {
        m.reset();
        saved.restore(path());
    };
    s.operation = [&] {
        m = std::make_unique<Memories>(path());
        if (!modelled) model[0] = state(*m);
        for (std::size_t n = 0; n < actions.size(); ++n) {
            const Action& a = actions[n];
            power_cut::step(static_cast<int>(n + 1));
            if (a.kind == Action::SramByte) {
                const auto byte = static_cast<std::uint8_t>(a.value);
                power_gate::store("sram", a.at, m->sram.data() + a.at, &byte, 1);
            } else if (a.kind == Action::SramRun) {
                const std::vector<std::uint8_t> run(kRun, static_cast<std::uint8_t>(a.value));
                power_gate::store("sram", a.at, m->sram.data() + a.at, run.data(), kRun);
            } else if (a.kind == Action::NorWord) {
                ASSERT_TRUE(m->nor.programWord(kBase + a.at, a.value));
            } else if (a.kind == Action::Sync) {
                ASSERT_TRUE(m->journal.sync());
            } else {
                ASSERT_TRUE(m->checkpoint());
            }
            if (!modelled) model[n + 1] = state(*m);
        }
        modelled = true;
    };
    s.lose_unsynced = [&](const std::function<bool(std::uint32_t)>& keep) { return m->journal.loseUnsynced(keep); };
    s.check_host_loss = [&](const power_cut::HostLoss& loss) {
        ASSERT_TRUE(modelled);
        m.reset();
        Memories after(path());
        EXPECT_EQ(after.found.loss, "");
        // The loss fell in action `step`: the state after any action from the last answer before it
        // on is allowed, nothing older and nothing out of order.
        const auto step = static_cast<std::size_t>(loss.step);
        std::size_t answered = 0;
        for (std::size_t n = 1; n < step; ++n) {
            if (actions[n - 1].kind == Action::Sync || actions[n - 1].kind == Action::Checkpoint) answered = n;
        }
        const std::vector<std::uint16_t> now = state(after);
        bool allowed = false;
        for (std::size_t j = answered; j <= step && !allowed; ++j) allowed = now == model[j];
        EXPECT_TRUE(allowed) << "in action " << step << " (" << loss.device << "), answered up to " << answered << ": "
                             << ::testing::PrintToString(now);
    };
    s.every_host_loss = true;
    power_cut::run_host_losses(s);
}

}  // namespace
