// Logging in, signing and authorising through the "Security" fields, and applying security data
// staged in battery-backed RAM.
#include "access/connection.h"
#include "access/security_services.h"
#include "effects.h"
#include "kernel/kernel.h"
#include "strings/unicode.h"

namespace instrument_effects {
namespace {

constexpr std::size_t kIdCharacters = 20;
constexpr u8 kStatusPasswordAwaited = 2;
constexpr u8 kStatusSecurityReloaded = 6;

const char16be* id_field(const qv_instrument_ram_t& ram, u8 kind) {
    return kind == USER_SIGNING ? ram.signing_id : (kind == USER_AUTHORISING ? ram.authorising_id : ram.user_id);
}

}  // namespace

// The same answer follows every name, known or not: the status only tells the truth once the
// password has been checked, so the id field cannot be used to find out which users exist.
u8 set_connection_user(u8 kind, qv_instrument_ram_t& ram, u8 connection) {
    if (takeLoginSemaphore(connection, WAIT_FOREVER) != 0) return kDone;
    char name[kIdCharacters + 1] = {};
    unicode_ncopytoAscii(name, id_field(ram, kind), kIdCharacters);
    connectionSetUser(connection, kind, services().user_index(name));
    connectionSetSecurityStatus(connection, kind, kStatusPasswordAwaited);
    giveLoginSemaphore(connection);
    return kDone;
}

// A name that no user has goes to the check task like any other: the task fails it when a wrong
// password would fail, so the answer and its timing are alike.
u8 start_password_check(u8 kind, bool encrypted, qv_instrument_ram_t& ram, u8 connection) {
    if (encrypted) {
        services().check_encrypted_password(connection, kind, &ram);
    } else {
        services().check_password(connection, kind, &ram);
    }
    return kDone;
}

u8 record_signature(qv_instrument_ram_t& ram, u8 connection) {
    if (services().management(ENUM_RequireSigning) == 0) return kDone;
    services().record_signing_note(connectionGetLoggedInUser(connection, USER_SIGNING),
                                   connectionGetLoggedInUser(connection, USER_AUTHORISING), ram.signing_note);
    return kDone;
}

u8 apply_security(qv_instrument_ram_t& ram) {
    if (ram.apply_security == 0) return kDone;
    ram.apply_security = 0;
    // Only a complete, consistent table replaces every user's rights; nobody is logged out for a
    // half-written one.
    if (!services().staged_security_valid()) return EFFECT_REFUSED;
    services().apply_staged_security(0);
    connectionLogOutEverybody(kStatusSecurityReloaded);
    return kDone;
}

u8 apply_password(qv_instrument_ram_t& ram, u8 connection) {
    if (ram.apply_password == 0) return kDone;
    ram.apply_password = 0;
    const u16 user = connectionGetLoggedInUser(connection, USER_SESSION);
    if (user == 0) return kDone;
    // The new password must be as long as the user management asks.
    const int length = services().staged_password_length(user);
    if (length < 0 || static_cast<u32>(length) < services().management(ENUM_MinPasswordLength)) return EFFECT_REFUSED;
    services().apply_staged_security(user);
    return kDone;
}

}  // namespace instrument_effects
