#pragma once
// The secret values of the password-field scrambler and of the credential encryption, in one
// place. They are settings: the defaults below are what an instrument uses until something else is
// installed (a provisioned device, or a test). A PC tool exchanging security files or encrypted
// passwords with the instrument must use the same values.
#include <array>
#include <vector>

#include "base/types.h"
#include "model/cisp.h"

namespace encryption {

struct ScramblerSecrets {
    // 64 distinct printable characters: the digits of the field text, in their order.
    std::array<char, 64> alphabet;
    // Feedback taps of the 24-bit shift register (bit 0 is always set so that a step can be undone)
    // and the number of steps per triple.
    u32 taps;
    u16 steps;
};

// One context of the credential encryption.
struct CredentialContextSecrets {
    std::array<char, 16> mac_text;    // HMAC key of the messages and of the key derivation
    std::array<char, 16> key_suffix;  // appended to the derivation input
    std::vector<CISP> parameters;     // device data, in order
};

struct CredentialSecrets {
    CredentialContextSecrets writing;  // data written to the instrument
    CredentialContextSecrets reading;  // data read from it
    std::array<char, 32> nonce_key;    // HMAC key of the initial nonce
};

const ScramblerSecrets& scrambler_secrets();
const CredentialSecrets& credential_secrets();
// Installed at start-up (or by tests) while nobody scrambles or decrypts.
void set_scrambler_secrets(const ScramblerSecrets& secrets);
void set_credential_secrets(const CredentialSecrets& secrets);
ScramblerSecrets default_scrambler_secrets();
CredentialSecrets default_credential_secrets();

}  // namespace encryption
