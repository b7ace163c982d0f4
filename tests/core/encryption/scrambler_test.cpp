// The password-field scrambler: round trips for every user number, the user test, tamper
// detection and memory-safe handling of damaged texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "encryption/cstring.h"
#include "encryption/full_encryption.h"
#include "encryption/secret_settings.h"

namespace {

// GetChar returns null for a CString without text, and a std::string must not be built from null,
// so null becomes an empty string here.
std::string scramble(const std::string& clear, u16 key) {
    CString out;
    FullEncryption::encryptToString(clear.c_str(), key, &out);
    return out.GetChar() != nullptr ? out.GetChar() : "";
}

TEST(Scrambler, RoundTripForEveryUserAndLength) {
    for (u16 key = 0; key < 500; ++key) {
        for (std::size_t n = 0; n <= 20; ++n) {
            std::string clear;
            // Fills the password with printable characters, codes 32 to 126, that vary with both
            // user and position: key 3 at position 2 gives 21 + 26 = 47, and 32 + 47 is 'O'.
            for (std::size_t i = 0; i < n; ++i) clear += static_cast<char>(' ' + (key * 7 + i * 13) % 95);
            const std::string text = scramble(clear, key);
            CString back;
            ASSERT_EQ(FullEncryption::decryptFromString(text.c_str(), key, &back), 0) << key << " " << n;
            EXPECT_EQ(std::string(back.GetChar() != nullptr ? back.GetChar() : ""), clear);
        }
    }
}

TEST(Scrambler, ShapeOfTheFieldText) {
    EXPECT_EQ(scramble("", 4), "");
    // The block is four bytes longer than its password, 20 giving 24, and three bytes become four
    // characters, so the text has 24 / 3 * 4 = 32.
    EXPECT_EQ(FullEncryption::encrypt("abcdefghijklmnopqrst", 3).size(), 24u);
    EXPECT_EQ(scramble("abcdefghijklmnopqrst", 3).size(), 32u);
    EXPECT_EQ(scramble("a", 3).size(), 7u);  // 5 bytes: one whole group and two left over
    const std::string text = scramble("Secret99", 12);
    for (char c : text) EXPECT_NE(std::memchr(encryption::scrambler_secrets().alphabet.data(), c, 64), nullptr);
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    // The same password of two users reads differently.
    EXPECT_NE(scramble("Secret99", 12), scramble("Secret99", 13));
}

TEST(Scrambler, AnotherUserNumberFailsTheUserTest) {
    const std::string text = scramble("pa55word", 3);
    CString out("left over");
    EXPECT_EQ(FullEncryption::decryptFromString(text.c_str(), 4, &out), -1);
    EXPECT_EQ(out.GetLength(), 0);
    // 259 has the same low byte as 3, so the user test must look at more than that byte.
    EXPECT_EQ(FullEncryption::decryptFromString(text.c_str(), 3 + 256, &out), -1);
}

TEST(Scrambler, EveryChangedByteOrCharacterIsDetected) {
    const std::vector<u8> block = FullEncryption::encrypt("Engineer1", 4);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Added modulo 256, these step the byte up by one, flip its top bit and step it down by
        // one, so the byte differs from the original in each case.
        for (int delta : {1, 0x80, 0xFF}) {
            std::vector<u8> bad = block;
            bad[i] = static_cast<u8>(bad[i] + delta);
            EXPECT_FALSE(FullEncryption::decrypt(bad.data(), bad.size(), 4).has_value()) << i << " " << delta;
        }
    }
    const std::string text = scramble("Engineer1", 4);
    const auto& alphabet = encryption::scrambler_secrets().alphabet;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Tries the other 63 alphabet characters at each position. The 13 bytes leave one byte
        // over, whose 8 bits do not fill a whole number of 6-bit characters, so a change confined
        // to unused bits must be refused too.
        for (char c : alphabet) {
            if (c == text[i]) continue;
            std::string bad = text;
            bad[i] = c;
            CString out;
            EXPECT_EQ(FullEncryption::decryptFromString(bad.c_str(), 4, &out), -1) << i << " " << c;
        }
    }
}

