// Encodings and checksums of the history flash format, byte for byte, with zlib's CRC-32 as an
// independent check of the seeded, uninverted CRC.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "hffs/hffs_encoding.h"
#include "hffs/hffs_status.h"

namespace {

using Bytes = std::vector<u8>;

// Only two byte values are escaped: FE becomes FE FC and FF becomes FE FD. An encoded FE is
// therefore followed by FC or FD, never by FB. 0x00FEFF12 has one of each and grows from four
// bytes to six.
TEST(HffsEncoding, EscapedValuesRoundTripWithTheirByteCounts) {
    struct Case {
        u32 value;
        Bytes bytes;
    } const cases[] = {
        {0x00FEFF12, {0x00, 0xFE, 0xFC, 0xFE, 0xFD, 0x12}},
        {0xFFFFFFFF, {0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD}},
        {0xFEFEFEFE, {0xFE, 0xFC, 0xFE, 0xFC, 0xFE, 0xFC, 0xFE, 0xFC}},
        {0, {0, 0, 0, 0}},
        {0x12FD3456, {0x12, 0xFD, 0x34, 0x56}},
    };
    for (const Case& c : cases) {
        // Worst case: all four bytes need escaping and double to eight.
        u8 out[8] = {};
        const u32 n = hffsInstallUint32UhhEsc(out, c.value);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << std::hex << c.value;
        // Starting at 5 shows that the extractor adds the bytes it consumed to position; the
        // position does not shift where it reads.
        u32 position = 5;
        EXPECT_EQ(hffsExtractUint32UhhEsc(c.bytes.data(), &position), c.value);
        EXPECT_EQ(position, 5 + c.bytes.size());
    }
    u8 out16[4];
    EXPECT_EQ(hffsInstallUint16UhhEsc(out16, 0xFEFF), 4U);
    EXPECT_EQ(Bytes(out16, out16 + 4), (Bytes{0xFE, 0xFC, 0xFE, 0xFD}));
    u32 position = 0;
    EXPECT_EQ(hffsExtractUint16UhhEsc(out16, &position), 0xFEFF);
    EXPECT_EQ(position, 4U);
}

TEST(HffsEncoding, FixedWidthAndSevenBitFields) {
    u8 b[4];
    // Each byte carries seven bits, highest group first: 0x12345 splits into 0, 4, 0x46 and 0x45.
    hffsInstallUint28(b, 0x12345);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x00, 0x04, 0x46, 0x45}));
    EXPECT_EQ(hffsExtractUint28(b), 0x12345U);
    hffsInstallUint28(b, 0x0FFFFFFF);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x7F, 0x7F, 0x7F, 0x7F}));
    hffsInstallUint14(b, 0x3FFF);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0x7F, 0x7F}));
    EXPECT_EQ(hffsExtractUint14(b), 0x3FFF);
    hffsInstallUint32(b, 0x89ABCDEF);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(hffsExtractSint32(b), static_cast<i32>(0x89ABCDEF));
    hffsInstallUint16(b, 0xFFFE);
    EXPECT_EQ(hffsExtractSint16(b), -2);
    EXPECT_EQ(hffsExtractUint16(b), 0xFFFE);
}

TEST(HffsEncoding, CrcsMatchTheCheckValuesAndZlib) {
    const auto* abc = reinterpret_cast<const u8*>("abc");
    // The shorter checksums follow from this value: clearing the top bit of each byte of 91 F3 A5
    // 4F gives 11 73 25 4F, and the 14-bit one keeps the last two bytes, 25 4F.
    EXPECT_EQ(hffsCrc32(abc, 3, kHffsCrcSeed), 0x91F3A54FU);
    EXPECT_EQ(hffsCrc28(abc, 3, kHffsCrcSeed), 0x1173254FU);
    EXPECT_EQ(hffsCrc14(abc, 3, kHffsCrcSeed), 0x254FU);

    const std::string samples[] = {"", "a", "The quick brown fox", std::string(300, '\xFE'),
                                   std::string("\x00\xFF\x80", 3)};
    for (const std::string& s : samples) {
        const auto* data = reinterpret_cast<const u8*>(s.data());
        const auto length = static_cast<u32>(s.size());
        // zlib inverts the value passed in and the result, so both are inverted again here to
        // match the plain CRC. The mask is needed where uLong has 64 bits.
        const auto oracle = static_cast<u32>(~crc32(~uLong{kHffsCrcSeed} & 0xFFFFFFFFUL, data, length));
        EXPECT_EQ(hffsCrc32(data, length, kHffsCrcSeed), oracle) << s.size();
        // Masked to seven bits a byte, so a checksum can never hold the record marker FE FB.
        EXPECT_EQ(hffsCrc28(data, length, kHffsCrcSeed) & 0x80808080U, 0U);
    }
}

TEST(HffsEncoding, HexDigitsAndCaseFoldingCompare) {
    EXPECT_EQ(hffsAsciiHexToUint32("1d", 2), 0x1DU);
    EXPECT_EQ(hffsAsciiHexToUint32("Ff0A", 4), 0xFF0AU);
    EXPECT_EQ(hffsAsciiHexToUint32("xyz", 0), 0U);
    // A character that is no hex digit spoils the whole number, while zero digits simply give 0.
    EXPECT_EQ(hffsAsciiHexToUint32("1g", 2), 0xFFFFFFFFU);

    EXPECT_EQ(hffs_strncmpIgnoreCase("Group01.UHH", "group01.uhh", 100), hffsOk);
    EXPECT_EQ(hffs_strncmpIgnoreCase("abc", "abd", 2), hffsOk);
    EXPECT_EQ(hffs_strncmpIgnoreCase("abc", "abd", 3), hffsNoMatch);
    // The end of the shorter string counts as a difference, even though the limit of 10 is not
    // reached.
    EXPECT_EQ(hffs_strncmpIgnoreCase("abc", "abcd", 10), hffsNoMatch);
    // Only A-Z fold: '[' (0x5B) is not '{' (0x7B).
    EXPECT_EQ(hffs_strncmpIgnoreCase("[", "{", 1), hffsNoMatch);
}

}  // namespace
