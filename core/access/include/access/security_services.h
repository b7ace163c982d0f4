#pragma once
// What other subsystems ask of user security and the audit trail. The user table installs the
// real services at start-up (usersecurity_set_services); until then every call answers the
// default named beside it, which never grants anything and records nothing.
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

struct UserSecurityServices {
    // Audit-trail login and logout records (not for user 0). Default: nothing recorded.
    void (*record_login)(u16 user) = nullptr;
    void (*record_logout)(u16 user) = nullptr;
    // A management setting. Default: 0 (logins not recorded, no time-out).
    u32 (*management)(u8 setting) = nullptr;
    // Failed-login counter and hours until the password expires. Default: 0.
    u8 (*failed_logins)(u16 user) = nullptr;
    i16 (*password_expires)(u16 user) = nullptr;
    // True while the instrument is locked down. Default: false.
    bool (*in_lockdown)() = nullptr;
    // True when the security data staged in battery-backed RAM is a complete, consistent table.
    // Default: false (nothing staged can be applied).
    bool (*staged_security_valid)() = nullptr;
    // Applies the staged security data to the user table: every user for 0, else that user's
    // password change. Default: nothing.
    void (*apply_new_security_from_nvram)(int user) = nullptr;
    // True when a user who may change only their own password may write these bytes at this
    // offset of the staged security data: what they leave there never loads as more than their
    // own password change. Default: false.
    bool (*may_stage_own_password)(u16 user, u32 offset, const u8* data, u32 length) = nullptr;
    // Audit trail of a parameter write: old value captured before, change recorded after.
    // Default: nothing.
    void (*set_audit_old_value)(CISP cisp) = nullptr;
    void (*generate_audit_trail)(CISP cisp, u8 connection) = nullptr;
};

void usersecurity_set_services(const UserSecurityServices& services);

// The audit trail's own entries, installed by the audit trail apart from the services above (so
// that usersecurity_set_services leaves them in place). Where one is set it answers in place of
// the entry of the same name above.
struct AuditTrailServices {
    void (*record_login)(u16 user) = nullptr;
    void (*record_logout)(u16 user) = nullptr;
    void (*set_audit_old_value)(CISP cisp) = nullptr;
    void (*generate_audit_trail)(CISP cisp, u8 connection) = nullptr;
};
void usersecurity_set_audit_services(const AuditTrailServices& services);

void recordLogin(u16 user);
void recordLogout(u16 user);
u32 userGetManagement(u8 setting);
u8 getUserFailedLogins(u16 user);
i16 getPasswordExpires(u16 user);
bool instrument_in_lockdown();
bool staged_security_valid();
void apply_new_security_from_nvram(int user);
bool may_stage_own_password(u16 user, u32 offset, const u8* data, u32 length);
void setAuditTrailOldValue(CISP cisp);
void generateAuditTrail(CISP cisp, u8 connection);
