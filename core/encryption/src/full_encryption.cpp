/*
 * Turns short texts into printable scrambled strings and back, bound to a 16-bit key. Encrypting
 * puts two zero bytes before the text, XORs everything with the key, stirs overlapping byte
 * triples around the block, appends a checksum and writes the result as 6-bit digits. Decrypting
 * runs the same stages backwards and gives up at the first check that fails. The digit alphabet,
 * taps and step count come from the shared scrambler secrets, so a string can be read back only
 * under the settings that wrote it.
 */
#include "encryption/full_encryption.h"

#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "encryption/secret_settings.h"

namespace {

constexpr u32 kMask24 = 0xFFFFFF;
constexpr u32 kTop24 = 0x800000;

// Bit 0 is forced on because decrypt3Bytes reads it to tell whether a forward step XORed the taps
// in; without it the steps could not be undone.
u32 taps() { return (encryption::scrambler_secrets().taps & kMask24) | 1u; }

void mask(std::vector<u8>& block, std::size_t m, u16 key) {
    for (std::size_t k = 0; k < m; ++k) block[k] ^= (k % 2 == 0) ? static_cast<u8>(key >> 8) : static_cast<u8>(key);
}

// The triple wraps round the first m bytes: with m = 5 and j = 4 it takes bytes 4, 0 and 1.
void mix_triple(std::vector<u8>& block, std::size_t m, std::size_t j, bool forward) {
    const std::size_t a = j % m, b = (j + 1) % m, c = (j + 2) % m;
    const u32 v = forward ? FullEncryption::encrypt3Bytes(block[a], block[b], block[c])
                          : FullEncryption::decrypt3Bytes(block[a], block[b], block[c]);
    block[a] = static_cast<u8>(v >> 16);
    block[b] = static_cast<u8>(v >> 8);
    block[c] = static_cast<u8>(v);
}

u16 checksum(const std::vector<u8>& block, std::size_t m) {
    return static_cast<u16>(FullEncryption::adler32(1, block.data(), m) & 0xFFFF);
}

int fail(CString* output) {
    std::printf("Decrypt error\n");
    output->Empty();
    return -1;
}

}  // namespace

// Steps a 24-bit shift register: a 1 leaving at the top XORs the taps in. For example, 0x800000
// shifts to 0 and becomes the taps value, and the reverse step turns that back into 0x800000.
u32 FullEncryption::encrypt3Bytes(u32 value) {
    u32 x = value & kMask24;
    for (u16 i = 0; i < encryption::scrambler_secrets().steps; ++i) {
        x = ((x << 1) & kMask24) ^ ((x & kTop24) != 0 ? taps() : 0);
    }
    return x;
}

u32 FullEncryption::decrypt3Bytes(u32 value) {
    u32 x = value & kMask24;
    for (u16 i = 0; i < encryption::scrambler_secrets().steps; ++i) {
        // A forward step with the top bit set always leaves bit 0 set (taps hold bit 0).
        x = (x & 1) != 0 ? (((x ^ taps()) >> 1) | kTop24) : (x >> 1);
    }
    return x;
}

u32 FullEncryption::adler32(u32 start, const u8* bytes, std::size_t length) {
    constexpr u32 kModulus = 65521;
    u32 a = start & 0xFFFF, b = start >> 16;
    while (length > 0) {
        // 5552 is the longest run of bytes for which b cannot overflow 32 bits before the modulo
        // is taken.
        const std::size_t run = length < 5552 ? length : 5552;
        for (std::size_t i = 0; i < run; ++i) {
            a += bytes[i];
            b += a;
        }
        a %= kModulus;
        b %= kModulus;
        bytes += run;
        length -= run;
    }
    return (b << 16) | a;
}

std::vector<u8> FullEncryption::encrypt(const std::string& clear, u16 key) {
    const std::size_t m = clear.size() + 2;
    std::vector<u8> block(m + 2, 0);
    for (std::size_t i = 0; i < clear.size(); ++i) block[i + 2] = static_cast<u8>(clear[i]);
    mask(block, m, key);
    // Successive triples share two bytes, so the order matters: decrypt has to undo them from the
    // last j to the first.
    for (std::size_t j = 0; j < 2 * m; ++j) mix_triple(block, m, j, true);
    store_be(block.data() + m, checksum(block, m));
    return block;
}

std::optional<std::string> FullEncryption::decrypt(const u8* block, std::size_t length, u16 key) {
    if (block == nullptr || length < 4) return std::nullopt;
    const std::size_t m = length - 2;
    std::vector<u8> work(block, block + length);
    if (checksum(work, m) != load_be<u16>(work.data() + m)) return std::nullopt;
    for (std::size_t j = 2 * m; j-- > 0;) mix_triple(work, m, j, false);
    // The two leading zero bytes were XORed with the key's high and low byte, so after unmixing
    // they must read as the key itself.
    if (load_be<u16>(work.data()) != key) return std::nullopt;
    mask(work, m, key);
    std::string clear(reinterpret_cast<const char*>(work.data()) + 2, m - 2);
    std::memset(work.data(), 0, work.size());
    return clear;
}

void FullEncryption::encryptToString(const char* clear, u16 key, CString* output) {
    if (output == nullptr) return;
    output->Empty();
    if (clear == nullptr || clear[0] == '\0') return;
    const std::vector<u8> block = encrypt(clear, key);
    const auto& alphabet = encryption::scrambler_secrets().alphabet;
    std::string text;
    for (std::size_t i = 0; i < block.size(); i += 3) {
        const std::size_t n = block.size() - i < 3 ? block.size() - i : 3;
        u32 group = u32{block[i]} << 16;
        if (n > 1) group |= u32{block[i + 1]} << 8;
        if (n > 2) group |= block[i + 2];
        // n bytes give n + 1 digits and no padding: a one-character text makes a 5-byte block,
        // written as 4 + 3 = 7 digits.
        for (std::size_t d = 0; d <= n; ++d) text += alphabet[(group >> (18 - 6 * d)) & 0x3F];
    }
    *output = text.c_str();
}

int FullEncryption::decryptFromString(const char* text, u16 key, CString* output) {
    if (output == nullptr) return -1;
    output->Empty();
    if (text == nullptr || text[0] == '\0') return 0;
    const std::size_t chars = std::strlen(text);
    if (chars % 4 == 1) return fail(output);  // no byte count writes one lone digit
    const auto& alphabet = encryption::scrambler_secrets().alphabet;
    std::vector<u8> block;
    u32 bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const char* at = static_cast<const char*>(std::memchr(alphabet.data(), text[i], alphabet.size()));
        if (at == nullptr) return fail(output);
        bits = (bits << 6) | static_cast<u32>(at - alphabet.data());
        held += 6;
        if (held >= 8) {
            held -= 8;
            block.push_back(static_cast<u8>(bits >> held));
            // Keeps only the bits not yet written out, at most 6, so the next shift cannot
            // overflow.
            bits &= (1u << held) - 1;
        }
    }
    if (bits != 0) return fail(output);  // the last digit's unused bits are always zero
    const auto clear = decrypt(block.data(), block.size(), key);
    if (!clear) return fail(output);
    *output = clear->c_str();
    return 0;
}
