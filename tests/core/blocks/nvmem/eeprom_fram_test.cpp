/*
 * Checks the range limits, failure handling and persistence of the EEPROM area and the two FRAM
 * copies on a simulated board. Data goes in through the driver calls, and the result is read
 * either through them or straight from the memory window, where each area has its own offset.
 * Writes answer 0 when stored and 1 when refused or failed; reads answer a null pointer when
 * refused. The fault tests share faultOffset, which is set before the write filter that uses it is
 * installed; the fixture's TearDown removes the filter.
 */
#include <cstring>
#include <vector>

#include "nv_board_fixture.h"
#include "nvmem/eeprom.h"
#include "nvmem/fram.h"
#include "nvmem/nv_map.h"

namespace {

// One range and whether the driver must take it. The offset counts from the start of the EEPROM or
// FRAM area, not of the window.
struct RangeCase {
    u32 offset;
    u32 length;
    bool accepted;
};

// Gives n bytes starting at seed + 1 and rising by 3 modulo 256, so pattern(4, 21) is 22, 25, 28,
// 31. As 3 is odd, no value repeats within 256 bytes, and a shifted copy shows up in the
// comparison.
std::vector<u8> pattern(std::size_t n, u8 seed) {
    std::vector<u8> v(n);
    u8 next = static_cast<u8>(seed + 1);  // seed + 3 i + 1 (indexing it warns in GCC 12 -O2)
    for (u8& b : v) {
        b = next;
        next = static_cast<u8>(next + 3);
    }
    return v;
}

using EepromTest = NvBoardTest;

// The area is 524288 bytes long. 524280 + 8 ends exactly at its end and is taken, while one byte
// more is refused. The cases near 0xFFFFFFFF have sums that wrap to a small number in 32 bits, so
// a plain check of offset + length against the size would let them through.
TEST_F(EepromTest, WritesAreBoundedByTheAreaWithoutWrapping) {
    const RangeCase cases[] = {
        {524280, 8, true},       {524280, 9, false},      {0, 1, true}, {524287, 1, true}, {524288, 1, false},
        {0xFFFFFFFFu, 2, false}, {8, 0xFFFFFFF9u, false},  // offset + length wraps to 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        // Accepted ranges are short; longer refused ones are never read from the source.
        const auto data = pattern(c.length > 16 ? 16 : c.length, 9);
        EXPECT_EQ(eeprom_page_write(c.offset, data.data(), c.length), c.accepted ? 0 : 1);
        if (c.accepted) {
            EXPECT_EQ(std::memcmp(window() + kEepromOffset + c.offset, data.data(), c.length), 0);
        }
    }
    // A refused write changes nothing, even the part that would have fitted.
    const std::vector<u8> tail(window() + kEepromOffset + 524280, window() + kEepromOffset + 524288);
    // Eight of these nine bytes would fit. The saved tail shows that the range is checked before
    // the first byte is stored.
    const auto nine = pattern(9, 77);
    EXPECT_EQ(eeprom_page_write(524280, nine.data(), 9), 1);
    EXPECT_EQ(std::vector<u8>(window() + kEepromOffset + 524280, window() + kEepromOffset + 524288), tail);
}

// Two limits apply: the range must lie in the area, and at most 1024 bytes can be read at once. An
// empty read at 524288, just past the last byte, still gives a pointer.
TEST_F(EepromTest, ReadsAreBoundedByTheAreaAndTheReadBuffer) {
    const RangeCase cases[] = {
        {0, 1024, true},    {0, 1025, false},         {524280, 8, true},
        {524281, 8, false}, {0xFFFFFFF0u, 32, false}, {524288, 0, true},
    };
    const auto data = pattern(1024, 1);
    ASSERT_EQ(eeprom_page_write(0, data.data(), 1024), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        const u8* got = eeprom_n_byte_read(c.offset, c.length);
        EXPECT_EQ(got != nullptr, c.accepted);
    }
    const u8* got = eeprom_n_byte_read(0, 1024);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, data.data(), 1024), 0);
    EXPECT_EQ(eeprom_byte_write(5, 0xC3), 0);
    EXPECT_EQ(eeprom_n_byte_read(5, 1)[0], 0xC3);
}

// Makes the cell at window offset faultOffset store the complement of what is written.
u32 faultOffset = 0;
// The complement differs from the value in every bit, so the driver's read-back cannot match at
// this cell. Other cells store what they are given.
u8 flipAtFault(u32 offset, u8 value) { return offset == faultOffset ? static_cast<u8>(~value) : value; }

// The fault sits at byte 105 of a write to 100..109. Bytes 100 to 104 keep the new data, 105 holds
// the complement, and 106 to 109 keep what they held before, which shows that the write stops at
// the first mismatch.
TEST_F(EepromTest, ReadBackMismatchStopsTheWriteKeepingEarlierBytes) {
    const std::vector<u8> before(window() + kEepromOffset + 100, window() + kEepromOffset + 110);
    faultOffset = kEepromOffset + 105;
    nv_window_set_write_filter(flipAtFault);
    const auto data = pattern(10, 40);
    EXPECT_EQ(eeprom_page_write(100, data.data(), 10), 1);
    const u8* cells = window() + kEepromOffset + 100;
    EXPECT_EQ(std::memcmp(cells, data.data(), 5), 0);
    EXPECT_EQ(cells[5], static_cast<u8>(~data[5]));
    EXPECT_EQ(std::memcmp(cells + 6, before.data() + 6, 4), 0);
}

