/*
 * Protects credentials with keys derived afresh for each message from a nonce, the device data and
 * the context's secrets. The entry points pick the writing or the reading context, load the
 * current nonce into it, and have it derive a cipher key and a separate MAC key before the
 * authenticated encryption runs. The device data source is shared by both contexts, and its sizes
 * are counted once, at the first derivation. It must therefore be installed before that, or the
 * contexts initialised again afterwards.
 */
#include "encryption/device_idm_encryption.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/be.h"

namespace encryption {
namespace {
DeviceDataSource g_source;
}  // namespace

void set_device_data_source(const DeviceDataSource& source) { g_source = source; }
const DeviceDataSource& device_data_source() { return g_source; }

}  // namespace encryption

bool g_DeviceIDMSymmetricEncryption_HasBeenInitialised = false;

namespace {

constexpr std::size_t kKeyDerivationMax = AE_MAC_INPUT_MAX;
std::unique_ptr<CDeviceIDMSymmetricEncryption> g_writing;
std::unique_ptr<CDeviceIDMSymmetricEncryption> g_reading;

// An installed source overrides the context's own nonce on every message, so a value set by
// SetNounce or IncrementNounce lasts only until the next call here. Both peers must use the same
// nonce, or the MAC test fails.
void use_current_nonce(CDeviceIDMSymmetricEncryption& context) {
    if (encryption::device_data_source().nonce != nullptr) context.SetNounce(encryption::device_data_source().nonce());
}

char* decrypt_with(CDeviceIDMSymmetricEncryption* context, const u8* message, std::size_t length, char* output,
                   std::size_t output_size) {
    if (context == nullptr || output == nullptr || output_size == 0) return nullptr;
    use_current_nonce(*context);
    // The clear text is shorter than the message by at least the MAC, so a buffer of the message's
    // length is large enough.
    std::vector<u8> clear(length);
    const bool ok = context->Decrypt(message, length, clear.data(), clear.size());
    char* answer = nullptr;
    if (ok) {
        std::size_t n = 0;
        // The first zero byte ends the text, which strips the padding: 20 characters come back as
        // 32 bytes, the last 12 zero. A text too long for output is cut and still counts as
        // success.
        while (n < clear.size() && n + 1 < output_size && clear[n] != 0) {
            output[n] = static_cast<char>(clear[n]);
            ++n;
        }
        output[n] = '\0';
        answer = output;
    }
    OPENSSL_cleanse(clear.data(), clear.size());
    return answer;
}

std::size_t encrypt_with(CDeviceIDMSymmetricEncryption* context, const char* clear, std::size_t length, u8* output,
                         std::size_t output_size) {
    if (context == nullptr) return 0;
    use_current_nonce(*context);
    std::size_t produced = 0;
    return context->Encrypt(reinterpret_cast<const u8*>(clear), length, output, output_size, &produced) ? produced : 0;
}

}  // namespace

CDeviceIDMSymmetricEncryption::~CDeviceIDMSymmetricEncryption() = default;

void CDeviceIDMSymmetricEncryption::Initialise(const encryption::CredentialContextSecrets& secrets, u8 vector_flag) {
    secrets_ = secrets;
    vector_flag_ = vector_flag;
    // A new parameter list makes the counted sizes stale, so the next derivation counts again. The
    // nonce is left as it was.
    counted_ = false;
    aes_ = {};
}

void CDeviceIDMSymmetricEncryption::InitialiseDeviceDataInformation() {
    parameter_count_ = 0;
    device_data_size_ = 0;
    for (CISP cisp : secrets_.parameters) {
        // The count is also the loop bound in GetDeviceData, so parameters beyond the first 1000
        // enter neither the size nor the data.
        if (parameter_count_ == 1000) break;
        ++parameter_count_;
        if (encryption::device_data_source().read != nullptr)
            device_data_size_ += encryption::device_data_source().read(cisp, nullptr, 0);
    }
    counted_ = true;
}

