// The slot model: module table to entries, index checks, value bytes, I&M0 and the event word.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "profinet_io/dua.h"

namespace {

// Each row gives a module code, the number of entries it must plug and the values those entries
// share. Codes 0, 10, 13 and 15 plug nothing, so their remaining columns are never compared.
TEST(DuaModel, EveryModuleCodeBuildsItsEntries) {
    struct Case {
        u8 code;
        u8 count;
        u32 module;
        u32 firstSub;
        u16 length;
        u8 direction;
    } const cases[] = {
        {0, 0, 0, 0, 0, 0},
        {1, 2, 0x10200000, 0x10220001, 4, DUA_DIRECTION_INPUT},
        {2, 3, 0x10300000, 0x10330001, 4, DUA_DIRECTION_INPUT},
        {3, 4, 0x10400000, 0x10440001, 4, DUA_DIRECTION_INPUT},
        {4, 2, 0x10500000, 0x10550001, 4, DUA_DIRECTION_OUTPUT},
        {5, 8, 0x10600000, 0x10660001, 1, DUA_DIRECTION_OUTPUT},
        {6, 16, 0x10700000, 0x10770001, 1, DUA_DIRECTION_INPUT},
        {7, 16, 0x10800000, 0x10880001, 1, DUA_DIRECTION_OUTPUT},
        {8, 2, 0x10900000, 0x10990001, 4, DUA_DIRECTION_INPUT},
        {9, 2, 0x10A00000, 0x10AA0001, 4, DUA_DIRECTION_INPUT},
        {10, 0, 0, 0, 0, 0},
        {13, 0, 0, 0, 0, 0},
        {15, 0, 0, 0, 0, 0},
        {16, 16, 0x10B00000, 0x10BB0001, 4, DUA_DIRECTION_INPUT},
    };
    for (const Case& c : cases) {
        // The cast makes a failure show the code as a number, as a u8 would be printed as a
        // character.
        SCOPED_TRACE(static_cast<int>(c.code));
        DuaEntry entries[DUA_SUBSLOTS];
        DuaBuildSlot(entries, 7, c.code, DUA_PLUG);
        for (u16 i = 0; i < DUA_SUBSLOTS; ++i) {
            const DuaEntry& e = entries[i];
            // Entries beyond the module's count must read as unplugged; only that field is
            // compared for them.
            if (i >= c.count) {
                EXPECT_EQ(e.plugged, 0) << i;
                continue;
            }
            EXPECT_EQ(e.plugged, c.code);
            EXPECT_EQ(e.slot, 7);
            // Subslots count from 1 while the array counts from 0.
            EXPECT_EQ(e.subslot, i + 1);
            EXPECT_EQ(e.moduleIdent, c.module);
            // Submodule idents rise by one per subslot: code 1 gives 0x10220001 for subslot 1 and
            // 0x10220002 for subslot 2.
            EXPECT_EQ(e.submoduleIdent, c.firstSub + i);
            EXPECT_EQ(e.length, c.length);
            EXPECT_EQ(e.direction, c.direction);
            EXPECT_EQ(e.api, 0u);
        }
    }
}

// The access point breaks the index + 1 pattern of the other modules: its second entry holds the
// interface subslot, so an entry's subslot number can't be derived from its place in the array.
TEST(DuaModel, AccessPointHasSubslotsOneAndInterface) {
    DuaEntry entries[DUA_SUBSLOTS];
    DuaBuildSlot(entries, 0, DUA_CODE_DAP, DUA_PLUG);
    EXPECT_EQ(entries[0].subslot, 1);
    EXPECT_EQ(entries[1].subslot, DUA_DAP_INTERFACE_SUBSLOT);
    EXPECT_EQ(entries[0].submoduleIdent, 0x10110000u);
    EXPECT_EQ(entries[1].submoduleIdent, 0x10110001u);
    EXPECT_EQ(entries[0].length, 0);
    EXPECT_EQ(entries[2].plugged, 0);
}

TEST(DuaModel, PullOnlyLeavesTheSlotEmpty) {
    DuaEntry entries[DUA_SUBSLOTS];
    // Plugged first, so that the pull has four entries to clear.
    DuaBuildSlot(entries, 3, 3, DUA_PLUG);
    DuaBuildSlot(entries, 3, 3, DUA_PULL);
    for (const DuaEntry& e : entries) EXPECT_EQ(e.plugged, 0);
}

// Slot 1 holds an AI2, slot 2 nothing, slot 17 the first virtual slot.
class DuaIndexes : public ::testing::Test {
protected:
    // Fills the whole table and lends it to the global configuration, which the index functions
    // under test take no argument for. Code 0 keeps slot 2 and the others up to 16 empty.
    void SetUp() override {
        for (u16 slot = 0; slot < DUA_SLOTS; ++slot) {
            const u8 code = slot == 0 ? DUA_CODE_DAP : slot == 1 ? 1 : slot >= 17 ? DUA_CODE_VIRTUAL : 0;
            // The table is one flat array with DUA_SUBSLOTS entries per slot, so a slot's first
            // entry lies at slot * DUA_SUBSLOTS.
            DuaBuildSlot(&entries_[slot * DUA_SUBSLOTS], slot, code, DUA_PLUG);
        }
        g_DuaDeviceConfiguration.entries = entries_.get();
        g_DuaDeviceConfiguration.entryCount = DUA_ENTRIES;
    }
    // The global only borrows the array. It is cleared here because entries_ is freed with the
    // fixture and the pointer would otherwise dangle.
    void TearDown() override {
        g_DuaDeviceConfiguration.entries = nullptr;
        g_DuaDeviceConfiguration.entryCount = 0;
    }
    std::unique_ptr<DuaEntry[]> entries_ = std::make_unique<DuaEntry[]>(DUA_ENTRIES);
};

// The check and the lookup must agree: a valid pair gives the entry that carries the same slot and
// subslot, an invalid one gives null. Subslot 0x8000 is valid in slot 0 only, and 32784 is 0x8010,
// whose low byte equals the valid subslot 16 but must still be refused.
TEST_F(DuaIndexes, OnlySubslotsTheSlotHasReachAnEntry) {
    struct Case {
        u16 slot, subslot;
        bool valid;
    } const cases[] = {
        {0, 1, true},       {0, 0x8000, true}, {0, 2, false},      {0, 0, false},      {1, 1, true},   {1, 2, true},
        {1, 3, false},      {1, 0, false},     {2, 1, false},      {17, 16, true},     {20, 16, true}, {17, 17, false},
        {20, 32784, false}, {21, 1, false},    {0xFFFF, 1, false}, {1, 0x8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + "/" + std::to_string(c.subslot));
        EXPECT_EQ(DuaValidateIndexes(c.slot, c.subslot), c.valid);
        const DuaEntry* e = DuaEntryAt(c.slot, c.subslot);
        if (c.valid) {
            // ASSERT leaves the test here, before a null entry is dereferenced.
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->slot, c.slot);
            EXPECT_EQ(e->subslot, c.subslot);
        } else {
            EXPECT_EQ(e, nullptr);
        }
    }
}

