// The real services of the write effects.
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "access/connection.h"
#include "access/security_services.h"
#include "audit/audit_trail.h"
#include "effects.h"
#include "engine/engine_cycle.h"
#include "ios/ios.h"
#include "nvol/nvol.h"
#include "password_check/password_check.h"
#include "usertable/security_startup.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"
#include "usertable/user_table.h"
#include "wiring/wiring.h"

namespace instrument_effects {
namespace {

void remove_instrument_path(const char* path) {
    const auto host = ios::iosHostPath(path);
    if (!host) return;
    // With an error code the call reports file system errors here instead of throwing, and the
    // code is then dropped. A path that does not exist is no error.
    std::error_code ignored;
    std::filesystem::remove_all(*host, ignored);
}

// The volatile writes keep the compiler from dropping the clearing of memory that is about to be
// freed.
void wipe(void* p, std::size_t n) {
    volatile u8* b = static_cast<volatile u8*>(p);
    for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

// The staged record of one user parsed over a copy of that user's present record (a record that
// changes no password keeps the present one), in a scratch table wiped afterwards.
int staged_password_length(u16 user) {
    // User 0 means nobody, and the upper bound protects the index into the users array.
    if (user == 0 || user >= USER_MAX) return -1;
    // Held until the return, so it covers both the read of the staged text and the copy of the
    // present record.
    SecurityLock lock;
    const auto text = usersecurity::read_nvram_text();
    if (!text) return -1;
    auto scratch = std::make_unique<UserSecurityTable>();
    scratch->users[user] = security_table().users[user];
    const bool parsed = parseSecurityUserRecord(scratch.get(), *text, false, user) == 0;
    // Measured before the wipe below, and bounded by the field's size in case the password fills
    // it without a terminator.
    const std::size_t length = strnlen(scratch->users[user].password, sizeof scratch->users[user].password);
    wipe(&scratch->users[user], sizeof scratch->users[user]);
    return parsed ? static_cast<int>(length) : -1;
}

void apply_staged_security(u16 user) { apply_new_security_from_nvram(user); }

Services g_services = default_services();

}  // namespace

// The list is positional and must follow the field order of Services. The two password checks have
// the same type, so swapping them would still compile.
Services default_services() {
    return {connectionGetLoggedInUser,
            userGetPermission,
            ::exit_from_configuration,
            exe_Request_Wiring_Mode_Change,
            nvol_set_rtc_write_pending,
            debug_default_security,
            remove_instrument_path,
            getUserIndex,
            getUserName,
            userGetManagement,
            checkPassword,
            checkEPassword,
            recordSigningNote,
            staged_security_valid,
            staged_password_length,
            apply_staged_security};
}

// The structure is copied, so the caller's may go away. Fill every field: the effects call through
// the pointers without testing them.
void set_services(const Services& services) { g_services = services; }
const Services& services() { return g_services; }

}  // namespace instrument_effects
