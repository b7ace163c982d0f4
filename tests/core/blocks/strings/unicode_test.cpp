// 16-bit text helpers: results and written bytes, including capacity limits of the joining
// functions and comparisons of characters far apart.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "strings/unicode.h"

namespace {

constexpr u16 kFill = 0xEEEE;  // marks units a call must not write

// A 16-bit text buffer of cap units, filled with kFill, starting with text (terminated).
std::vector<char16be> buffer(std::size_t cap, std::u16string_view text = u"") {
    // The text must fit into cap. When it fills cap exactly there is no terminator, which the
    // unterminated-destination case below relies on.
    std::vector<char16be> b(cap, char16be(kFill));
    for (std::size_t i = 0; i < text.size(); ++i) b[i] = text[i];
    if (text.size() < cap) b[text.size()] = 0;
    return b;
}

std::vector<char16be> text(std::u16string_view s) { return buffer(s.size() + 1, s); }

// Every unit of a buffer, so that what lies after the terminator is checked too.
std::u16string units(const std::vector<char16be>& b) {
    std::u16string out;
    for (auto c : b) out.push_back(static_cast<char16_t>(c.get()));
    return out;
}

const char16_t F = kFill;

struct TextCase {
    const char* name;
    std::function<std::u16string()> run;
    std::u16string expected;
};

// Found by GoogleTest when it prints a parameter; run has no readable form, so the name stands for
// the case.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class UnicodeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(UnicodeText, WritesExactlyTheExpectedUnits) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

// Appends the terminator outright, because a NUL written in a literal is lost when the string is
// built without a length.
std::u16string withNul(std::u16string_view s) { return std::u16string(s) + u'\0'; }

// Expected values list every unit of the buffer. The explicit length keeps the NUL in the string,
// and each F stands for a unit the call must leave alone: four units for abc and its terminator
// plus two F make up buffer(6).
const TextCase kTextCases[] = {
    {"copy",
     [] {
         auto d = buffer(6);
         unicode_copy(d.data(), text(u"abc").data());
         return units(d);
     },
     std::u16string(u"abc\0", 4) + F + F},
    {"copy_null_source",
     [] {
         // Null counts as an empty text: the first unit becomes the terminator, and the old y
         // behind it stays.
         auto d = buffer(3, u"xy");
         unicode_copy(d.data(), nullptr);
         return units(d);
     },
     std::u16string(u"\0y\0", 3)},
    {"ncopy_cuts_and_terminates_at_n",
     [] {
         // At most n units are copied and a terminator goes to index n, so the destination needs n
         // + 1 units.
         auto d = buffer(5);
         unicode_ncopy(d.data(), text(u"hello").data(), 3);
         return units(d);
     },
     std::u16string(u"hel\0", 4) + F},
    {"ncopy_short_source_terminates_at_n",
     [] {
         // The source ends at index 2, yet index 3 is written too: the terminator at n does not
         // depend on the source's length.
         auto d = buffer(5);
         unicode_ncopy(d.data(), text(u"hi").data(), 3);
         return units(d);
     },
     std::u16string(u"hi\0\0", 4) + F},
    {"ncopyFromAscii",
     [] {
         auto d = buffer(5);
         unicode_ncopyFromAscii(d.data(), "abcdef", 3);
         return units(d);
     },
     std::u16string(u"abc\0", 4) + F},
    {"fromAscii_widens_latin1",
     [] {
         // The byte 0xE9 must widen to 0x00E9; taken as a signed char it would become 0xFFE9.
         auto d = buffer(4);
         unicode_fromAscii(d.data(), "a\xE9");
         return units(d);
     },
     std::u16string(u"a\u00E9\0", 3) + F},
    {"fromAscii_null_source",
     [] {
         auto d = buffer(2);
         unicode_fromAscii(d.data(), nullptr);
         return units(d);
     },
     std::u16string(u"\0", 1) + F},
    {"fromInteger_negative",
     [] {
         // The smallest 32-bit value, whose negation does not fit in 32 bits. It takes 11
         // characters and a terminator, exactly the 12 units given.
         auto d = buffer(12);
         unicode_fromInteger(d.data(), -2147483647 - 1);
         return units(d);
     },
     withNul(u"-2147483648")},
    {"concatFromAscii_with_space",
     [] {
         auto d = buffer(5, u"A");
         unicode_concatFromAscii(d.data(), d.size(), "B", 1);
         return units(d);
     },
     std::u16string(u"A B\0", 4) + F},
    {"concatFromAscii_without_space",
     [] {
         auto d = buffer(4, u"A");
         unicode_concatFromAscii(d.data(), d.size(), "B", 0);
         return units(d);
     },
     std::u16string(u"AB\0", 3) + F},
    {"concatFromAscii_cut_at_capacity",
     [] {
         // Of five units A, B and the space take three and the terminator one, which leaves room
         // for C alone.
         auto d = buffer(5, u"AB");
         unicode_concatFromAscii(d.data(), d.size(), "CDEFG", 1);
         return units(d);
     },
     withNul(u"AB C")},
    {"concat_into_full_buffer_appends_nothing",
     [] {
         auto d = buffer(3, u"AB");
         unicode_concatFromUnicode(d.data(), d.size(), text(u"C").data(), 1);
         return units(d);
     },
     withNul(u"AB")},
    {"concat_unterminated_destination_keeps_its_last_character",
     [] {
         // No terminator lies within the capacity, so there is no end to append at and the buffer
         // stays as it was.
         auto d = buffer(3, u"ABC");
         unicode_concatFromAscii(d.data(), d.size(), "D", 1);
         return units(d);
     },
     u"ABC"},
    {"concatFromUnicode_with_space",
     [] {
         auto d = buffer(8, u"x");
         unicode_concatFromUnicode(d.data(), d.size(), text(u"\u20ACy").data(), 1);
         return units(d);
     },
     std::u16string(u"x \u20ACy\0", 5) + F + F + F},
    {"concatFromUnicodeWithSep",
     [] {
         auto d = buffer(5, u"a");
         auto sep = text(u"/");
         unicode_concatFromUnicodeWithSep(d.data(), d.size(), text(u"b").data(), sep.data());
         return units(d);
     },
     std::u16string(u"a/b\0", 4) + F},
    {"concatFromUnicodeWithSep_empty_separator",
     [] {
         auto d = buffer(4, u"a");
         auto sep = text(u"");
         unicode_concatFromUnicodeWithSep(d.data(), d.size(), text(u"b").data(), sep.data());
         return units(d);
     },
     std::u16string(u"ab\0", 3) + F},
    {"concatFromAsciiWithSep_no_trailing_separator_when_only_it_fits",
     [] {
         // Index 1 could take the comma and index 2 the terminator, with no room for b. The
         // separator is then left out too, and index 2 is not written.
         auto d = buffer(3, u"a");
         unicode_concatFromAsciiWithSep(d.data(), d.size(), "bc", ",");
         return units(d);
     },
     std::u16string(u"a\0", 2) + F},
    {"concatFromUnicodeWithSep_cut_after_first_character",
     [] {
         // One unit more than in the case above is enough: separator, first character and
         // terminator fit.
         auto d = buffer(4, u"a");
         auto sep = text(u"/");
         unicode_concatFromUnicodeWithSep(d.data(), d.size(), text(u"bc").data(), sep.data());
         return units(d);
     },
     withNul(u"a/b")},
    {"concatFromAscii_no_trailing_space_when_only_it_fits",
     [] {
         auto d = buffer(4, u"AB");
         unicode_concatFromAscii(d.data(), d.size(), "C", 1);
         return units(d);
     },
     std::u16string(u"AB\0", 3) + F},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnicodeText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnicodeText, ConcatWithNullDestinationOrNoCapacityDoesNothing) {
    EXPECT_EQ(unicode_concatFromAscii(nullptr, 10, "x", 1), nullptr);
    // Capacity 0 hands back the destination without writing even a terminator to it.
    char16be one{kFill};
    EXPECT_EQ(unicode_concatFromAscii(&one, 0, "x", 1), &one);
    EXPECT_EQ(one.get(), kFill);
}

struct CompareCase {
    const char* name;
    std::vector<char16be> a;
    std::vector<char16be> b;
    // Set to pass a null pointer outright, since data() of an empty vector need not be null.
    bool aNull, bNull;
    int sign;
};

TEST(UnicodeCompare, SignOfEveryCase) {
    // 0x8041 and 0x0041 differ by 0x8000, which is negative in signed 16 bits, and 0xFFFF minus 1
    // would come out as -2. The far-apart cases therefore need a difference wider than 16 bits.
    const CompareCase cases[] = {
        {"equal", text(u"abc"), text(u"abc"), false, false, 0},
        {"prefix_sorts_first", text(u"ab"), text(u"abc"), false, false, -1},
        {"longer_sorts_last", text(u"abc"), text(u"ab"), false, false, 1},
        {"both_null", {}, {}, true, true, 0},
        {"null_before_empty", {}, text(u""), true, false, -1},
        {"empty_after_null", text(u""), {}, false, true, 1},
        {"far_apart_high_first", text(u"\uFFFF"), text(u"\u0001"), false, false, 1},
        {"far_apart_low_first", text(u"\u0001"), text(u"\uFFFF"), false, false, -1},
        {"exactly_0x8000_apart", text(u"\u8041"), text(u"A"), false, false, 1},
    };
    for (const auto& c : cases) {
        const char16be* a = c.aNull ? nullptr : c.a.data();
        const char16be* b = c.bNull ? nullptr : c.b.data();
        i32 r = unicode_cmp(a, b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name;
    }
    // At the first mismatch the terminator of ab meets c, so the result is 0 - 99 = -99.
    EXPECT_EQ(unicode_cmp(text(u"ab").data(), text(u"abc").data()), 0 - 'c');
}

TEST(UnicodeCompare, AgainstEightBitTextTakesBytesAsLatin1) {
    EXPECT_EQ(unicode_cmpu2a(text(u"caf\u00E9").data(), "caf\xE9"), 0);
    // 0x20AC is above any 8-bit value, 0xFF included; cutting it to its low byte 0xAC would turn
    // the order round.
    EXPECT_GT(unicode_cmpu2a(text(u"\u20AC").data(), "\xFF"), 0);
    EXPECT_LT(unicode_cmpu2a(text(u"ab").data(), "abc"), 0);
    EXPECT_EQ(unicode_cmpu2a(nullptr, "x"), -1);
    EXPECT_EQ(unicode_cmpu2a(text(u"").data(), nullptr), 1);
}

TEST(UnicodeLength, CountsUnitsAndNullIsEmpty) {
    EXPECT_EQ(unicode_len(text(u"h\u20ACllo").data()), 5);
    EXPECT_EQ(unicode_len(text(u"").data()), 0);
    EXPECT_EQ(unicode_len(nullptr), 0);
}

TEST(UnicodeNarrow, UndisplayableBecomesDashAndNIsALimit) {
    struct {
        std::u16string_view in;
        u16 n;  // 0: no limit
        const char* out;
    } const cases[] = {
        {u"\u20AC", 0, "-"},       {u"\u00FF", 0, "-"},   {u"\u00FE", 0, "\xFE"},
        {u"ab\u0100c", 0, "ab-c"}, {u"abcdef", 3, "abc"}, {u"ab", 5, "ab"},
    };
    for (const auto& c : cases) {
        char out[16];
        // Filled with a non-zero byte, so a terminator the call fails to write is not supplied by
        // the buffer.
        std::memset(out, 'Z', sizeof out);
        auto in = text(c.in);
        char* r = c.n == 0 ? unicode_toAscii(out, in.data()) : unicode_ncopytoAscii(out, in.data(), c.n);
        EXPECT_EQ(r, out);
        EXPECT_STREQ(out, c.out);
    }
    EXPECT_TRUE(unicode_isDisplayableAscii(254));
    EXPECT_FALSE(unicode_isDisplayableAscii(255));
}

TEST(UnicodeUtf8, Latin1BytesBecomeTwoBytes) {
    char out[16];
    // 0xE9 splits into its top two bits, 0xC0 | 3 = 0xC3, and its low six, 0x80 | 0x29 = 0xA9.
    // Bytes below 0x80, such as 0x7F, stay single.
    unicode8_to_utf8(out, "a\xE9\x7F\xFF");
    EXPECT_STREQ(out, "a\xC3\xA9\x7F\xC3\xBF");
}

TEST(UnicodeStorage, UnitsAreBigEndianInMemory) {
    auto d = buffer(3);
    unicode_fromAscii(d.data(), "\xE9");
    const auto* bytes = reinterpret_cast<const u8*>(d.data());
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xE9);
}

}  // namespace

