/*
 * Tests that scramble 16-bit texts, unscramble them in the same buffer and compare the result with
 * the start. A scrambled text is a random salt of eight alphabet characters, then two alphabet
 * characters (high digit, then low) for each clear character, then a terminator. The tests build
 * their inputs with text16 and repeatChars and read results back with untilTerminator. Many output
 * buffers are pre-filled with 0xEEEE, so a unit left unwritten can be told from a terminator.
 */
#include "scrambler/scrambler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrambler/scrambler_key.h"

namespace {

std::vector<char16be> text16(const std::vector<u16>& chars) {
    std::vector<char16be> out(chars.begin(), chars.end());
    out.push_back(0);
    return out;
}

// The values run through 90 consecutive codes and start over, so repeatChars(255, ' ') covers 0x20
// to 0x79. With the starts used here none is 0, which would end the text early in untilTerminator.
std::vector<u16> repeatChars(std::size_t n, u16 first) {
    std::vector<u16> chars;
    for (std::size_t i = 0; i < n; ++i) chars.push_back(static_cast<u16>(first + i % 90));
    return chars;
}

// Has no bound of its own: the buffer must hold a terminator, or the loop runs past its end.
std::vector<u16> untilTerminator(const char16be* text) {
    std::vector<u16> out;
    while (*text != 0) out.push_back(*text++);
    return out;
}

struct RoundTripCase {
    const char* name;
    std::vector<u16> clear;
};

class ScramblerRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ScramblerRoundTrip, UnscramblesToTheClearTextAndUsesOnlyTheAlphabet) {
    const auto& clear = GetParam().clear;
    const auto input = text16(clear);
    std::vector<char16be> scrambled(scrambled_capacity(clear.size()), 0xEEEE);
    ASSERT_EQ(SimpleEncryptionEncrypt(input, scrambled), scrambled.data());
    EXPECT_EQ(scrambled.back(), 0);
    // The last unit is the terminator, so it is left out; 0xEEEE left anywhere else would give
    // index -1 and fail.
    for (std::size_t i = 0; i + 1 < scrambled.size(); ++i) {
        EXPECT_GE(SimpleEncryptionIndex(scrambled[i]), 0) << "position " << i;
    }
    ASSERT_EQ(SimpleEncryptionDecrypt(scrambled), scrambled.data());
    EXPECT_EQ(untilTerminator(scrambled.data()), clear);
}