std::size_t CDeviceIDMSymmetricEncryption::GetDeviceData(u8* output, std::size_t size) {
    if (!counted_) InitialiseDeviceDataInformation();
    const auto read = encryption::device_data_source().read;
    std::size_t done = 0;
    for (std::size_t i = 0; i < parameter_count_ && read != nullptr; ++i) {
        // The size is asked again before each copy, so a value that has grown since the count
        // cannot run past output. An unknown parameter gives 0 and adds nothing.
        const std::size_t n = read(secrets_.parameters[i], nullptr, 0);
        if (done + n > size) return 0;
        read(secrets_.parameters[i], output + done, n);
        done += n;
    }
    return done;
}

bool CDeviceIDMSymmetricEncryption::GenerateKey(u8* output, std::size_t size, bool with_nonce) {
    return derive(output, size, with_nonce, false);
}

bool CDeviceIDMSymmetricEncryption::derive(u8* output, std::size_t size, bool with_nonce, bool for_mac) {
    if (output == nullptr || size > AE_MAC) return false;
    if (!counted_) InitialiseDeviceDataInformation();
    const std::size_t tag = for_mac ? 3 : 0;
    // With 10 bytes of device data and the 16-byte suffix this is 34, or 37 with the MAC tag.
    // Because a message needs both keys, the bound of 960 leaves at most 933 bytes for device
    // data.
    const std::size_t total = 8 + device_data_size_ + secrets_.key_suffix.size() + tag;
    if (total > kKeyDerivationMax) return false;
    std::vector<u8> input(total + 1, 0);
    // The nonce is padded with spaces to eight characters: 0x1A2B becomes four spaces and "1A2B".
    // The terminator lands on byte 8, where the device data or the suffix overwrites it, so this
    // write must come first. Changing the padding would change the keys of every nonce below
    // 0x10000000.
    std::snprintf(reinterpret_cast<char*>(input.data()), 9, "%8X", with_nonce ? nonce_ : 0u);
    // When sizes were counted, a total that has changed since then stops the derivation instead of
    // giving a key over shifted bytes.
    if (GetDeviceData(input.data() + 8, device_data_size_) != device_data_size_) return false;
    std::memcpy(input.data() + 8 + device_data_size_, secrets_.key_suffix.data(), secrets_.key_suffix.size());
    // The tag gives the MAC key a different derivation input, so it is not the cipher key extended
    // to 32 bytes.
    if (for_mac) std::memcpy(input.data() + total - tag, "MAC", tag);
    u8 digest[AE_MAC];
    hmac_sha256(input.data(), total, reinterpret_cast<const u8*>(secrets_.mac_text.data()), secrets_.mac_text.size(),
                digest);
    std::memcpy(output, digest, size);
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(input.data(), input.size());
    return true;
}

void CDeviceIDMSymmetricEncryption::InitialiseNounce(u32 seed) {
    u8 random[8] = {};
    RAND_bytes(random, sizeof random);
    char text[39];
    // Seed and random bytes give 8 + 16 = 24 characters. The nonce is taken from the first four
    // bytes of their HMAC, so it does not show the seed directly.
    const int n = std::snprintf(text, sizeof text, "%08X%02X%02X%02X%02X%02X%02X%02X%02X", seed, random[0], random[1],
                                random[2], random[3], random[4], random[5], random[6], random[7]);
    const auto& key = encryption::credential_secrets().nonce_key;
    u8 digest[AE_MAC];
    hmac_sha256(reinterpret_cast<const u8*>(text), static_cast<std::size_t>(n), reinterpret_cast<const u8*>(key.data()),
                key.size(), digest);
    nonce_ = load_be<u32>(digest);
}

bool CDeviceIDMSymmetricEncryption::EncryptWithKey(const u8* key, const u8* mac_key, std::size_t mac_key_length,
                                                   const u8* clear, std::size_t length, u8* output,
                                                   std::size_t output_size, std::size_t* out_length) {
    u8 iv[AE_BLOCK];
    // A fresh vector makes equal texts under the same key encrypt differently. Both peers need the
    // same flag, since it decides whether the first 16 bytes of a message are read as the vector.
    if (vector_flag_ != 0 && !GenerateIV(iv)) return false;
    return AE_Encrypt(&aes_, key, AE_BLOCK, vector_flag_ != 0 ? iv : nullptr, clear, length, mac_key, mac_key_length,
                      output, output_size, out_length) == 1;
}