TEST(Scrambler, DamagedTextsAreRefusedSafely) {
    const std::string good = scramble("abc", 9);
    for (const std::string& bad : {std::string("!!!!"), good.substr(0, good.size() - 1), good + "A", good.substr(0, 1),
                                   std::string(400, 'Q'), good + good}) {
        CString out;
        EXPECT_EQ(FullEncryption::decryptFromString(bad.c_str(), 9, &out), -1) << bad;
        EXPECT_EQ(out.GetChar(), nullptr);
    }
    EXPECT_FALSE(FullEncryption::decrypt(nullptr, 0, 1).has_value());
    const u8 three[3] = {0, 0, 0};
    EXPECT_FALSE(FullEncryption::decrypt(three, 3, 1).has_value());
    CString empty("x");
    EXPECT_EQ(FullEncryption::decryptFromString("", 1, &empty), 0);
    EXPECT_EQ(empty.GetLength(), 0);
}

TEST(Scrambler, MixingIsABijectionWithItsInverse) {
    for (u32 v : {0u, 1u, 0x800000u, 0xFFFFFFu, 0x123456u, 0xABCDEFu}) {
        EXPECT_EQ(FullEncryption::decrypt3Bytes(FullEncryption::encrypt3Bytes(v)), v);
        EXPECT_LE(FullEncryption::encrypt3Bytes(v), 0xFFFFFFu);
    }
    // Taps without bit 0 still give an invertible step.
    const auto saved = encryption::scrambler_secrets();
    // The secrets are shared by the whole program, so only a copy is altered and the saved set
    // goes back at the end; EXPECT carries on after a failure, so that restore is reached.
    auto other = saved;
    other.taps = 0x400002;
    encryption::set_scrambler_secrets(other);
    for (u32 v = 0; v < 0x1000000; v += 0x10101)
        EXPECT_EQ(FullEncryption::decrypt3Bytes(FullEncryption::encrypt3Bytes(v)), v);
    encryption::set_scrambler_secrets(saved);
}

TEST(Scrambler, Adler32KnownValues) {
    const char* wiki = "Wikipedia";
    // The low half is 1 plus the character codes: 1 + 919 = 920 = 0x398.
    EXPECT_EQ(FullEncryption::adler32(1, reinterpret_cast<const u8*>(wiki), 9), 0x11E60398u);
    std::string big(100000, '\xFF');  // crosses several reduction runs
    const u32 whole = FullEncryption::adler32(1, reinterpret_cast<const u8*>(big.data()), big.size());
    const u32 first = FullEncryption::adler32(1, reinterpret_cast<const u8*>(big.data()), 12345);
    // The checksum of the first part is the start value for the rest, so a split at 12345 must
    // give the same result as one pass.
    EXPECT_EQ(FullEncryption::adler32(first, reinterpret_cast<const u8*>(big.data()) + 12345, big.size() - 12345),
              whole);
}

TEST(CStringTest, OwnsAndComparesItsText) {
    CString a("abc");
    CString b(a);
    b += "de";
    b += 'f';
    // Appending a string to itself: the source must still be readable while the text grows.
    b += b;
    EXPECT_STREQ(b.GetChar(), "abcdefabcdef");
    EXPECT_EQ(b.Find('d'), 3);
    // A character not found is reported as the length, not as -1.
    EXPECT_EQ(b.Find('z'), b.GetLength());
    EXPECT_FALSE(a != "abc");
    EXPECT_TRUE(a != "abd");
    a = static_cast<const char*>(nullptr);
    EXPECT_EQ(a.GetChar(), nullptr);
    EXPECT_FALSE(a != "");
    a = b;
    b.Empty();
    EXPECT_STREQ(a.GetChar(), "abcdefabcdef");
}

}  // namespace