// A shorter length cuts bytes from the end: 1.0 is 0x3F800000, so four bytes are 3F 80 00 00 and
// one byte is 3F.
TEST(DuaModel, ValueBytesAreTheLeadingBytesOfTheBigEndianSingle) {
    struct Case {
        f32 value;
        u16 length;
        std::vector<u8> bytes;
    } const cases[] = {
        {1.0f, 4, {0x3F, 0x80, 0x00, 0x00}},
        {1.0f, 1, {0x3F}},
        {0.0f, 1, {0x00}},
        {-2.5f, 4, {0xC0, 0x20, 0x00, 0x00}},
        {123.25f, 4, {0x42, 0xF6, 0x80, 0x00}},
    };
    for (const Case& c : cases) {
        // The filler differs from each expected byte, so a write past the length shows up in the
        // check behind the last byte.
        u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        DuaValueBytes(c.value, c.length, out);
        EXPECT_EQ(std::vector<u8>(out, out + c.length), c.bytes) << c.value;
        // With a length of 4 the array has no byte left to look at.
        if (c.length < 4) EXPECT_EQ(out[c.length], 0xEE);
    }
}

TEST(DuaModel, Im0CarriesTheTypeCode) {
    struct Case {
        u16 code;
        const char* text;
    } const cases[] = {{0x0001, "0x0001"}, {0x0123, "0x0123"}, {0xABCD, "0xABCD"}};
    for (const Case& c : cases) {
        DuaIm0 im;
        PND_CB_Get_Im0_Data(c.code, &im);
        EXPECT_STREQ(im.orderId, c.text);
        // Only the six characters of the text are compared here, whereas orderId must also be
        // terminated.
        EXPECT_EQ(std::memcmp(im.serialNumber, c.text, 6), 0);
        EXPECT_EQ(im.hardwareRevision, 1);
        EXPECT_EQ(im.softwarePrefix, 'T');
        EXPECT_EQ(im.softwareRevision[0], 1);
        EXPECT_EQ(im.softwareRevision[1], 0);
        EXPECT_EQ(im.softwareRevision[2], 0);
        EXPECT_EQ(im.revisionCounter, 0);
        EXPECT_EQ(im.lastField, 1);
    }
}

TEST(DuaModel, EventWordTakesAnEventOnlyWhenEmpty) {
    // The event word outlives a test, so it is emptied before use and again at the end.
    DuaReset();
    EXPECT_TRUE(DuaSetEvent(DUA_EVENT_START));
    // A second event is refused and must not replace the pending one.
    EXPECT_FALSE(DuaSetEvent(DUA_EVENT_STOP));
    EXPECT_EQ(DuaGetEvent(), DUA_EVENT_START);
    DuaReset();
    EXPECT_TRUE(DuaSetEvent(DUA_EVENT_REPLUG));
    DuaReset();
}

TEST(DuaModel, ConnectionStatusOfAnUnknownRecordIsUnknown) {
    DuaReset();
    EXPECT_EQ(DuaGetConnectionStatus(0), 0);
    EXPECT_EQ(DuaGetConnectionStatus(1), 0);
    // Right after a reset, records 0 and 1 answer 0, while index 2 answers 4.
    EXPECT_EQ(DuaGetConnectionStatus(2), 4);
}

}  // namespace
