// The typed writers: what they store, what they make durable, and the page checksums.
#include <latch>
#include <random>
#include <thread>

#include "nvol_fixture.h"

namespace nvoltest {
namespace {

// A region without runtime slots (e-mail, report and web blocks), so every durable byte goes to
// the EEPROM area.
constexpr u32 kEepromOnlyFirst = 400348;
// One past the last usable offset.
constexpr u32 kEepromOnlyEnd = NV_MIRROR_BYTES;

// Computes the database checksum independently of the writers: the low byte of 0xA5 plus every
// EEPROM byte. If the bytes add up to 0x60, the sum is 0x105 and the result 0x05.
u8 eeprom_sum() {
    u32 sum = 0xA5;
    for (u32 k = 0; k < NV_MIRROR_BYTES; ++k) sum += fakenv::memories().eeprom[k];
    return static_cast<u8>(sum);
}

class NvolWriters : public NvolFixture {
protected:
    // One random typed write at a random place (sizes 1, 2, 4 and, with the status, 5).
    static void random_write(std::mt19937& rng, u32 first, u32 end, u8 source, bool with_status = true) {
        // The upper bound is inclusive. The widest write takes 5 bytes, so from end - 6 it reaches
        // end - 2 and stays inside the region.
        std::uniform_int_distribution<u32> where(first, end - 6);
        std::uniform_int_distribution<u32> value(0, 0xFFFFFFFFu);
        std::uniform_int_distribution<int> kind(0, with_status ? 4 : 3);
        u8* dest = mirror(where(rng));
        // In about one case in four each byte is reduced to 0 or 1, so that writes often meet
        // bytes that already hold the same value.
        const u32 v = value(rng) & (rng() % 4 == 0 ? 0x01010101u : 0xFFFFFFFFu);  // many unchanged bytes
        switch (kind(rng)) {
            case 0: nvol_write_uint8_m(static_cast<u8>(v), dest, source); return;
            case 1: nvol_write_uint16_m(static_cast<u16>(v), dest, source); return;
            case 2: nvol_write_uint32_m(v, dest, source); return;
            // Dividing by 7 gives values with a fraction, which exercise the conversion from f64
            // to the stored float.
            case 3: nvol_write_float32_m(dest, source, static_cast<f64>(v) / 7.0); return;
            default: {
                const f32 f = static_cast<f32>(v);
                nvol_write_f32_status_m(&f, static_cast<u8>(v >> 24), dest, source);
                return;
            }
        }
    }
};

TEST_F(NvolWriters, PageChecksumsAfterRandomWritesEqualAFullRecompute) {
    // A fixed seed repeats the same sequence of writes, so a failure can be reproduced.
    std::mt19937 rng(20261213);
    // Durable sources are mixed with the mirror-only source 4, because the page checksums have to
    // follow the mirror in both cases.
    const u8 sources[] = {0, 1, 2, 4, 5, 6, 7};
    for (int k = 0; k < 4000; ++k) random_write(rng, 0, NV_MIRROR_BYTES, sources[rng() % 7]);
    expect_checksums_current();
    EXPECT_EQ(nvol_invalid_pa.load(), 0);
}

TEST_F(NvolWriters, DurableWritesKeepTheEepromAndItsDatabaseChecksumEqualToTheMirror) {
    std::mt19937 rng(7);
    // A status byte stays in the mirror (only the float is durable), so no status writes here.
    for (int k = 0; k < 3000; ++k)
        random_write(rng, kEepromOnlyFirst, kEepromOnlyEnd, static_cast<u8>(rng() % 3), false);
    // The whole area is compared, not just the region written, so a byte that strays outside it is
    // noticed as well.
    EXPECT_EQ(0, std::memcmp(g_nv_mirror, fakenv::memories().eeprom.data(), NV_MIRROR_BYTES));
    // The checksum has to agree in the stored record and in the one the layer works with; a
    // restart depends on the stored one.
    EXPECT_EQ(stored_record().db_checksum, eeprom_sum());
    EXPECT_EQ(nvol_write_record().db_checksum, eeprom_sum());
    expect_checksums_current();
}

TEST_F(NvolWriters, AWriteOfTheValueAlreadyHeldChangesNothing) {
    u8* dest = mirror(kPlainField);
    // The first write does change the field. The snapshots are taken after it, so they can only
    // differ if the repeated write does something.
    nvol_write_uint32_m(0x11223344u, dest, 2);
    const NvolWriteRecord before = stored_record();
    const u8 page = nvol::page_checksum(kPlainField / NVOL_PAGE_BYTES);
    const unsigned eeprom_writes = fakenv::memories().eeprom_writes;
    const unsigned fram_writes = fakenv::memories().fram_writes;
    // In configuration mode, with the instrument's revision equal to the stored one, the repeated
    // write must still leave the whole record as it was, revision included.
    instrument().mode = 2;
    instrument().config_revision = stored_record().config_revision;

    nvol_write_uint32_m(0x11223344u, dest, 2);

    EXPECT_EQ(fakenv::memories().eeprom_writes, eeprom_writes);
    EXPECT_EQ(fakenv::memories().fram_writes, fram_writes);
    EXPECT_EQ(nvol::page_checksum(kPlainField / NVOL_PAGE_BYTES), page);
    EXPECT_EQ(0, std::memcmp(&before, &nvol_write_record(), sizeof before));
}

TEST_F(NvolWriters, EdgeAndBitWritersBuildTheByteFromTheOldOne) {
    struct Case {
        u8 old_byte;
        u8 new_state;
        u8 expected;
    };
    // Bit 0 of the result is the new state and bit 1 is the old bit 0; the other old bits are
    // dropped. An old 0xFF with a new 0 gives 2, and an old 0xFE with a new 1 gives 1.
    const Case edges[] = {{1, 1, 3}, {1, 0, 2}, {0, 1, 1}, {0, 0, 0}, {0xFE, 1, 1}, {0xFF, 0, 2}, {0x7D, 3, 3}};
    u8* dest = mirror(kPlainField + 40);
    for (const Case& c : edges) {
        nvol_write_uint8_m(c.old_byte, dest, 0);
        nvol_write_edge_m(c.new_state, dest, 0);
        EXPECT_EQ(*dest, c.expected) << "old " << int(c.old_byte) << " new " << int(c.new_state);
        EXPECT_EQ(fakenv::memories().eeprom[kPlainField + 40], c.expected);
    }
    nvol_write_uint8_m(0x81, dest, 0);
    // The mask may cover several bits, and bits outside it are kept: 0x81 with 0x06 set gives
    // 0x87, and clearing 0x81 from that leaves 0x06.
    nvol_write_bit_m(1, 0x06, dest, 0);
    EXPECT_EQ(*dest, 0x87);
    nvol_write_bit_m(0, 0x81, dest, 0);
    EXPECT_EQ(*dest, 0x06);
    expect_checksums_current();
}

TEST_F(NvolWriters, StringWriterNeverWritesPastTheFieldAndAlwaysTerminates) {
    const char16be text[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0};
    auto* field = reinterpret_cast<char16be*>(mirror(kPlainField));
    // A marker right behind the five characters of the field; a writer that ran over by one
    // character would overwrite it.
    nvol_write_uint16_m(0x5A5A, field[5].bytes(), 0);  // the next field
    // The length counts the terminator, so of seven characters only four are kept and field[4]
    // becomes 0.
    nvol_write_string_m(text, field, 5, 1);
    EXPECT_EQ(u16(field[0]), 'A');
    EXPECT_EQ(u16(field[3]), 'D');
    EXPECT_EQ(u16(field[4]), 0);
    EXPECT_EQ(u16(field[5]), 0x5A5A);
    // Characters are two bytes wide, so offset 6 holds field[3] and offset 8 the terminator; the
    // cut-off text must be durable in the same form.
    EXPECT_EQ(load_be<u16>(&fakenv::memories().eeprom[kPlainField + 6]), 'D');
    EXPECT_EQ(load_be<u16>(&fakenv::memories().eeprom[kPlainField + 8]), 0);

    const char16be short_text[] = {'x', 0};
    nvol_write_string_m(short_text, field, 5, 2);
    EXPECT_EQ(u16(field[0]), 'x');
    EXPECT_EQ(u16(field[1]), 0);
    EXPECT_EQ(u16(field[2]), 'C');  // only the text and its terminator are written
    expect_checksums_current();
}

TEST_F(NvolWriters, AWireCopyChangesTheMirrorOnlyAndTheStoredValueReturnsAfterARestart) {
    u8* dest = mirror(kPlainField + 8);
    nvol_write_int32_m(1234, dest, 0);
    // Source 4 changes the mirror alone, so from here the mirror and the EEPROM disagree on
    // purpose.
    nvol_write_int32_m(-99, dest, 4);
    EXPECT_EQ(load_be<i32>(dest), -99);
    EXPECT_EQ(load_be<i32>(&fakenv::memories().eeprom[kPlainField + 8]), 1234);
    // The page checksums describe the mirror, not the EEPROM, and so must include the wire copy.
    expect_checksums_current();
    restart();
    EXPECT_EQ(load_be<i32>(mirror(kPlainField + 8)), 1234);
}

TEST_F(NvolWriters, WhileAColdStartFillsTheMirrorNothingIsMadeDurable) {
    // The flag has to be set before the write, which takes source 0 and would otherwise be made
    // durable.
    s_cold_start.store(1);
    nvol_write_uint16_m(0xBEEF, mirror(kPlainField + 2), 0);
    EXPECT_EQ(fakenv::memories().eeprom_writes, 0u);
    EXPECT_EQ(fakenv::memories().fram_writes, 0u);
    expect_checksums_current();
}

TEST_F(NvolWriters, FloatWithStatusMakesOnlyTheFloatDurable) {
    u8* dest = mirror(kEepromOnlyFirst + 100);
    const f32 value = 2.5f;
    nvol_write_f32_status_m(&value, 0x44, dest, 2);
    EXPECT_EQ(dest[4], 0x44);
    EXPECT_EQ(load_be<f32>(&fakenv::memories().eeprom[kEepromOnlyFirst + 100]), 2.5f);
    // The status lies right behind the four bytes of the float and must not reach the EEPROM.
    EXPECT_EQ(fakenv::memories().eeprom[kEepromOnlyFirst + 104], 0);
    // The record covers only the durable part, four bytes rather than the five changed in the
    // mirror.
    EXPECT_EQ(stored_record().length, 4);
    restart();
    EXPECT_EQ(load_be<f32>(mirror(kEepromOnlyFirst + 100)), 2.5f);
    // The restart fills the mirror from the EEPROM, where the status was never stored, so 0x44 is
    // gone.
    EXPECT_EQ(mirror(kEepromOnlyFirst + 100)[4], 0);
}

TEST_F(NvolWriters, AWriteOutsideTheMirrorIsAPlainCopy) {
    u8 outside[4] = {};
    // The destination is an ordinary array, so no page checksum or durable copy belongs to it, yet
    // the value is still laid out high byte first.
    nvol_write_uint32_m(0xCAFEF00Du, outside, 0);
    EXPECT_EQ(load_be<u32>(outside), 0xCAFEF00Du);
    EXPECT_EQ(fakenv::memories().eeprom_writes + fakenv::memories().fram_writes, 0u);
    expect_checksums_current();
}

TEST_F(NvolWriters, ParameterWritesCommitThroughTheSeam) {
    const u8 bytes[4] = {1, 2, 3, 4};
    // The bytes are handed over as they are to be stored, with no conversion of byte order.
    nv_commit(mirror(kPlainField + 20), bytes, 4, 2);
    EXPECT_EQ(0, std::memcmp(&fakenv::memories().eeprom[kPlainField + 20], bytes, 4));
    expect_checksums_current();
}

}  // namespace
}  // namespace nvoltest

