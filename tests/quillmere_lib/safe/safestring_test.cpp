// Bounded string helpers: limits, termination and the NULL contracts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "safe/safestring.h"

namespace {

// Runs the bounded copy, length, compare and conversion helpers through tables and short call
// sequences, with sizes and counts on both sides of each limit. Wide strings go in through text16,
// which pads a big-endian buffer with 0xEEEE and adds a terminator where there is room, and copies
// come back through str16. A nonzero cap must be no smaller than the text. Several tests reuse one
// destination across calls, so the order of those calls matters.
std::vector<char16be> text16(std::u16string_view s, std::size_t cap = 0) {
    std::vector<char16be> b(cap != 0 ? cap : s.size() + 1, char16be(0xEEEE));
    for (std::size_t i = 0; i < s.size(); ++i) b[i] = s[i];
    if (s.size() < b.size()) b[s.size()] = 0;
    return b;
}

// Stops only at a zero unit, so the buffer must be terminated.
std::u16string str16(const char16be* p) {
    std::u16string out;
    while (p->get() != 0) out.push_back(static_cast<char16_t>((p++)->get()));
    return out;
}

TEST(SafeStrncpy, CopiesWithinSizeAndCountAndAlwaysTerminates) {
    struct {
        std::size_t size, n;
        const char* src;
        std::string out;
    } const cases[] = {
        {4, 10, "abcdef", "abc"},  // cut by the size
        {8, 2, "abcdef", "ab"},    // cut by the count
        {8, 10, "ab", "ab"},       // stops at the terminator
        {1, 10, "abc", ""},        // room for the terminator only
        {4, 4, "abcdef", "abc"},   // count equal to the size still leaves room
    };
    // The buffer starts full of 'Z', so a missing terminator shows up in the comparison and a
    // write beyond the stated size in the loop. With size 4 and count 10, three characters and the
    // terminator fit, and bytes 4 to 7 must still be 'Z'.
    for (const auto& c : cases) {
        char dst[8];
        std::memset(dst, 'Z', sizeof dst);
        SafeStrncpy(dst, c.size, c.src, c.n);
        EXPECT_EQ(std::string(dst), c.out) << c.src << " size " << c.size << " n " << c.n;
        for (std::size_t i = c.size; i < sizeof dst; ++i) EXPECT_EQ(dst[i], 'Z') << "wrote past the size";
    }
}

TEST(SafeStrncpy, NullPointersOrZeroSizeDoNothing) {
    char dst[4] = "xyz";
    SafeStrncpy(dst, 0, "ab", 2);
    // A null source must leave the text alone, not even shortening it to an empty string.
    SafeStrncpy(dst, sizeof dst, nullptr, 2);
    SafeStrncpy(nullptr, sizeof dst, "ab", 2);
    EXPECT_STREQ(dst, "xyz");
}

TEST(SafeLengths, StopAtTerminatorOrMaxAndReportNull) {
    EXPECT_EQ(SafeStrlen("hello", 10), 5u);
    EXPECT_EQ(SafeStrlen("hello", 3), 3u);
    EXPECT_EQ(SafeStrUnicodelen(text16(u"h\u20AC").data(), 10), 2u);
    EXPECT_EQ(SafeStrUnicodelen(text16(u"hello").data(), 4), 4u);

    // The null calls report on stderr, which is captured here to be searched; a report from either
    // call satisfies the search.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SafeStrlen(nullptr, 10), 0u);
    EXPECT_EQ(SafeStrUnicodelen(nullptr, 10), 0u);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("string != NULL"), std::string::npos) << report;
}

