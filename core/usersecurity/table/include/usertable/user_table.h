#pragma once
// The user table: up to 500 accounts with 17 permissions each and 8 management settings, one
// instance for the whole instrument, guarded by the security mutex. Every accessor bounds the user
// number and takes the mutex; texts are answered as copies, so no caller reads a record while
// another task rewrites it.
#include <string>

#include "access/security_services.h"
#include "base/types.h"
#include "kernel/kernel.h"

constexpr u16 USER_MAX = 500;
constexpr u8 USER_PERMISSIONS = 17;
constexpr u8 USER_MANAGEMENT_SETTINGS = 8;
constexpr std::size_t USER_TEXT_MAX = 20;    // name and passwords
constexpr std::size_t USER_DOMAIN_MAX = 60;  // taken from a security text

enum UserPermission : u8 {
    ENUM_AccountDisabled = 0,
    ENUM_EditAllPasswords = 1,
    ENUM_EditOwnPassword = 2,
    ENUM_ChangeAlarmSetpoints = 3,
    ENUM_AlarmAcknowledge = 4,
    ENUM_SetClock = 5,
    ENUM_Adjust = 6,
    ENUM_ArchivingControl = 7,
    ENUM_FullConfiguration = 8,
    ENUM_EditAccessPermissions = 9,
    ENUM_BatchControl = 10,
    ENUM_Signing = 11,
    ENUM_Authorising = 12,
    ENUM_EditOutputChannelDefault = 13,
    ENUM_ForcePasswordChange = 14,
    ENUM_EnterBatchData = 15,
    ENUM_WebServer = 16,
};

struct UserRecord {
    char name[21];
    char password[21];
    char remote_password[21];
    char domain[65];
    f64 password_changed;  // ms since 1970 UTC; 0 = never set
    i16 expiry_hours;
    u8 failed_logins;
    u8 remote_enabled;
    u8 permissions[USER_PERMISSIONS];
};

struct UserSecurityTable {
    u16 user_count;
    u32 header_value;
    UserRecord users[USER_MAX];
    u16 management[USER_MANAGEMENT_SETTINGS];
    // Set while the Engineer (user 4) has no password and is enabled; 1 at power-up.
    u8 lockdown;
};

// The names of the security file and the display texts (labels of the audit trail).
const char* user_permission_file_name(u8 permission);
const char* user_permission_display_text(u8 permission);
const char* user_management_file_name(u8 setting);
const char* user_management_display_text(u8 setting);
u16 user_management_default(u8 setting);

namespace usersecurity {
// Copies at most max characters of text into a field of max + 1 bytes, zero-filled.
void set_field(char* field, std::size_t max, const char* text, std::size_t length);
}  // namespace usersecurity

// The table and its mutex (created on first use). Code that changes the table holds the mutex;
// it is recursive for its owner.
UserSecurityTable& security_table();
SEM_ID security_mutex();
class SecurityLock {
public:
    SecurityLock() { semTake(security_mutex(), WAIT_FOREVER); }
    ~SecurityLock() { semGive(security_mutex()); }
    SecurityLock(const SecurityLock&) = delete;
    SecurityLock& operator=(const SecurityLock&) = delete;
};

// Fills a table with the defaults in the instrument's language (the lockdown flag is left alone).
void setDefaultSecurity(UserSecurityTable* table);

// Accessors (under the mutex, user numbers bounded).
// 0 for a user not below the count or a permission from 17; user 0 never holds Account Disabled
// or Full Configuration.
u8 userGetPermission(u16 user, u8 permission);
// The last valid user with that name; 0 (Logged Out) when none matches or the name is empty.
u16 getUserIndex(const char* name);
std::string getUserName(u16 user);  // "" beyond the count
u8 getUserRemoteConnectionEnabled(u16 user);

namespace usersecurity {
// The table's answers to what other subsystems ask of it (management settings, failed logins,
// expiry, permissions, lockdown, staged security), for start-up to hand in.
const UserTableHooks& user_table_hooks();
}  // namespace usersecurity
