// Numbers as text: decimals, widths, significant digits, trailing zeros.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "format/number_text.h"
#include "format_fixture.h"

namespace fmt {
namespace {

struct FloatCase {
    f32 value;
    u8 decimals;
    u8 width;
    const char* text;
};

TEST(FloatToAscii, CutsToTheDecimalsThatFit) {
    const FloatCase cases[] = {
        {1.999f, 2, 20, "1.99"},  // cut, not rounded, below six decimals
        {1.999f, 7, 20, "1.9990000"},
        {1.999f, 0, 20, "1"},
        {0.9999999f, 2, 20, "1.00"},   // the sixth decimal is rounded by the print
        {123456.78f, 3, 8, "123456"},  // decimals dropped until 7 characters fit
        {123456.78f, 3, 10, "123456.78"},
        {123456.78f, 3, 11, "123456.781"},
        {123456789.0f, 2, 8, "?"},  // never fits
        {-1.5f, 1, 20, "-1.5"},
        {-0.04f, 1, 20, "-0.0"},
        {1e15f, 2, 20, "999999986991104.00"},  // the float's own digits, never a cut integer part
        {1e15f, 2, 17, "999999986991104"},
        {1e15f, 2, 16, "999999986991104"},
        {1e15f, 2, 15, "?"},
        {FLT_MAX, 0, 20, "?"},
        {FLT_MAX, 0, 60, "340282346638528859811704183484516925440"},
        {-FLT_MAX, 2, 60, "-340282346638528859811704183484516925440.00"},
        {1.0f, 3, 2, "1"},
        {1.0f, 3, 1, "?"},
        {1.0f, 3, 0, "?"},
        {std::nanf(""), 2, 20, "?"},
        {INFINITY, 2, 20, "?"},
        {-INFINITY, 2, 20, "?"},
    };
    for (const FloatCase& c : cases) {
        char out[64];
        // The filler makes an overrun visible: the byte just after the terminator must still be
        // 'Z'. Width 0 still writes the two bytes of "?".
        std::memset(out, 'Z', sizeof out);
        float_to_ascii(out, c.decimals, c.width, c.value);
        EXPECT_STREQ(out, c.text) << c.value << " d" << int(c.decimals) << " w" << int(c.width);
        // nothing beyond the width (or the "?") is touched
        EXPECT_EQ(out[std::strlen(c.text) + 1], 'Z');
        char16be wide[64];
        float_to_unicode(wide, c.decimals, c.width, c.value);
        EXPECT_EQ(narrow(wide), c.text);
    }
}

TEST(FloatToAscii, ManyDecimals) {
    char out[300];
    // Of the 254 characters, two are "0." and 252 are decimals.
    float_to_ascii(out, 255, 255, 0.5f);
    EXPECT_EQ(std::strlen(out), 254u);  // as many decimals as fit in width - 1
    EXPECT_EQ(std::string(out, 4), "0.50");
}

TEST(FloatToSignificantAscii, EveryDigitCounts) {
    struct Case {
        f32 value;
        u8 digits;
        const char* text;
    };
    // Digits of the integer part count, a leading zero included, but the sign does not. 0.0123456
    // with 6 digits spends one on the "0" before the point and five on decimals, giving "0.01234".
    const Case cases[] = {
        {123.456789f, 6, "123.456"},
        {99.9876f, 3, "99.9"},  // the nines count
        {90.5f, 2, "90"},       // so does the zero
        {0.0123456f, 6, "0.01234"},
        {-908.5f, 4, "-908.5"},
        {1234567.0f, 6, "1234567"},  // more integer digits than asked: the integer part whole
        {123456789.0f, 6, "?"},
    };
    for (const Case& c : cases) {
        char out[16];
        float_to_significant_ascii(out, c.digits, c.value);
        EXPECT_STREQ(out, c.text) << c.value;
    }
}

TEST(RemoveTrailingZeroes, KeepsTheMinimumDecimals) {
    struct Case {
        const char* in;
        u8 minimum;
        const char* out;
    };
    // At most six decimals survive, even when the rest are not zeros, and a point left without
    // decimals goes too. A minimum above the decimals present adds none, so "5.10" stays as it is.
    // Zeros of an integer are kept.
    const Case cases[] = {
        {"1.500000", 0, "1.5"}, {"1.500000", 3, "1.500"},      {"2.000", 0, "2"}, {"2.000", 1, "2.0"},
        {"12", 0, "12"},        {"1.23456789", 0, "1.234567"}, {"100", 0, "100"}, {"-0.000", 1, "-0.0"},
        {"10.", 0, "10"},       {"5.10", 8, "5.10"},
    };
    for (const Case& c : cases) {
        char text[32];
        std::strcpy(text, c.in);
        remove_trailing_zeroes(text, c.minimum);
        EXPECT_STREQ(text, c.out) << c.in << " min " << int(c.minimum);
    }
}

TEST(GetSignificantDigits, ShortensNumberTexts) {
    struct Case {
        const char* in;
        u16 digits;
        u16 max_decimals;
        const char* out;
        bool answer;
        u8 decimals;
    };
    // The answer is true when the integer part alone has more characters than the digits asked
    // for, and the text then stays whole. The reported decimals can exceed those kept: "123.4567"
    // with 5 digits and a maximum of 1 is cut to "123.4" but reports 2. A maximum of 0 reports 0.
    const Case cases[] = {
        {"123.4567", 5, 6, "123.45", false, 2},
        {"123.4567", 3, 6, "123", false, 0},
        {"123.4567", 5, 1, "123.4", false, 2},
        {"123.4567", 5, 0, "123", false, 0},
        {"-12.345", 3, 6, "-12.3", false, 1},
        {"+12.345", 3, 6, "+12", false, 0},  // a '+' counts as a character of the integer part
        {"123456.7", 4, 6, "123456.7", true, 0},
        {"123456", 4, 6, "123456", true, 0},
        {".5", 3, 6, ".5", false, 3},
        {"42", 6, 6, "42", false, 0},
        {"abc", 3, 6, "abc", false, 9},  // left alone, decimals untouched
        {"", 3, 6, "", false, 9},
    };
    for (const Case& c : cases) {
        char16be text[32];
        std::size_t k = 0;
        for (; c.in[k] != 0; ++k) text[k] = static_cast<u8>(c.in[k]);
        text[k] = 0;
        // No row computes 9, so finding it afterwards proves that the function did not write the
        // decimals.
        u8 decimals = 9;
        EXPECT_EQ(get_signifcant_digits(text, c.digits, c.max_decimals, &decimals), c.answer) << c.in;
        EXPECT_EQ(narrow(text), c.out) << c.in << " " << c.digits << "/" << c.max_decimals;
        EXPECT_EQ(decimals, c.decimals) << c.in;
        // Runs on the text already shortened above, so this also shows that a second pass gives
        // the same answer, and that the decimals pointer may be null.
        EXPECT_EQ(get_signifcant_digits(text, c.digits, c.max_decimals, nullptr), c.answer) << c.in;
    }
}

TEST(IntToUnicode, DecimalTextPerThread) {
    EXPECT_EQ(narrow(int_to_unicode(0)), "0");
    EXPECT_EQ(narrow(int_to_unicode(-2147483647 - 1)), "-2147483648");
    // The returned pointer refers to storage of the calling thread. The other thread is joined
    // before the text is read again, so its call has certainly happened and would have overwritten
    // a shared buffer.
    const char16be* mine = int_to_unicode(12345);
    std::thread other([] { EXPECT_EQ(narrow(int_to_unicode(-7)), "-7"); });
    other.join();
    EXPECT_EQ(narrow(mine), "12345");
}

}  // namespace
}  // namespace fmt
