#include "encryption/secret_settings.h"

#include <cstring>

namespace encryption {
namespace {

template <std::size_t N>
std::array<char, N> text(const char* s) {
    std::array<char, N> out{};
    std::memcpy(out.data(), s, N);
    return out;
}

// Device data: instrument values a PC tool reads over Modbus right before it encrypts. The
// Encryption Nonce (Security subclass) changes after every encrypted check; Security Rev (Info
// subclass) after every change of the user table.
constexpr CISP kEncryptionNonce = make_cisp(0xE8, 0, 3, 19);
constexpr CISP kSecurityRevision = make_cisp(0xE8, 0, 4, 10);

ScramblerSecrets g_scrambler = default_scrambler_secrets();
CredentialSecrets g_credentials = default_credential_secrets();

}  // namespace

ScramblerSecrets default_scrambler_secrets() {
    return ScramblerSecrets{text<64>("Qm7xK2vR9bLz0TcW4pYa8NfJ1sHd6GuE3iVo5rXkBlMeAwOyCgqZjSh_tD-nPIUF"), 0xE10A53u,
                            29};
}

CredentialSecrets default_credential_secrets() {
    CredentialSecrets s;
    s.writing.mac_text = text<16>("qm-wr-mac-7c91d4");
    s.writing.key_suffix = text<16>("qm-wr-key-2b6e0a");
    s.reading.mac_text = text<16>("qm-rd-mac-93fa15");
    s.reading.key_suffix = text<16>("qm-rd-key-48c27e");
    s.writing.parameters = {kEncryptionNonce, kSecurityRevision};
    s.reading.parameters = {kSecurityRevision};
    s.nonce_key = text<32>("qm-nonce-5d0e8b3f14a97c26e03b1d9");
    return s;
}

const ScramblerSecrets& scrambler_secrets() { return g_scrambler; }
const CredentialSecrets& credential_secrets() { return g_credentials; }
void set_scrambler_secrets(const ScramblerSecrets& secrets) { g_scrambler = secrets; }
void set_credential_secrets(const CredentialSecrets& secrets) { g_credentials = secrets; }

}  // namespace encryption
