/*
 * Seals and opens messages with OpenSSL, encrypting first and then authenticating the result.
 * Encryption zero-pads the clear text to whole blocks, places the cipher text behind the optional
 * vector and appends the MAC over both; decryption splits the same layout and tests the MAC before
 * the cipher runs. The clear length is not stored, so callers must find the end of the text among
 * the padding zeros.
 */
#include "encryption/authenticated_encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC without padding over whole blocks; false on any library failure.
bool aes_cbc(bool encrypt, const u8* key, const u8* iv, const u8* in, std::size_t length, u8* out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    // Padding is on by default and would add a whole block to input that is already a multiple of
    // 16, running past the cipher area.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int produced = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &produced, in, static_cast<int>(length)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + produced, &tail) != 1) return false;
    return static_cast<std::size_t>(produced + tail) == length;
}

// Empty text still takes one block, so a message always has cipher text; 16 bytes take one block,
// 17 take two.
std::size_t blocks_for(std::size_t clear_length) { return clear_length == 0 ? 1 : (clear_length + 15) / 16; }

}  // namespace

void hmac_sha256(const u8* message, std::size_t length, const u8* key, std::size_t key_length, u8* digest) {
    unsigned int out = 0;
    static const u8 kEmpty = 0;
    // A null key or message is replaced by a valid address, which is correct only together with a
    // length of 0.
    HMAC(EVP_sha256(), key != nullptr ? key : &kEmpty, static_cast<int>(key_length),
         message != nullptr ? message : &kEmpty, length, digest, &out);
}

bool ae_generate_iv(u8* output) { return RAND_bytes(output, AE_BLOCK) == 1; }

int AE_Encrypt(AuthenticatedEncryption_Context* context, const u8* key, std::size_t key_length, const u8* vector,
               const u8* clear, std::size_t clear_length, const u8* mac_key, std::size_t mac_key_length, u8* output,
               std::size_t output_size, std::size_t* out_length) {
    if (key == nullptr || key_length != AE_BLOCK || output == nullptr || (clear == nullptr && clear_length > 0))
        return 0;
    const std::size_t header = vector != nullptr ? AE_BLOCK : 0;
    const std::size_t cipher = blocks_for(clear_length) * AE_BLOCK;
    // With a vector, 944 clear bytes give 16 + 944 = 960 and pass; 945 bytes need 60 blocks,
    // giving 976, and are refused.
    if (header + cipher > AE_MAC_INPUT_MAX || header + cipher + AE_MAC > output_size) return 0;
    // This runs before the inputs are read, so clear, vector and the keys must not overlap output.
    std::memset(output, 0, header + cipher + AE_MAC);
    std::unique_ptr<u8[]> padded(new u8[cipher]());
    if (clear_length > 0) std::memcpy(padded.get(), clear, clear_length);
    static const u8 kZeroIv[AE_BLOCK] = {};
    if (vector != nullptr) std::memcpy(output, vector, AE_BLOCK);
    const bool ok = aes_cbc(true, key, vector != nullptr ? vector : kZeroIv, padded.get(), cipher, output + header);
    OPENSSL_cleanse(padded.get(), cipher);
    if (!ok) {
        std::memset(output, 0, header + cipher);
        return 0;
    }
    hmac_sha256(output, header + cipher, mac_key, mac_key_length, output + header + cipher);
    if (context != nullptr) std::memcpy(context->last_encrypt_key, key, AE_BLOCK);
    if (out_length != nullptr) *out_length = header + cipher + AE_MAC;
    return 1;
}

int AE_Decrypt(AuthenticatedEncryption_Context* context, const u8* key, std::size_t key_length, bool with_vector,
               const u8* message, std::size_t length, const u8* mac_key, std::size_t mac_key_length, u8* output,
               std::size_t output_size) {
    if (key == nullptr || key_length != AE_BLOCK || message == nullptr || output == nullptr) return 0;
    const std::size_t header = with_vector ? AE_BLOCK : 0;
    if (length < header + AE_BLOCK + AE_MAC) return 0;
    // The minimum length tested above keeps this subtraction from wrapping. A 64-byte message with
    // a vector leaves 64 - 32 - 16 = 16, one block.
    const std::size_t cipher = length - AE_MAC - header;
    if (cipher % AE_BLOCK != 0 || cipher > output_size || header + cipher > AE_MAC_INPUT_MAX) return 0;
    // Clearing comes before the MAC test, so a mismatch leaves zeros; message must therefore not
    // overlap output.
    std::memset(output, 0, cipher);
    u8 mac[AE_MAC];
    hmac_sha256(message, header + cipher, mac_key, mac_key_length, mac);
    if (CRYPTO_memcmp(mac, message + header + cipher, AE_MAC) != 0) return 0;
    static const u8 kZeroIv[AE_BLOCK] = {};
    if (!aes_cbc(false, key, with_vector ? message : kZeroIv, message + header, cipher, output)) {
        OPENSSL_cleanse(output, cipher);
        return 0;
    }
    if (context != nullptr) std::memcpy(context->last_decrypt_key, key, AE_BLOCK);
    return 1;
}
