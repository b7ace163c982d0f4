// The stored front-panel passwords: scrambled in the NV record, clear copies in RAM.
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"

namespace {

// Changes to the first 41 bytes of a stored password count as security changes.
constexpr std::size_t kSecurityBytesPerPassword = 41;

bool within(const u8* address, const void* field, std::size_t length) {
    const u8* start = static_cast<const u8*>(field);
    return address >= start && address < start + length;
}

}  // namespace

char16be* instrument_get_unencrypted_engineer_pass() { return instrument_ram()->engineer_pass; }
char16be* instrument_get_unencrypted_supervisor_pass() { return instrument_ram()->supervisor_pass; }
char16be* instrument_get_unencrypted_operator_pass() { return instrument_ram()->operator_pass; }

const char16be* instrument_get_encrypted_engineer_pass() { return instrument_nv()->engineer_pass; }
const char16be* instrument_get_encrypted_supervisor_pass() { return instrument_nv()->supervisor_pass; }
const char16be* instrument_get_encrypted_operator_pass() { return instrument_nv()->operator_pass; }

bool instrument_security_parameter(const u8* mirror_address) {
    const qv_instrument_nv_t* n = instrument_nv();
    return within(mirror_address, n->engineer_pass, kSecurityBytesPerPassword) ||
           within(mirror_address, n->supervisor_pass, kSecurityBytesPerPassword) ||
           within(mirror_address, n->operator_pass, kSecurityBytesPerPassword) || mirror_address == &n->security_byte;
}

bool instrument_ignored_security_parameter(const u8* mirror_address) {
    return mirror_address == instrument_nv()->encryption_nonce.bytes();
}

u8 valid_password(char16be* candidate, const char16be* reference) {
    if (candidate == nullptr) return 0;
    std::size_t i = 0;
    bool same = reference != nullptr;
    // Every candidate character is read and wiped, so the time taken does not tell where the texts part.
    for (; candidate[i].get() != 0; ++i) {
        if (same && candidate[i].get() != reference[i].get()) same = false;
        candidate[i] = 0;
    }
    return same && reference[i].get() == 0 ? 1 : 0;
}
