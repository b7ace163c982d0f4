/*
 * Converts between bytes and their Base64 or hexadecimal text, with the sizes checked against the
 * caller's buffer. Base64 decoding validates the whole text first and then decodes it in runs
 * through a scratch buffer, because the library also writes bytes for the fill characters.
 */
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "encryption/authenticated_encryption.h"

int BinaryToBase64(const u8* bytes, std::size_t length, char* output, std::size_t output_size) {
    if (output == nullptr || (bytes == nullptr && length > 0)) return 0;
    // Each started group of three bytes takes four characters, plus the terminator: 4 bytes need 2
    // * 4 + 1 = 9.
    const std::size_t needed = (length + 2) / 3 * 4 + 1;
    if (needed > output_size) return 0;
    if (length == 0) {
        output[0] = '\0';
        return 1;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(output), bytes, static_cast<int>(length));
    return 1;
}

std::size_t Base64ToBinary(const char* text, u8* output, std::size_t output_size) {
    if (text == nullptr || output == nullptr) return 0;
    const std::size_t chars = std::strlen(text);
    if (chars == 0 || chars % 4 != 0) return 0;
    std::size_t fill = 0;
    // At least four characters are present here, so looking back two stays inside the text.
    if (text[chars - 1] == '=') fill = text[chars - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < chars - fill; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(std::isalnum(c) != 0 || c == '+' || c == '/')) return 0;  // also a "=" inside the text
    }
    // "TQ==" has one group and two fill characters, so 3 - 2 = 1 byte.
    const std::size_t bytes = chars / 4 * 3 - fill;
    if (bytes > output_size) return 0;
    // EVP_DecodeBlock writes whole groups, fill included: decode into scratch, copy what counts.
    unsigned char scratch[3 * 256];
    std::size_t done = 0;
    for (std::size_t at = 0; at < chars; at += 4 * 256) {
        // A full run of 1024 characters decodes to 768 bytes, exactly the scratch size; runs stay
        // multiples of four so that no group is split.
        const std::size_t run = chars - at < 4 * 256 ? chars - at : 4 * 256;
        const int got =
            EVP_DecodeBlock(scratch, reinterpret_cast<const unsigned char*>(text + at), static_cast<int>(run));
        if (got < 0) return 0;
        // The library counts fill as decoded zero bytes; only the last run can contain it.
        const std::size_t keep = static_cast<std::size_t>(got) - (at + run == chars ? fill : 0);
        std::memcpy(output + done, scratch, keep);
        done += keep;
    }
    return done;
}

std::size_t HexStringToBinary(const char* text, u8* output, std::size_t size) {
    if (text == nullptr || output == nullptr) return 0;
    std::size_t n = 0;
    // The terminator is not a hexadecimal digit, so the first test stops before the second
    // character is read past the end.
    while (n < size && std::isxdigit(static_cast<unsigned char>(text[2 * n])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(text[2 * n + 1])) != 0) {
        unsigned value = 0;
        std::sscanf(text + 2 * n, "%2X", &value);
        output[n++] = static_cast<u8>(value);
    }
    return n;
}

int BinaryToHexString(const u8* bytes, std::size_t length, char* output, std::size_t size) {
    if (output == nullptr || (bytes == nullptr && length > 0) || 2 * length + 1 > size) return 0;
    // Each call also writes a terminator, which the next pair overwrites.
    for (std::size_t i = 0; i < length; ++i) std::snprintf(output + 2 * i, 3, "%02x", bytes[i]);
    output[2 * length] = '\0';
    return 1;
}
