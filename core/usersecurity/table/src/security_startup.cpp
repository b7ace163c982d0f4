#include "usertable/security_startup.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "nvmem/security_area.h"
#include "nvmem/volume_file.h"
#include "usertable/security_copies.h"
#include "usertable/security_environment.h"
#include "usertable/security_staging.h"
#include "usertable/security_store.h"
#include "usertable/user_table.h"

namespace {

constexpr u16 kEngineer = 4;

// The start found a stored copy of the table but could read neither: the defaults are in force
// until the Engineer has a password again.
std::atomic<bool> g_defaulted{false};

// A stored copy of the table exists (whole or not): the battery-backed copy's length word is set,
// or the file is there. A new instrument has neither.
bool stored_copy_present() {
    const u8* word = sysReadSecurity(0);
    return (word != nullptr && (word[0] | word[1] | word[2] | word[3]) != 0) || volume_file::exists(SECURITY_FILE_PATH);
}

void raise_revision() { usersecurity::store_security_revision(usersecurity::security_revision() + 1); }

void save_both(const UserSecurityTable& table) {
    saveSecurityToNvram(table);
    saveSecurityToFile(table);
}

u32 management(void*, u8 setting) {
    SecurityLock lock;
    return setting < USER_MANAGEMENT_SETTINGS ? security_table().management[setting] : 0;
}

u8 failed_logins(void*, u16 user) {
    SecurityLock lock;
    return user != 0 && user < security_table().user_count ? security_table().users[user].failed_logins : 0;
}

i16 password_expires(void*, u16 user) {
    SecurityLock lock;
    return user != 0 && user < security_table().user_count ? security_table().users[user].expiry_hours : 0;
}

bool has_permission(void*, u16 user, u8 permission) { return userGetPermission(user, permission) != 0; }

bool in_lockdown(void*) {
    if (usersecurity::in_diagnostics_mode()) return false;
    SecurityLock lock;
    return security_table().lockdown != 0;
}

// The staged copy reads without fault the way it is to be applied: whole for user 0, else as that
// user's password change (tried on a copy of the table, which a fault may leave half changed).
bool staged_parses(const UserSecurityTable& table, u16 user) {
    if (user == 0) return validateSecurityNvram() == 0;
    auto scratch = std::make_unique<UserSecurityTable>(table);
    return loadSecurityFromNvram(scratch.get(), user, false) == 0;
}

bool staged_valid(void*) {
    SecurityLock lock;
    return validateSecurityNvram() == 0;
}

void apply_staged(void*, int user) {
    if (user >= 0 && user < USER_MAX) usersecurity::apply_security_from_nvram(static_cast<u16>(user));
}

bool own_password_staging(void*, u16 user, u32 offset, const u8* data, u32 length) {
    return usersecurity::own_password_staging_allowed(user, offset, data, length);
}

// The table is one per instrument, so its entries need no context.
constexpr UserTableHooks kUserTableHooks{
    .context = nullptr,
    .management = management,
    .failed_logins = failed_logins,
    .password_expires = password_expires,
    .has_permission = has_permission,
    .in_lockdown = in_lockdown,
    .staged_security_valid = staged_valid,
    .apply_new_security_from_nvram = apply_staged,
    .may_stage_own_password = own_password_staging,
};

}  // namespace

const UserTableHooks& usersecurity::user_table_hooks() { return kUserTableHooks; }

void initialise_security() {
    {
        SecurityLock lock;
        UserSecurityTable& table = security_table();
        setDefaultSecurity(&table);
        if (loadSecurityFromNvram(&table, 0, false) == 0) {
            if (!volume_file::exists(SECURITY_FILE_PATH)) {
                saveSecurityToFile(table);
            } else {
                usersecurity::level_file_copy(table);
            }
        } else {
            setDefaultSecurity(&table);
            if (loadSecurityFromFile(&table, false) == 0) {
                saveSecurityToNvram(table);
            } else {
                const bool spoiled = stored_copy_present();
                setDefaultSecurity(&table);
                raise_revision();
                save_both(table);
                g_defaulted.store(spoiled);
                if (spoiled) {
                    std::printf(
                        "Security: neither the battery-backed copy nor %s can be read: the default users are "
                        "loaded, and the Engineer has no password until one is set\n",
                        SECURITY_FILE_PATH);
                }
            }
        }
    }
}

bool usersecurity::defaults_without_engineer_password() {
    if (!g_defaulted.load()) return false;
    SecurityLock lock;
    if (security_table().users[kEngineer].password[0] == '\0') return true;
    g_defaulted.store(false);
    return false;
}

void apply_new_security_from_file() {
    SecurityLock lock;
    if (validateSecurityFile() != 0) return;
    UserSecurityTable& table = security_table();
    if (loadSecurityFromFile(&table, true) == 0) saveSecurityToNvram(table);
}

void usersecurity::apply_security_from_nvram(u16 user) {
    {
        SecurityLock lock;
        UserSecurityTable& table = security_table();
        if (staged_parses(table, user) && loadSecurityFromNvram(&table, user, true) == 0) save_both(table);
    }
    usersecurity::clear_clone_mode();
}

void debug_default_security() {
    SecurityLock lock;
    UserSecurityTable& table = security_table();
    setDefaultSecurity(&table);
    raise_revision();
    save_both(table);
}