using FramTest = NvBoardTest;

// Each copy has 32768 bytes and a read takes at most 256. Unlike the EEPROM's, these limits are
// checked for a chosen copy as well as for the write of both.
TEST_F(FramTest, BoundsOfReadsAndWrites) {
    const RangeCase reads[] = {
        {32760, 8, true}, {32761, 8, false}, {0, 256, true}, {0, 257, false}, {0xFFFFFFFFu, 1, false},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        EXPECT_EQ(fram_n_byte_read(FRAM_PRIMARY, c.offset, c.length) != nullptr, c.accepted);
    }
    const auto data = pattern(8, 5);
    EXPECT_EQ(fram_n_byte_write_to(FRAM_SECONDARY, 32760, data.data(), 8), 0);
    EXPECT_EQ(fram_n_byte_write_to(FRAM_SECONDARY, 32761, data.data(), 8), 1);
    // The sum wraps to 8. The source holds only 8 bytes, so the refusal has to come before
    // anything is copied.
    EXPECT_EQ(fram_n_byte_write(0xFFFFFFF8u, data.data(), 16), 1);
}

TEST_F(FramTest, PairWriteFillsBothCopiesAndCopyNumbersSelectThem) {
    const auto data = pattern(5, 11);
    ASSERT_EQ(fram_n_byte_write(0x7FE0, data.data(), 5), 0);
    EXPECT_EQ(std::memcmp(window() + kFramPrimaryOffset + 0x7FE0, data.data(), 5), 0);
    EXPECT_EQ(std::memcmp(window() + kFramSecondaryOffset + 0x7FE0, data.data(), 5), 0);

    const auto other = pattern(5, 99);
    // Writing one copy alone makes the two differ, so the reads below show which copy a copy
    // number selects.
    ASSERT_EQ(fram_n_byte_write_to(FRAM_SECONDARY, 0x7FE0, other.data(), 5), 0);
    EXPECT_EQ(std::memcmp(fram_n_byte_read(FRAM_PRIMARY, 0x7FE0, 5), data.data(), 5), 0);
    EXPECT_EQ(std::memcmp(fram_n_byte_read(7, 0x7FE0, 5), other.data(), 5), 0);  // any non-zero: secondary
    // The variant without waiting also writes both copies: the secondary, which held the other
    // pattern, has the first one again.
    EXPECT_EQ(fram_n_byte_write_nowait(0x7FE0, data.data(), 5), 0);
    EXPECT_EQ(std::memcmp(fram_n_byte_read(FRAM_SECONDARY, 0x7FE0, 5), data.data(), 5), 0);
}

// The primary is written first, and its third byte fails. The secondary must then stay as it was,
// so that one copy still holds the earlier value whole.
TEST_F(FramTest, FailedPrimaryLeavesTheSecondaryUntouched) {
    const std::vector<u8> secondary(window() + kFramSecondaryOffset + 300, window() + kFramSecondaryOffset + 304);
    faultOffset = kFramPrimaryOffset + 302;
    nv_window_set_write_filter(flipAtFault);
    const auto data = pattern(4, 21);
    EXPECT_EQ(fram_n_byte_write(300, data.data(), 4), 1);
    EXPECT_EQ(std::vector<u8>(window() + kFramSecondaryOffset + 300, window() + kFramSecondaryOffset + 304), secondary);
}

TEST_F(FramTest, PowerFailSemaphoreIsFullBetweenAccesses) {
    // Full from the start, so a power failure before the first access does not wait for one.
    ASSERT_EQ(semTake(fram_power_fail_sem, NO_WAIT), OK);
    // Given back at once, because the FRAM read that follows needs to find the semaphore as it
    // was.
    semGive(fram_power_fail_sem);
    ASSERT_NE(fram_n_byte_read(FRAM_PRIMARY, 0, 1), nullptr);
    EXPECT_EQ(semTake(fram_power_fail_sem, NO_WAIT), OK);
    semGive(fram_power_fail_sem);
}

// The FRAM is read back from the secondary, so the second half of the pair write is shown to
// persist too.
TEST_F(FramTest, ContentsSurviveARestart) {
    const auto data = pattern(16, 3);
    ASSERT_EQ(fram_n_byte_write(1000, data.data(), 16), 0);
    ASSERT_EQ(eeprom_page_write(4000, data.data(), 16), 0);
    restart();
    EXPECT_EQ(std::memcmp(fram_n_byte_read(FRAM_SECONDARY, 1000, 16), data.data(), 16), 0);
    EXPECT_EQ(std::memcmp(eeprom_n_byte_read(4000, 16), data.data(), 16), 0);
}

}  // namespace
