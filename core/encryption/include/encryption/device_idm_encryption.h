#pragma once
// Credential encryption keyed by the instrument's device data: the AES key of a message is
// HMAC-SHA256(MAC text, "%8X" nonce + device data + key suffix), cut to 16 bytes. The nonce is
// the instrument's Encryption Nonce, raised after every encrypted check, so a captured message
// opens only until the next check and cannot be replayed. Two contexts: data written to the
// instrument (the one the instrument uses) and data read from it. The messages' MAC is keyed the
// same way (the derivation input followed by "MAC"), not by the MAC text alone, so a message made
// for another nonce or other device data fails its MAC instead of opening to garbage.
#include <cstddef>

#include "base/types.h"
#include "encryption/authenticated_encryption.h"
#include "encryption/secret_settings.h"
#include "model/cisp.h"

namespace encryption {

// Where the device data and the nonce come from (installed at start-up). Without a reader the
// device data are empty; without a nonce source the context's own nonce is used.
struct DeviceDataSource {
    // Answers the parameter's value size and copies its stored bytes when they fit; 0 when unknown.
    std::size_t (*read)(CISP cisp, u8* output, std::size_t size) = nullptr;
    u32 (*nonce)() = nullptr;
};
void set_device_data_source(const DeviceDataSource& source);
const DeviceDataSource& device_data_source();

}  // namespace encryption

class CDeviceIDMSymmetricEncryption {
public:
    virtual ~CDeviceIDMSymmetricEncryption();
    virtual void Initialise(const encryption::CredentialContextSecrets& secrets, u8 vector_flag);
    virtual void ParameterHasBeenUpdatedFromDevice(CISP) {}
    virtual int HaveAllParametersRequiredForKDFBeenUpdated() { return 0; }
    virtual int IsThisParameterRequiredForKDF(CISP) { return 0; }

    // With the derived key (nonce included). Decrypt answers the clear bytes (zero padding
    // included) in output; false, with output zeroed, for a damaged or foreign message.
    bool Encrypt(const u8* clear, std::size_t length, u8* output, std::size_t output_size, std::size_t* out_length);
    bool Decrypt(const u8* message, std::size_t length, u8* output, std::size_t output_size);
    bool EncryptWithKey(const u8* key, const u8* mac_key, std::size_t mac_key_length, const u8* clear,
                        std::size_t length, u8* output, std::size_t output_size, std::size_t* out_length);
    bool DecryptWithKey(const u8* key, const u8* mac_key, std::size_t mac_key_length, const u8* message,
                        std::size_t length, u8* output, std::size_t output_size);

    // size at most 32; false when the derivation input exceeds its bound.
    bool GenerateKey(u8* output, std::size_t size, bool with_nonce);
    bool GenerateIV(u8* output) { return ae_generate_iv(output); }
    void InitialiseNounce(u32 seed);
    void IncrementNounce() { ++nonce_; }
    u32 GetNounce() const { return nonce_; }
    void SetNounce(u32 nonce) { nonce_ = nonce; }
    void InitialiseDeviceDataInformation();
    std::size_t GetDeviceData(u8* output, std::size_t size);
    std::size_t DeviceDataSize() const { return device_data_size_; }

private:
    bool derive(u8* output, std::size_t size, bool with_nonce, bool for_mac);

    encryption::CredentialContextSecrets secrets_{};
    std::size_t parameter_count_ = 0;
    std::size_t device_data_size_ = 0;
    bool counted_ = false;
    u32 nonce_ = 0;
    u8 vector_flag_ = 1;
    AuthenticatedEncryption_Context aes_{};
};

extern bool g_DeviceIDMSymmetricEncryption_HasBeenInitialised;

// Creates and initialises both contexts from the credential secrets.
void DeviceIDMSymmetricEncryption_Initialise();
// The clear text, terminated, in output (at most output_size - 1 characters); none when the
// contexts are missing or the message fails its size or MAC test.
char* DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(const u8* message, std::size_t length, char* output,
                                                                 std::size_t output_size);
char* DeviceIDMSymmetricEncryption_Decrypt_For_Reading_From_Device(const u8* message, std::size_t length, char* output,
                                                                   std::size_t output_size);
// The message in output; 0 when it failed, else its length.
std::size_t DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device(const char* clear, std::size_t length,
                                                                       u8* output, std::size_t output_size);
std::size_t DeviceIDMSymmetricEncryption_Encrypt_For_Reading_From_Device(const char* clear, std::size_t length,
                                                                         u8* output, std::size_t output_size);
// Each 16-bit unit becomes two bytes, high byte first, up to count units or the first 0 unit;
// output is terminated (at most output_size - 1 bytes).
void DeviceIDMSymmetricEncryption_unicode_to_char(char* output, std::size_t output_size, const u16* text,
                                                  std::size_t count);