// The result tells only equal (0) from different (1) and gives no order: "abcX" against "abcY"
// yields 1, where strncmp would be negative.
TEST(SafeCompare, BoundedByCountAndSizes) {
    struct {
        const char* a;
        std::size_t aSize;
        const char* b;
        std::size_t bSize;
        std::size_t n;
        int expected;
    } const cases[] = {
        {"abc", 4, "abc", 4, 4, 0},    // equal to a common terminator
        {"abcX", 5, "abcY", 5, 3, 0},  // equal over n bytes
        {"abcX", 5, "abcY", 5, 4, 1},  // differ within n
        {"ab", 3, "abc", 4, 3, 1},     // one ends earlier
        {"abc", 4, "abc", 2, 3, 1},    // n beyond b's size
        {nullptr, 4, "abc", 4, 1, 1}, {"abc", 4, nullptr, 4, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SafeStrncmp(c.a, c.aSize, c.b, c.bSize, c.n), c.expected)
            << (c.a ? c.a : "NULL") << " / " << (c.b ? c.b : "NULL") << " n " << c.n;
    }
    auto a = text16(u"\u20ACbc");
    auto b = text16(u"\u20ACbd");
    // Both buffers hold four units with the terminator. The texts first differ in the third, so a
    // count of 2 finds them equal and 3 does not.
    EXPECT_EQ(SafeUnicodeCmp(a.data(), a.size(), b.data(), b.size(), 2), 0);
    EXPECT_EQ(SafeUnicodeCmp(a.data(), a.size(), b.data(), b.size(), 3), 1);
    EXPECT_EQ(SafeUnicodeCmp(a.data(), a.size(), a.data(), a.size(), 4), 0);
    EXPECT_EQ(SafeUnicodeCmp(a.data(), a.size(), b.data(), b.size(), 5), 1);
}

TEST(SafeUnicodeCopy, CountsCopiedAndKeepsWithinSize) {
    auto dst = text16(u"", 4);
    auto src = text16(u"abcdef");
    // The returned count leaves out the terminator: four units of room give 3.
    EXPECT_EQ(SafeUnicodeCopy(dst.data(), dst.size(), src.data(), 10), 3u);
    EXPECT_EQ(str16(dst.data()), u"abc");
    // The buffer still holds "abc", so reading back "a" proves that a copy cut by the count is
    // terminated too.
    EXPECT_EQ(SafeUnicodeCopy(dst.data(), dst.size(), src.data(), 1), 1u);
    EXPECT_EQ(str16(dst.data()), u"a");
    EXPECT_EQ(SafeUnicodeCopy(dst.data(), 0, src.data(), 1), 0u);
    EXPECT_EQ(SafeUnicodeCopy(dst.data(), dst.size(), nullptr, 1), 0u);
    EXPECT_EQ(str16(dst.data()), u"a");
}

TEST(SafeWidenNarrow, LimitsAndDisplayableSet) {
    auto wide = text16(u"", 4);
    // The byte 0xE9 must widen to U+00E9; sign extension of a signed char would give U+FFE9.
    SafeUnicodeFromAscii(wide.data(), wide.size(), "a\xE9xyz", 10);
    EXPECT_EQ(str16(wide.data()), u"a\u00E9x");
    // A null source empties the destination here, whereas SafeUnicodeCopy above leaves it
    // unchanged.
    SafeUnicodeFromAscii(wide.data(), wide.size(), nullptr, 10);
    EXPECT_EQ(str16(wide.data()), u"");

    char narrow[16];
    // The characters sit on the edges of the displayable ranges, and each one refused becomes '-'.
    // U+0100 must be replaced as well: cut to its low byte it would be a zero and end the string
    // early.
    auto src = text16(u"A\u001F\u00A0\u00A1\u00AD\u00AE\u00FF\u0100~\u007F");
    SafeUnicodeToAscii(narrow, sizeof narrow, src.data(), 20);
    EXPECT_STREQ(narrow, "A--\xA1-\xAE\xFF-~-");
    SafeUnicodeToAscii(narrow, 3, src.data(), 20);
    EXPECT_STREQ(narrow, "A-");

    testing::internal::CaptureStderr();
    SafeUnicodeFromAscii(nullptr, 4, "a", 1);
    SafeUnicodeToAscii(nullptr, 4, src.data(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("strDest != NULL"), std::string::npos);
}

}  // namespace