namespace nvoltest {
namespace {

void hammer_page(u32 first, std::latch* start) {
    // Neither thread writes until both have arrived; otherwise one could be done before the other
    // begins and the writes would not overlap.
    start->arrive_and_wait();
    // One thread takes the even offsets 0 to 126 and the other the odd ones 1 to 127, so they
    // share the page checksum but no byte. A byte is revisited after 64 steps, when k * 7 has
    // grown by 448, which is 192 modulo 256, so each revisit changes it and the checksum again.
    for (u32 k = 0; k < 1000000; ++k) {
        // Both threads write the same page (source 4: the mirror and its checksum only).
        nvol_write_uint8_m(static_cast<u8>(k * 7 + first), mirror(kPlainField + first + 2 * (k % 64)), 4);
    }
}

TEST_F(NvolWriters, WritersInTwoThreadsLoseNoChecksumUpdate) {
    // The latch is handed over by pointer and has to outlive both threads, which the joins below
    // ensure.
    std::latch start(2);
    std::thread a(hammer_page, 0, &start);
    std::thread b(hammer_page, 1, &start);
    a.join();
    b.join();
    // Compared only after both joins, when the page is at rest; an update lost between the threads
    // would show as a difference from the recomputed checksum.
    expect_checksums_current();
}

}  // namespace
}  // namespace nvoltest
