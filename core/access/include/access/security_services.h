#pragma once
// What other subsystems ask of user security and the audit trail: one table for each, handed in by
// start-up. The calls below answer through them.
#include "base/types.h"
#include "model/cisp.h"

// User-management settings asked for by number.
enum UserManagementSetting : u8 {
    ENUM_RecordLogins = 0,
    ENUM_PasswordRetries = 1,  // wrong passwords before the account is disabled; 0 = never
    ENUM_PasswordsExpire = 2,  // days; 0 = never
    ENUM_LoginTimeout = 3,     // minutes; 0 = never
    ENUM_MinPasswordLength = 4,
    ENUM_RequireSigning = 5,
    ENUM_RequireAuthorization = 6,
    ENUM_EnableAuditTrail = 7,
};

// The user table's answers. Start-up hands in one table (security_ports::set_user_table); each
// entry gets the table's context back. Without a table, or where an entry is null, the call answers
// the default named beside it, which never grants anything.
struct UserTableHooks {
    void* context = nullptr;
    // A management setting. Default: 0 (logins not recorded, no time-out).
    u32 (*management)(void* context, u8 setting) = nullptr;
    // Failed-login counter and hours until the password expires. Default: 0.
    u8 (*failed_logins)(void* context, u16 user) = nullptr;
    i16 (*password_expires)(void* context, u16 user) = nullptr;
    // True when the user (non-zero id) holds the permission (1..17). Default: false.
    bool (*has_permission)(void* context, u16 user, u8 permission) = nullptr;
    // True while the instrument is locked down. Default: false.
    bool (*in_lockdown)(void* context) = nullptr;
    // True when the security data staged in battery-backed RAM is a complete, consistent table.
    // Default: false (nothing staged can be applied).
    bool (*staged_security_valid)(void* context) = nullptr;
    // Applies the staged security data to the user table: every user for 0, else that user's
    // password change. Default: nothing.
    void (*apply_new_security_from_nvram)(void* context, int user) = nullptr;
    // True when a user who may change only their own password may write these bytes at this
    // offset of the staged security data: what they leave there never loads as more than their
    // own password change. Default: false.
    bool (*may_stage_own_password)(void* context, u16 user, u32 offset, const u8* data, u32 length) = nullptr;
};

// The audit trail's records, handed in the same way (security_ports::set_audit_trail). Default:
// nothing recorded.
struct AuditTrailHooks {
    void* context = nullptr;
    // Login and logout records (never asked for user 0).
    void (*record_login)(void* context, u16 user) = nullptr;
    void (*record_logout)(void* context, u16 user) = nullptr;
    // A parameter write: old value captured before, change recorded after.
    void (*set_audit_old_value)(void* context, CISP cisp) = nullptr;
    void (*generate_audit_trail)(void* context, CISP cisp, u8 connection) = nullptr;
    // Logins from this peer address are being slowed after failures (once per burst).
    void (*record_logins_slowed)(void* context, const char* peer) = nullptr;
};

namespace security_ports {
// The tables are kept by pointer and must outlive their use; nullptr restores every default.
// Installed at start-up (and by tests between runs) while nobody calls.
void set_user_table(const UserTableHooks* table);
void set_audit_trail(const AuditTrailHooks* table);
// The tables handed in, or nullptr.
const UserTableHooks* installed_user_table();
const AuditTrailHooks* installed_audit_trail();
// The installed user table's answer to has_permission.
bool user_has_permission(u16 user, u8 permission);
}  // namespace security_ports

void recordLogin(u16 user);
void recordLogout(u16 user);
void recordLoginsSlowed(const char* peer);
u32 userGetManagement(u8 setting);
u8 getUserFailedLogins(u16 user);
i16 getPasswordExpires(u16 user);
bool instrument_in_lockdown();
bool staged_security_valid();
void apply_new_security_from_nvram(int user);
bool may_stage_own_password(u16 user, u32 offset, const u8* data, u32 length);
void setAuditTrailOldValue(CISP cisp);
void generateAuditTrail(CISP cisp, u8 connection);