INSTANTIATE_TEST_SUITE_P(Texts, ScramblerRoundTrip,
                         ::testing::Values(RoundTripCase{"Empty", {}}, RoundTripCase{"Twenty", repeatChars(20, 'A')},
                                           RoundTripCase{"Max255", repeatChars(255, ' ')},
                                           RoundTripCase{"HighBytes", {0x80, 0xE9, 0xFF, 0xA0, 'x', 0x7F, 0x01}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScramblerBlock, TwoScramblingsOfOneTextDiffer) {
    const auto input = text16(repeatChars(12, 'a'));
    std::vector<char16be> first(scrambled_capacity(12)), second(scrambled_capacity(12));
    ASSERT_NE(SimpleEncryptionEncrypt(input, first), nullptr);
    ASSERT_NE(SimpleEncryptionEncrypt(input, second), nullptr);
    EXPECT_NE(untilTerminator(first.data()), untilTerminator(second.data()));
}

TEST(ScramblerBlock, EmptyClearGivesSaltOnly) {
    const auto input = text16({});
    std::vector<char16be> out(scrambled_capacity(0), 0xEEEE);
    ASSERT_NE(SimpleEncryptionEncrypt(input, out), nullptr);
    EXPECT_EQ(untilTerminator(out.data()).size(), kScramblerSaltLength);
}

TEST(ScramblerBlock, RefusesTooLongClearOrTooSmallOutput) {
    const auto tooLong = text16(repeatChars(256, 'b'));
    // Sized for 256 characters, so the length limit of 255 is the cause of the refusal, not a lack
    // of room.
    std::vector<char16be> big(scrambled_capacity(256), 0xEEEE);
    EXPECT_EQ(SimpleEncryptionEncrypt(tooLong, big), nullptr);
    EXPECT_EQ(big[0], 0);

    const auto input = text16(repeatChars(5, 'c'));
    std::vector<char16be> small(scrambled_capacity(5) - 1, 0xEEEE);
    EXPECT_EQ(SimpleEncryptionEncrypt(input, small), nullptr);
    EXPECT_EQ(small[0], 0);
}

TEST(ScramblerBlock, UnterminatedClearIsReadOnlyToItsEnd) {
    std::vector<char16be> clear = {'p', 'w', 'd'};  // no terminator
    std::vector<char16be> out(scrambled_capacity(3));
    ASSERT_NE(SimpleEncryptionEncrypt(clear, out), nullptr);
    SimpleEncryptionDecrypt(out);
    EXPECT_EQ(untilTerminator(out.data()), (std::vector<u16>{'p', 'w', 'd'}));
}

TEST(ScramblerBlock, ShortOrUnterminatedScrambledTextsStayInBounds) {
    const u16 a = static_cast<u8>(scrambler_key::kAlphabet[0]);
    // Fewer than 8 characters: no whole salt, nothing to unscramble.
    std::vector<char16be> shortText = {a, a, a, 0};
    SimpleEncryptionDecrypt(shortText);
    EXPECT_EQ(shortText[0], 0);

    std::vector<char16be> unterminatedShort = {a, a, a};
    SimpleEncryptionDecrypt(unterminatedShort);
    EXPECT_EQ(unterminatedShort[0], 0);

    // Salt plus an odd, unterminated tail: the last character pairs with index -1.
    std::vector<char16be> odd(11, a);
    // Three digits follow the salt and make two characters, so the terminator lands at index 2.
    ASSERT_EQ(SimpleEncryptionDecrypt(odd), odd.data());
    EXPECT_EQ(odd[2], 0);

    EXPECT_EQ(SimpleEncryptionDecrypt(std::span<char16be>{}), nullptr);
}

TEST(ScramblerBlock, CharacterOutsideAlphabetGivesAWrongCharacterSilently) {
    const auto input = text16({'o', 'k'});
    std::vector<char16be> out(scrambled_capacity(2));
    ASSERT_NE(SimpleEncryptionEncrypt(input, out), nullptr);
    // Salt and low digit are read first, because unscrambling overwrites out from its start.
    const int salt0 = out[0];
    const int low = SimpleEncryptionIndex(out[9]);
    out[8] = 0x2603;  // not an alphabet character: its digit counts as -1
    SimpleEncryptionDecrypt(out);
    // With the high digit at -1 the byte is -1 * 16 + low. For low = 3 that is -13, or 0xF3 in
    // eight bits, which is then XORed with the first salt character.
    EXPECT_EQ(out[0], (salt0 ^ (low - 16)) & 0xFF);
    EXPECT_EQ(out[1], 'k');
    EXPECT_EQ(out[2], 0);
}

TEST(ScramblerBlock, IndexFindsEveryAlphabetCharacterInOrder) {
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(SimpleEncryptionIndex(static_cast<u8>(scrambler_key::kAlphabet[i])), i);
    }
    EXPECT_EQ(SimpleEncryptionIndex(0), -1);
    // Same low byte as the first alphabet character but a set high byte: all 16 bits must match.
    EXPECT_EQ(SimpleEncryptionIndex(0x0100 | static_cast<u8>(scrambler_key::kAlphabet[0])), -1);
}

TEST(ScramblerBlock, RandomCharsNeedRoomForTheTerminator) {
    std::vector<char16be> out(5, 0xEEEE);
    // Five characters plus the terminator need six units, so five units are refused and the first
    // is zeroed.
    EXPECT_FALSE(SimpleEncryptionRandomChars(out, 5));
    EXPECT_EQ(out[0], 0);
    ASSERT_TRUE(SimpleEncryptionRandomChars(out, 4));
    EXPECT_EQ(out[4], 0);
    for (int i = 0; i < 4; ++i) EXPECT_GE(SimpleEncryptionIndex(out[i]), 0);
}

}  // namespace
