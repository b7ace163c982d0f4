// Byte-order writers: exact byte vectors, the same on any host.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "lists/endian.h"

namespace {

// Checks the byte-order helpers against literal bytes and values, so that nearly all expectations
// hold whatever the host's own order. The writers run from one table of named cases, each into a
// pre-filled buffer. The reader, the in-place swaps and the dotted address text have tests of
// their own; only the double swap is compared with the host's own bytes, reversed.
struct ByteCase {
    const char* name;
    std::function<void(u8*)> write;
    std::vector<u8> expected;
};

TEST(EndianWriters, ProduceBigEndianBytes) {
    const ByteCase cases[] = {
        {"byte", [](u8* d) { endianCopyByte(d, 0x1234); }, {0x34}},
        {"uint16", [](u8* d) { endianCopyUint16(d, 0xA1B2); }, {0xA1, 0xB2}},
        {"sint16", [](u8* d) { endianCopySint16(d, -2); }, {0xFF, 0xFE}},
        {"uint32", [](u8* d) { endianCopyUint32(d, 0x01020304); }, {1, 2, 3, 4}},
        {"sint32", [](u8* d) { endianCopySint32(d, -16); }, {0xFF, 0xFF, 0xFF, 0xF0}},
        {"float", [](u8* d) { endianCopyFloat(d, 1.0f); }, {0x3F, 0x80, 0, 0}},
        {"double", [](u8* d) { endianCopyDouble(d, 1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"unicode16",
         [](u8* d) {
             // The count of 2 leaves the closing 0 unwritten, so just four bytes are expected.
             const char16be text[] = {0x20AC, 'A', 0};
             endianCopyUnicode16(d, text, 2);
         },
         {0x20, 0xAC, 0x00, 0x41}},
        {"unicode16_null_source", [](u8* d) { endianCopyUnicode16(d, nullptr, 2); }, {}},
        {"swap_byte_array",
         [](u8* d) {
             const u8 src[] = {1, 2, 3};
             endianSwapByteArray(d, src, 3);
         },
         {3, 2, 1}},
    };
    for (const auto& c : cases) {
        // The filler shows where a writer stopped. The expected bytes are padded with the same
        // 0xEE, so a write past the value's length fails, and the null source must leave all
        // twelve bytes alone.
        std::vector<u8> out(12, 0xEE);
        c.write(out.data());
        std::vector<u8> expected = c.expected;
        expected.resize(12, 0xEE);
        EXPECT_EQ(out, expected) << c.name;
    }
}

// The opposite order to endianCopyUint32, which puts the most significant byte first; the two do
// not undo each other.
TEST(EndianReaders, GetUint32TakesTheFirstByteAsLeastSignificant) {
    const u8 bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(endianGetUint32(bytes), 0x04030201u);
}

TEST(EndianSwaps, InPlaceExchanges) {
    EXPECT_EQ(endianXchgBytes(0x1234), 0x3412);
    u16 words[5] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A};
    // Swaps the two bytes inside each word and leaves the words in their places; the fifth word
    // guards the end.
    endianUint32Swap(words);
    EXPECT_EQ(words[0], 0x0201);
    EXPECT_EQ(words[3], 0x0807);
    EXPECT_EQ(words[4], 0x090A) << "only four words";
    endianUnicode16Swap(words, 1);
    EXPECT_EQ(words[0], 0x0102);
    f64 d = 1.0;
    endianDoubleSwap(&d);
    u8 bytes[8];
    // The swapped double is only a byte pattern, so its bytes are copied out rather than compared
    // as a number.
    std::memcpy(bytes, &d, 8);
    endianDoubleSwap(&d);
    EXPECT_EQ(d, 1.0);
    u8 reversed[8];
    f64 one = 1.0;
    std::memcpy(reversed, &one, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], reversed[7 - i]);
}

TEST(EndianDotNotation, KeepsTheTargetsTextAndStaysTerminated) {
    endianInitialise();
    EXPECT_EQ(g_bBigEndian, 1) << "describes the big-endian target";
    char out[16];
    endianSwapDotNotation(out, "192.168.1.20");
    EXPECT_STREQ(out, "192.168.1.20");
    endianSwapDotNotation(out, "255.255.255.255");
    EXPECT_STREQ(out, "255.255.255.255");
    endianSwapDotNotation(out, "1234567890123456789");
    EXPECT_STREQ(out, "123456789012345");
}

}  // namespace
