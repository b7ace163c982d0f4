// The address text checks and conversions every user of the network block relies on.
#include <gtest/gtest.h>

#include <string>

#include "network/network.h"

namespace {

// Each byte passes through unsigned char so that a value of 0x80 or above is not sign-extended:
// 0xE9 becomes 0x00E9 and not 0xFFE9.
std::u16string wide(const char* text) {
    std::u16string s;
    for (; *text != '\0'; ++text) s.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return s;
}

u8 valid(const char* text) {
    char16be buffer[32] = {};
    const std::u16string w = wide(text);
    // Copying stops after 31 characters, so the zeroed last element still ends the text. A longer
    // case would be cut here and checked as a different text.
    for (std::size_t k = 0; k < w.size() && k < 31; ++k) buffer[k] = static_cast<u16>(w[k]);
    return netValidIPAddress(buffer);
}

TEST(NetValidIPAddress, AcceptsOnlyFourPlainDecimalParts) {
    struct Case {
        const char* text;
        u8 valid;
    } const cases[] = {
        {"0.0.0.0", 1},
        {"10.0.0.1", 1},
        {"192.168.1.254", 1},
        {"255.255.255.255", 1},
        {"1.2.3.4", 1},
        {"10.00.0.1", 0},
        {"1..2.3", 0},
        {"256.0.0.1", 0},
        {".1.2.3", 0},
        {"1.2.3.4 ", 0},
        {" 1.2.3.4", 0},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"1.2.3.", 0},
        {"01.2.3.4", 0},
        {"1.2.3.0x1", 0},
        {"1000.2.3.4", 0},
        {"a.b.c.d", 0},
        {"", 0},
        {"1.2.3.-4", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(valid(c.text), c.valid) << "'" << c.text << "'";
}

TEST(NetValidIPAddress, ACharacterBeyondEightBitsIsNotADigit) {
    char16be text[] = {u16{'1'}, u16{'.'}, u16{'2'}, u16{'.'}, u16{'3'}, u16{'.'}, u16{0x0134}, 0};
    EXPECT_EQ(netValidIPAddress(text), 0);
}

TEST(AppliedWord, FirstNumberInTheLowByteAndAnythingElseNeverAnAddress) {
    struct Case {
        const char* text;
        u32 word;
    } const cases[] = {
        {"192.168.1.2", 0x0201A8C0u},
        {"0.0.0.0", 0u},
        {"255.255.255.0", 0x00FFFFFFu},
        {"1.2.3.4 ", 0xFFFFFFFFu},
        {"1.2.3", 0xFFFFFFFFu},
        {"256.1.1.1", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
        {"1.2.3.4.5", 0xFFFFFFFFu},
        {"1..2.3", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(network_dotted_to_word(c.text), c.word) << "'" << c.text << "'";
    EXPECT_EQ(network_dotted_to_word(nullptr), 0xFFFFFFFFu);
}

}  // namespace
