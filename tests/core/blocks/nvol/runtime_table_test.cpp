// The runtime table: slot placement in FRAM and the slot writes.
#include "model/instances.h"
#include "nvol_fixture.h"
#include "param/param_access.h"

namespace nvoltest {
namespace {

class NvolRuntimeTable : public NvolFixture {};

TEST(NvolSlotPlacement, ASlotNeverCrossesA256ByteBoundary) {
    struct Case {
        u32 offset;
        u32 bytes;
        u32 placed;
    };
    // A slot stays where it is if its last byte is still in the same 256-byte block: 5 bytes at
    // 251 end at 255 and stay, while at 252 they would reach 256 and so move there.
    const Case cases[] = {{252, 5, 256}, {251, 5, 251}, {254, 2, 254}, {255, 2, 256},    {255, 1, 255},
                          {256, 5, 256}, {509, 3, 509}, {510, 5, 512}, {11781, 5, 11781}};
    for (const Case& c : cases) EXPECT_EQ(nvol::place_slot(c.offset, c.bytes), c.placed) << c.offset << "+" << c.bytes;
}

TEST_F(NvolRuntimeTable, SlotsOfAllEntriesEndAtTheKnownFramOffset) {
    EXPECT_EQ(nvol_size_of_runtime_nvol_table(), 33);
    EXPECT_EQ(nvol::fram_used(), 11786u);
    const RuntimeEntry* table = runtime_nvol();
    // Lowest offset the next slot may take; it moves past each slot in table order, which also
    // proves that no two slots overlap.
    u32 next = NVOL_RUNTIME_FIRST_OFFSET;
    // Expected value size of each entry, in table order.
    const u8 sizes[33] = {1, 1, 4, 4, 4, 1, 1, 1, 4, 4, 1, 1, 1, 4, 4, 4, 4,
                          4, 4, 4, 1, 1, 4, 1, 4, 1, 4, 4, 4, 1, 4, 4, 4};
    for (u8 e = 0; e < 33; ++e) {
        ASSERT_NE(table[e].slots, nullptr);
        EXPECT_EQ(table[e].instances, GetMaxInstances(cisp_class(table[e].cisp)));
        for (u8 i = 0; i < table[e].instances; ++i) {
            const RuntimeSlot& s = table[e].slots[i];
            EXPECT_EQ(s.size, sizes[e]) << "entry " << int(e);
            const CISP cisp = cisp_with_instance(table[e].cisp, i);
            EXPECT_EQ(s.storage, PA_Get_Value_Pointer(cisp));
            // Without storage there is no value whose type could be compared; the size from the
            // list above is still required.
            if (s.storage != nullptr) {
                EXPECT_EQ(s.size, param_stored_value_size(PA_Get_Type(cisp))) << "entry " << int(e);
            }
            const u32 offset = static_cast<u32>(s.fram_offset);
            // Not an equality, because moving a slot to the next 256-byte boundary leaves unused
            // bytes before it.
            EXPECT_GE(offset, next);
            // The checksum byte follows the value, so offset plus size is the slot's last byte. A
            // 4-byte value at 252 would put it at 256 and fail.
            EXPECT_EQ(offset / 256, (offset + s.size) / 256) << "entry " << int(e) << " instance " << int(i);
            next = offset + s.size + 1;
        }
    }
    // One past the last slot's checksum byte, the same figure that fram_used reports.
    EXPECT_EQ(next, 11786u);
}

TEST_F(NvolRuntimeTable, ARuntimeValueGoesToItsSlotInBothFramCopies) {
    const RuntimeSlot& slot = runtime_nvol()[32].slots[0];  // the instrument's Encryption Nonce
    ASSERT_NE(slot.storage, nullptr);
    nvol_write_int32_m(-123456, slot.storage, 0);
    for (const auto& copy : fakenv::memories().fram) {
        const u8* stored = copy.data() + slot.fram_offset;
        EXPECT_EQ(load_be<i32>(stored), -123456);
        // Byte 4 comes right after the four value bytes and is computed over those alone.
        EXPECT_EQ(stored[4], nvol::slot_checksum(stored, 4));
    }
    EXPECT_EQ(fakenv::memories().eeprom_writes, 0u);
    restart();
    // The table is fetched again, so the value is read through the slot as it stands after the
    // restart.
    EXPECT_EQ(load_be<i32>(runtime_nvol()[32].slots[0].storage), -123456);
}

TEST_F(NvolRuntimeTable, AFailedSlotWriteMarksTheDatabaseInvalid) {
    fakenv::memories().fail_fram_write = true;
    // A result of 1 tells the caller that the write failed.
    EXPECT_EQ(nvol_write_int32_m(5, runtime_nvol()[32].slots[0].storage, 2), 1);
    EXPECT_TRUE(nvol_is_PAdatabase_invalid());
}

TEST_F(NvolRuntimeTable, MembershipIgnoresTheInstance) {
    // Zero means the parameter is in the table. Instance 17 is asked for on purpose, and the
    // neighbouring parameter numbers 4 and 18 below show that the rest of the address does count.
    EXPECT_EQ(is_not_in_runtime_nvol_table(make_cisp(0xE6, 17, 1, 3)), 0);
    EXPECT_EQ(is_not_in_runtime_nvol_table(make_cisp(0xE8, 0, 3, 19)), 0);
    EXPECT_EQ(is_not_in_runtime_nvol_table(make_cisp(0xE6, 17, 1, 4)), 1);
    EXPECT_EQ(is_not_in_runtime_nvol_table(make_cisp(0xE8, 0, 3, 18)), 1);
}

}  // namespace
}  // namespace nvoltest
