// The journal's replay against what a state directory may hold: a loss the journal itself proves is
// said, and no journal or tail, however made, puts back what lies outside the memories or costs a
// start more than a bounded amount of work; a start told to stop leaves the journal as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/crc.h"
#include "journal_memories.h"
#include "memory_journal_format.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace journaltest;
namespace journal = hw::journal;

const journal::Limits kLimits{kSramSize, kNorSize, {}};
const std::uint64_t kBudget = journal::kWorkPerMemoryByte * (std::uint64_t{kSramSize} + kNorSize) + journal::kWorkFloor;

journal::Source sourceOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.size(), [&bytes](std::uint64_t offset, std::uint8_t* out, std::uint32_t length) {
                std::memcpy(out, bytes.data() + offset, length);
                return true;
            }};
}

// What a replay handed on: the entries, and the bytes they would put back.
struct Handed {
    std::vector<journal::Entry> entries;
    std::uint64_t bytes = 0;
    journal::EntrySink sink() {
        return [this](const journal::Entry& e, bool) {
            entries.push_back(e);
            bytes += e.length;
        };
    }
};

// A journal of this epoch made by hand: its header, then batches of the given entries.
struct Crafted {
    journal::Header header{7, 0x1234567890ABCDEFull};
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(journal::kFirstBatch, 0);
    Crafted() {
        const std::vector<std::uint8_t> h = journal::encodeHeader(header);
        std::copy(h.begin(), h.end(), bytes.begin());
    }
    std::uint32_t batches = 0;
    std::uint32_t addBatch(const std::vector<journal::Entry>& entries) {
        std::vector<std::uint8_t> payload;
        for (const journal::Entry& e : entries) journal::encodeEntry(e, payload);
        return add(journal::encodeBatch(header, 0, 0, payload));
    }
    // A batch made before, numbered and placed as the next one.
    std::uint32_t add(const std::vector<std::uint8_t>& batch) {
        const auto place = static_cast<std::uint32_t>(bytes.size());
        bytes.insert(bytes.end(), batch.begin(), batch.end());
        std::uint8_t* h = bytes.data() + place;
        store_be<std::uint32_t>(h + 4, ++batches);
        store_be<std::uint32_t>(h + 16, place);
        store_be<std::uint32_t>(h + 32, ~crc::crc32_update(0xFFFFFFFFu, h, 32));
        return place;
    }
};

journal::Entry fill(journal::Device device, std::uint32_t offset, std::uint32_t length, std::uint8_t value) {
    return {device, true, value, offset, length, nullptr};
}

