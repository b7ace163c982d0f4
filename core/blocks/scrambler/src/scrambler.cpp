/*
 * Scrambles a text by XOR with a random salt and writes each resulting byte as two alphabet
 * characters, and reverses this in place. Encrypting draws the salt straight into the front of the
 * output and then reads it back from there for the XOR. Decrypting looks each character up in the
 * same alphabet, so both directions depend on the same key order.
 */
#include "scrambler/scrambler.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "scrambler/scrambler_key.h"

namespace {

constexpr std::size_t kAlphabetSize = 16;
static_assert(sizeof(scrambler_key::kAlphabet) == kAlphabetSize + 1, "the alphabet has 16 characters");

// A repeated character would make SimpleEncryptionIndex answer the first position for both digits,
// so some texts would not decrypt to what was encrypted.
constexpr bool alphabetIsDistinct() {
    for (std::size_t i = 0; i < kAlphabetSize; ++i) {
        for (std::size_t j = i + 1; j < kAlphabetSize; ++j) {
            if (scrambler_key::kAlphabet[i] == scrambler_key::kAlphabet[j]) return false;
        }
    }
    return true;
}
static_assert(alphabetIsDistinct(), "alphabet characters must be distinct");

// The mask lets callers pass a whole byte and get its low digit; the u8 cast keeps a char above
// 127 from sign-extending.
u16 alphabetAt(unsigned digit) { return static_cast<u8>(scrambler_key::kAlphabet[digit & 0x0F]); }

// Characters before the terminator, never looking past the span.
std::size_t boundedLength(std::span<const char16be> text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] != 0) ++n;
    return n;
}

void clearText(std::span<char16be> text) {
    if (!text.empty()) text[0] = 0;
}

}  // namespace

i16 SimpleEncryptionIndex(u16 character) {
    for (std::size_t i = 0; i < kAlphabetSize; ++i) {
        if (alphabetAt(static_cast<unsigned>(i)) == character) return static_cast<i16>(i);
    }
    return -1;
}

bool SimpleEncryptionRandomChars(std::span<char16be> output, std::size_t count) {
    std::array<unsigned char, 64> random{};
    if (output.size() < count + 1) {
        clearText(output);
        return false;
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t chunk = std::min(random.size(), count - done);
        if (RAND_bytes(random.data(), static_cast<int>(chunk)) != 1) {
            clearText(output);
            return false;
        }
        // The 256 byte values spread evenly over 16 characters, 16 values each, so masking adds no
        // bias.
        for (std::size_t i = 0; i < chunk; ++i) output[done + i] = alphabetAt(random[i]);
        done += chunk;
    }
    output[count] = 0;
    return true;
}

char16be* SimpleEncryptionEncrypt(std::span<const char16be> clear, std::span<char16be> output) {
    const std::size_t n = boundedLength(clear);
    // The size test must come before the salt is drawn, as drawing it writes to output. Three
    // clear characters need 8 + 6 + 1 = 15 units.
    if (n > kScramblerMaxClearLength || output.size() < scrambled_capacity(n) ||
        !SimpleEncryptionRandomChars(output, kScramblerSaltLength)) {
        clearText(output);
        return nullptr;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = (clear[i] ^ output[i % kScramblerSaltLength]) & 0xFFu;
        // For v = 0xA7 the pair is the alphabet characters at positions 10 and 7.
        output[kScramblerSaltLength + 2 * i] = alphabetAt(v >> 4);
        output[kScramblerSaltLength + 2 * i + 1] = alphabetAt(v);
    }
    output[scrambled_capacity(n) - 1] = 0;
    return output.data();
}

char16be* SimpleEncryptionDecrypt(std::span<char16be> text) {
    if (text.empty()) return nullptr;
    const std::size_t length = boundedLength(text);
    if (length < kScramblerSaltLength) {
        text[0] = 0;
        return text.data();
    }
    // The salt is copied out first because the clear text overwrites it from index 0. Writing at k
    // stays behind reading at 8 + 2k, so no unread digit is lost.
    std::array<u16, kScramblerSaltLength> salt{};
    for (std::size_t i = 0; i < kScramblerSaltLength; ++i) salt[i] = text[i];

    std::size_t k = 0;
    for (std::size_t pos = kScramblerSaltLength; pos < length; pos += 2, ++k) {
        const int high = SimpleEncryptionIndex(text[pos]);
        // A last, unpaired character has no low digit.
        const int low = pos + 1 < length ? SimpleEncryptionIndex(text[pos + 1]) : -1;
        // Positions 10 and 7 give 7 + 160 = 0xA7 again.
        const int v = low + 16 * high;
        text[k] = static_cast<u16>((salt[k % kScramblerSaltLength] ^ v) & 0xFF);
    }
    // k < length <= span size, so the terminator stays inside the span.
    text[k] = 0;
    return text.data();
}
