#pragma once
// Authenticated encryption of credentials: [IV 16] | AES-128-CBC of the zero-padded clear text |
// HMAC-SHA256 of everything before it. Both directions check sizes first; a message whose MAC does
// not verify is never decrypted, so no plaintext of a forged message exists anywhere.
#include <cstddef>

#include "base/types.h"

constexpr std::size_t AE_BLOCK = 16;
constexpr std::size_t AE_MAC = 32;
// The MAC input bound of the message format: 59 blocks with a vector, 60 without.
constexpr std::size_t AE_MAC_INPUT_MAX = 960;

// Per-direction state; keys are passed on every call, so nothing is kept but a zeroed scratch.
struct AuthenticatedEncryption_Context {
    u8 last_encrypt_key[17] = {};
    u8 last_decrypt_key[17] = {};
};

// 1 with the message in output and its length in out_length; 0 when the key is not 16 bytes, the
// clear text is beyond the bound or the output is too small (output untouched beyond zeroing).
int AE_Encrypt(AuthenticatedEncryption_Context* context, const u8* key, std::size_t key_length, const u8* vector,
               const u8* clear, std::size_t clear_length, const u8* mac_key, std::size_t mac_key_length, u8* output,
               std::size_t output_size, std::size_t* out_length);

// 1 when the MAC verifies (compared in constant time) and the clear blocks (zero padding included)
// are in output; 0 otherwise with output zeroed. with_vector: the message starts with its IV.
int AE_Decrypt(AuthenticatedEncryption_Context* context, const u8* key, std::size_t key_length, bool with_vector,
               const u8* message, std::size_t length, const u8* mac_key, std::size_t mac_key_length, u8* output,
               std::size_t output_size);

// HMAC-SHA256 (RFC 2104); digest holds 32 bytes.
void hmac_sha256(const u8* message, std::size_t length, const u8* key, std::size_t key_length, u8* digest);

// A 16-byte initialisation vector from the cryptographic random source; false when it failed.
bool ae_generate_iv(u8* output);

// Base64 of RFC 4648 with "=" fill. BinaryToBase64: 1, or 0 when output (with its terminator)
// is too small. Base64ToBinary: the byte count, or 0 for a length that is not a multiple of 4, a
// character outside the alphabet, misplaced fill, or bytes that would not fit.
int BinaryToBase64(const u8* bytes, std::size_t length, char* output, std::size_t output_size);
std::size_t Base64ToBinary(const char* text, u8* output, std::size_t output_size);

// Two hexadecimal digits per byte. HexStringToBinary answers the byte count (stopping at the
// first pair that is not hexadecimal or when output is full); BinaryToHexString writes lower case
// with a terminator and answers 1, or 0 when output is too small.
std::size_t HexStringToBinary(const char* text, u8* output, std::size_t size);
int BinaryToHexString(const u8* bytes, std::size_t length, char* output, std::size_t size);