// Eight syncs, then a host power loss that left no tail (the tail is never synced). A damaged batch
// followed by whole batches of the epoch had been synced: what it and the batches after it held is
// lost and said. The last batch damaged is followed by nothing that proves it was synced (a loss
// of the host's power while it was written looks the same): the memories are as the one before
// left them, and nothing is said.
TEST(JournalLosses, ABatchFollowedByLaterBatchesIsALossSaidWithoutATail) {
    struct Case {
        const char* name;
        int damaged;       // 0: none
        std::uint32_t at;  // in the damaged batch
        std::uint32_t replayed;
        bool said;
    };
    constexpr std::uint32_t kData = journal::kBatchHeadBytes + journal::kEntryHeadBytes;
    const Case cases[] = {
        {"none", 0, 0, 8, false},
        {"batch 5 of 8, a data byte", 5, kData, 4, true},
        {"batch 5 of 8, its head's sequence number", 5, 5, 4, true},
        {"batch 8 of 8, a data byte", 8, kData, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir state;
        const std::string at = state.path().string();
        std::vector<std::uint32_t> places;
        {
            Memories m(at);
            ASSERT_TRUE(m.checkpoint());
            for (std::uint16_t n = 1; n <= 8; ++n) {
                ASSERT_TRUE(m.nor.programWord(kBase + 0x100 * n, n));
                places.push_back(journal::kFirstBatch + static_cast<std::uint32_t>(m.journal.counts().bytesSynced));
                ASSERT_TRUE(m.journal.sync());
            }
            ASSERT_TRUE(m.nor.programWord(kBase + 0x1000, 0x0999));
            m.journal.loseUnsynced([](std::uint32_t) { return false; });
        }
        if (c.damaged != 0) {
            const std::uint64_t where = places[c.damaged - 1] + c.at;
            putBytes(at + "/memories.journal", where,
                     {static_cast<std::uint8_t>(fileBytes(at + "/memories.journal").at(where) ^ 0x04)});
        }
        Memories after(at);
        EXPECT_EQ(after.found.batches, c.replayed);
        for (std::uint16_t n = 1; n <= 8; ++n)
            EXPECT_EQ(after.nor.readWord(kBase + 0x100 * n), n <= c.replayed ? n : 0xFFFF) << n;
        EXPECT_EQ(after.nor.readWord(kBase + 0x1000), 0xFFFF);
        EXPECT_EQ(after.found.loss.empty(), !c.said) << after.found.loss;
        if (c.said) EXPECT_EQ(after.found.loss.rfind("batch 5 of memories.journal does not check out", 0), 0u);
    }
}

// Crafted batches: each is checked before anything of it is put back, within the bound of work.
TEST(JournalBounds, CraftedBatchesArePutBackWithinTheMemoriesOrNotAtAll) {
    // An entry of each memory wholly in it, then entries reaching past them: only the first two are
    // put back, and the others cost no work.
    {
        Crafted j;
        const std::uint8_t word[2] = {0x12, 0x34};
        j.addBatch({{journal::kSram, false, 0, kSramSize - 2, 2, word},
                    fill(journal::kNor, 0, 4096, 0x55),
                    {journal::kSram, false, 0, kSramSize - 1, 2, word},
                    fill(journal::kNor, kNorSize - 4, 5, 0),
                    fill(journal::kNor, 0xFFFFFFFFu, 2, 0),
                    fill(journal::kSram, 0, 0xFFFFFFFFu, 0)});
        Handed handed;
        const journal::Replay r = journal::replay(sourceOf(j.bytes), sourceOf({}), kLimits, handed.sink());
        EXPECT_EQ(r.batches, 1u);
        ASSERT_EQ(handed.entries.size(), 2u);
        EXPECT_EQ(handed.bytes, 2u + 4096u);
        EXPECT_LT(r.work, 64u << 10);
    }
    // A batch whose fills would put back more than the bound: checked, then not put back.
    {
        Crafted j;
        j.addBatch({fill(journal::kNor, 0, 4, 1)});
        std::vector<journal::Entry> fills(200, fill(journal::kNor, 0, kNorSize, 0x5A));
        j.addBatch(fills);
        Handed handed;
        const journal::Replay r = journal::replay(sourceOf(j.bytes), sourceOf({}), kLimits, handed.sink());
        EXPECT_EQ(r.batches, 1u);
        EXPECT_EQ(handed.entries.size(), 1u);
        EXPECT_LE(r.work, kBudget);
    }
    // A head that claims 4 GiB of entries, both its CRCs right: refused before anything is read.
    {
        Crafted j;
        const std::uint32_t place = j.addBatch({fill(journal::kNor, 0, 4, 1)});
        std::uint8_t* h = j.bytes.data() + place;
        store_be<std::uint32_t>(h + 24, 0xFFFFFFFFu);
        store_be<std::uint32_t>(h + 32, ~crc::crc32_update(0xFFFFFFFFu, h, 32));
        Handed handed;
        const journal::Replay r = journal::replay(sourceOf(j.bytes), sourceOf({}), kLimits, handed.sink());
        EXPECT_EQ(r.batches, 0u);
        EXPECT_TRUE(handed.entries.empty());
        EXPECT_LT(r.work, 4096u);
    }
}

// Batches of entries that inflate far beyond what a sync of these memories can hold: each one's
// plain bytes are spent as they inflate, so the replay ends within the bound however many there
// are, and nothing of the batch it ends in is put back.
TEST(JournalBounds, BatchesThatInflateBeyondTheBoundEndTheReplayWithinIt) {
    Crafted j;
    // 4 MiB of entries each (fills outside the memories: they put nothing back) packing to a few KiB.
    std::vector<std::uint8_t> payload;
    for (std::uint32_t n = 0; n < (4u << 20) / 10; ++n)
        journal::encodeEntry(fill(journal::kNor, kNorSize, 1, 0), payload);
    const std::vector<std::uint8_t> batch = journal::encodeBatch(j.header, 0, 0, payload);
    for (int n = 0; n < 80; ++n) j.add(batch);
    ASSERT_LT(j.bytes.size(), 2u << 20);
    Handed handed;
    const journal::Limits small{kSramSize, 1u << 20, {}};
    const journal::Replay r = journal::replay(sourceOf(j.bytes), sourceOf({}), small, handed.sink());
    EXPECT_LT(r.batches, 80u);
    EXPECT_GT(r.batches, 0u);
    EXPECT_LE(r.work, journal::kWorkPerMemoryByte * ((64u << 10) + (1u << 20)) + journal::kWorkFloor);
    EXPECT_TRUE(handed.entries.empty());
}

// A tail of records that each fill the whole flash: replayed within the bound, and what the bound
// cuts off is said.
TEST(JournalBounds, ATailOfWholeFlashFillsEndsWithinTheBoundAndIsSaid) {
    testsupport::TempDir state;
    const std::string at = state.path().string();
    {
        Memories m(at);
        ASSERT_TRUE(m.checkpoint());
        for (int n = 0; n < 1000; ++n)
            m.journal.appendFill(MemoryJournal::kNor, 0, static_cast<std::uint8_t>(n), kNorSize);
    }  // killed
    const std::vector<std::uint8_t> journalBytes = fileBytes(at + "/memories.journal");
    const std::vector<std::uint8_t> tail = fileBytes(at + "/memories.tail");
    Handed handed;
    const journal::Replay r = journal::replay(sourceOf(journalBytes), sourceOf(tail), kLimits, handed.sink());
    EXPECT_GT(r.tailRecords, 0u);
    EXPECT_LT(r.tailRecords, 1000u);
    EXPECT_LE(r.work, kBudget);
    EXPECT_NE(r.loss.find("memories.tail holds more writes than these memories could take"), std::string::npos)
        << r.loss;
}

// A start told to stop while it puts the memories back ends there: the journal and its tail are as
// they were, and the next start puts everything back.
TEST(JournalBounds, AReplayToldToStopLeavesTheJournalAsItWas) {
    testsupport::TempDir state;
    const std::string at = state.path().string();
    {
        Memories m(at);
        ASSERT_TRUE(m.checkpoint());
        for (std::uint32_t n = 0; n < 8; ++n) {
            const std::vector<std::uint8_t> run(512u << 10, static_cast<std::uint8_t>(n + 1));
            m.journal.append(MemoryJournal::kNor, n << 20, run.data(), static_cast<std::uint32_t>(run.size()));
            ASSERT_TRUE(m.journal.sync());
        }
        m.sramWrite(3, 0x33);
    }  // killed
    const std::vector<std::uint8_t> journalBefore = fileBytes(at + "/memories.journal");
    const std::vector<std::uint8_t> tailBefore = fileBytes(at + "/memories.tail");
    {
        MemoryJournal j;
        std::string error;
        ASSERT_TRUE(j.open(at + "/memories.journal", 1u << 20, false, &error)) << error;
        int asked = 0;
        const journal::Replay r =
            j.replay([](MemoryJournal::Device, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t) {},
                     {kSramSize, kNorSize, [&asked] { return ++asked > 1; }});
        EXPECT_TRUE(r.stopped);
        EXPECT_LT(r.batches, 8u);
    }
    EXPECT_EQ(fileBytes(at + "/memories.journal"), journalBefore);
    EXPECT_EQ(fileBytes(at + "/memories.tail"), tailBefore);
    Memories after(at);
    EXPECT_EQ(after.found.batches, 8u);
    EXPECT_EQ(after.nor.readWord(kBase + (7u << 20)), 0xF7F7);  // cells as stored: complemented
    EXPECT_EQ(after.sram.data()[3], 0x33);
}

}  // namespace