bool CDeviceIDMSymmetricEncryption::DecryptWithKey(const u8* key, const u8* mac_key, std::size_t mac_key_length,
                                                   const u8* message, std::size_t length, u8* output,
                                                   std::size_t output_size) {
    return AE_Decrypt(&aes_, key, AE_BLOCK, vector_flag_ != 0, message, length, mac_key, mac_key_length, output,
                      output_size) == 1;
}

bool CDeviceIDMSymmetricEncryption::Encrypt(const u8* clear, std::size_t length, u8* output, std::size_t output_size,
                                            std::size_t* out_length) {
    u8 key[AE_BLOCK];
    u8 mac_key[AE_MAC];
    // The chain stops at the first failure, but both keys are wiped on every outcome.
    const bool ok = GenerateKey(key, sizeof key, true) && derive(mac_key, sizeof mac_key, true, true) &&
                    EncryptWithKey(key, mac_key, sizeof mac_key, clear, length, output, output_size, out_length);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(mac_key, sizeof mac_key);
    return ok;
}

bool CDeviceIDMSymmetricEncryption::Decrypt(const u8* message, std::size_t length, u8* output,
                                            std::size_t output_size) {
    u8 key[AE_BLOCK];
    u8 mac_key[AE_MAC];
    const bool ok = GenerateKey(key, sizeof key, true) && derive(mac_key, sizeof mac_key, true, true) &&
                    DecryptWithKey(key, mac_key, sizeof mac_key, message, length, output, output_size);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(mac_key, sizeof mac_key);
    return ok;
}

void DeviceIDMSymmetricEncryption_Initialise() {
    if (!g_writing) g_writing = std::make_unique<CDeviceIDMSymmetricEncryption>();
    if (!g_reading) g_reading = std::make_unique<CDeviceIDMSymmetricEncryption>();
    // Each context copies its secrets, so newly installed ones take effect only when this runs
    // again; existing context objects are reused.
    g_writing->Initialise(encryption::credential_secrets().writing, 1);
    g_reading->Initialise(encryption::credential_secrets().reading, 1);
}

char* DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(const u8* message, std::size_t length, char* output,
                                                                 std::size_t output_size) {
    return decrypt_with(g_writing.get(), message, length, output, output_size);
}

char* DeviceIDMSymmetricEncryption_Decrypt_For_Reading_From_Device(const u8* message, std::size_t length, char* output,
                                                                   std::size_t output_size) {
    return decrypt_with(g_reading.get(), message, length, output, output_size);
}

std::size_t DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device(const char* clear, std::size_t length,
                                                                       u8* output, std::size_t output_size) {
    return encrypt_with(g_writing.get(), clear, length, output, output_size);
}

std::size_t DeviceIDMSymmetricEncryption_Encrypt_For_Reading_From_Device(const char* clear, std::size_t length,
                                                                         u8* output, std::size_t output_size) {
    return encrypt_with(g_reading.get(), clear, length, output, output_size);
}

void DeviceIDMSymmetricEncryption_unicode_to_char(char* output, std::size_t output_size, const u16* text,
                                                  std::size_t count) {
    if (output == nullptr || output_size == 0) return;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && text != nullptr && text[i] != 0; ++i) {
        u8 pair[2];
        store_be(pair, text[i]);
        for (const u8 b : pair) {
            const char c = static_cast<char>(b);
            // The break ends only the current unit: 0x4142 gives "AB", 0x4100 gives "A", and
            // 0x0041 gives nothing because its high byte comes first. Once output is full, the
            // remaining units add nothing and one byte is left for the terminator.
            if (c == '\0' || n + 1 >= output_size) break;
            output[n++] = c;
        }
    }
    output[n] = '\0';
}