namespace {

std::u16string fromUtf8(const char* utf8, u16 capacity = 64) {
    std::vector<char16be> out(capacity, char16be(kFill));
    const u16 n = utf8ToUtf16String(out.data(), utf8, capacity);
    std::u16string text;
    for (u16 i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(out[i].get()));
    EXPECT_EQ(out[n].get(), 0u);
    return text;
}

TEST(Utf8ToUtf16, SequencesAndMalformedInput) {
    struct Case {
        const char* utf8;
        std::u16string expected;
    };
    // One malformed sequence gives one U+FFFD, as does a four-byte character; two stray
    // continuation bytes give two. The first literal is split because C is a hex digit and would
    // join the escape before it.
    const Case cases[] = {
        {"Ofen 2: 80 \xC2\xB0"
         "C",
         u"Ofen 2: 80 \u00B0C"},              // two bytes
        {"\xE2\x82\xAC", u"\u20AC"},          // three bytes
        {"a\xF0\x9F\x98\x80z", u"a\uFFFDz"},  // four bytes: beyond 16 bits
        {"\xE2\x82", u"\uFFFD"},              // cut at the end
        {"\xE2\x82x", u"\uFFFDx"},            // cut before a plain character
        {"\xC0\xAF", u"\uFFFD"},              // overlong '/'
        {"\xE0\x80\xAF", u"\uFFFD"},          // overlong, three bytes
        {"\xED\xA0\x80", u"\uFFFD"},          // an encoded surrogate
        {"\x80\xBF", u"\uFFFD\uFFFD"},        // stray continuation bytes
        {"\xFF", u"\uFFFD"},
        {"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(fromUtf8(c.utf8), c.expected) << c.utf8;
    EXPECT_EQ(fromUtf8(nullptr), u"");
}

TEST(Utf8ToUtf16, StopsAtCapacity) {
    // Two UTF-8 bytes make one unit, so capacity 4 holds three characters and the terminator.
    EXPECT_EQ(fromUtf8("\xC3\xA4"
                       "bcdef",
                       4),
              u"\u00E4bc");
    // Called directly, as fromUtf8 reads out[n], which an empty buffer does not have.
    std::vector<char16be> out(2, char16be(kFill));
    EXPECT_EQ(utf8ToUtf16String(out.data(), "xyz", 0), 0u);
    EXPECT_EQ(out[0].get(), kFill);  // capacity 0 writes nothing
}

}  // namespace
