/*
 * Holds the one user table in memory, its mutex, its default contents and the texts that name
 * permissions and settings. The text writer and parser find their line names here by index, and
 * the audit trail its labels. The lookups at the end take SecurityLock and answer 0 or an empty
 * name for a user at or beyond user_count. setDefaultSecurity takes no lock itself.
 */
#include "usertable/user_table.h"

#include <cstring>

#include "usertable/security_environment.h"

namespace {

struct PermissionText {
    const char* file;
    const char* display;
};
// The row is the permission's number, so the order must follow the ENUM_ values. The file text is
// matched when a saved text is loaded: respelling one makes the lines already saved under it go
// unrecognised.
constexpr PermissionText kPermissions[USER_PERMISSIONS] = {
    {"ENUM_AccountDisabled", "Account Disabled"},
    {"ENUM_EditAllPasswords", "Edit All Passwords"},
    {"ENUM_EditOwnPassword", "Edit Own Passwords"},
    {"ENUM_ChangeAlarmSetpoints", "Change Alarm Setpoints"},
    {"ENUM_AlarmAcknowledge", "Alarm Acknowledge"},
    {"ENUM_SetClock", "Set Clock"},
    {"ENUM_Adjust", "Adjust"},
    {"ENUM_ArchivingControl", "Archiving Control"},
    {"ENUM_FullConfiguration", "Full Configuration"},
    {"ENUM_EditAccessPermissions", "Edit Access Permissions"},
    {"ENUM_BatchControl", "Batch Control"},
    {"ENUM_Signing", "Signing"},
    {"ENUM_Authorising", "Authorising"},
    {"ENUM_EditOutputChannelDefault", "Edit Output Channel Default"},
    {"ENUM_ForcePasswordChange", "Force Password Change"},
    {"ENUM_EnterBatchData", "Enter Batch Data"},
    {"ENUM_WebServer", "Web Server"},  // the user interface shows none; an audit record needs one
};

struct SettingText {
    const char* file;
    const char* display;
    u16 initial;
};
// Rows are indexed by setting number, as above. The last column feeds both setDefaultSecurity and
// user_management_default.
constexpr SettingText kSettings[USER_MANAGEMENT_SETTINGS] = {
    {"ENUM_RecordLogins", "Record Logins", 0},
    {"ENUM_PasswordRetries", "Password Retries", 5},
    {"ENUM_PasswordsExpire", "Passwords Expire", 0},
    {"ENUM_LoginTimeout", "Login Timeout", 15},
    {"ENUM_MinPasswordLength", "Min Password Length", 3},
    {"ENUM_RequireSigning", "Require Signing", 0},
    {"ENUM_RequireAuthorization", "Require Authorisation", 0},
    {"ENUM_EnableAuditTrail", "Enable Audit Trail", 1},
};

// Default user names, users 0..4, by language (English, French, German, Italian, Spanish), Latin-1.
constexpr const char* kDefaultNames[5][5] = {
    {"Logged Out", "Operator", "Supervisor", "Admin.local", "Engineer"},
    {"Invit\xE9", "Exploitation", "Superviseur", "Admin.local", "Ing\xE9nieur"},
    {"Logged Out", "Bediener", "Supervisor", "Admin.local", "Ingenieur"},
    {"Minimo", "Operatore", "Supervisore", "Admin.local", "Configurazione"},
    {"Selec. nivel", "Operador", "Supervisor", "Admin.local", "Ingenieria"},
};

// The table starts in lockdown. setDefaultSecurity keeps the flag as it finds it; loading the
// password of user 4 works it out anew.
UserSecurityTable* new_table() {
    auto* t = new UserSecurityTable{};
    t->lockdown = 1;
    return t;
}

}  // namespace

// An empty text instead of null beyond the range lets callers build strings from the result
// unchecked. The three lookups below do the same.
const char* user_permission_file_name(u8 permission) {
    return permission < USER_PERMISSIONS ? kPermissions[permission].file : "";
}
const char* user_permission_display_text(u8 permission) {
    return permission < USER_PERMISSIONS ? kPermissions[permission].display : "";
}
const char* user_management_file_name(u8 setting) {
    return setting < USER_MANAGEMENT_SETTINGS ? kSettings[setting].file : "";
}
const char* user_management_display_text(u8 setting) {
    return setting < USER_MANAGEMENT_SETTINGS ? kSettings[setting].display : "";
}
u16 user_management_default(u8 setting) { return setting < USER_MANAGEMENT_SETTINGS ? kSettings[setting].initial : 0; }

namespace usersecurity {

// field must have max + 1 bytes. Clearing them all first supplies the terminator and leaves no
// tail of a longer old value; with max 4, "Engineer" becomes "Engi" and a NUL. text must not point
// into field, as it would be cleared before the copy.
void set_field(char* field, std::size_t max, const char* text, std::size_t length) {
    std::memset(field, 0, max + 1);
    std::memcpy(field, text, length < max ? length : max);
}

}  // namespace usersecurity

UserSecurityTable& security_table() {
    static UserSecurityTable* const table = new_table();  // never freed: tasks may read it to the end
    return *table;
}

// Waiting tasks queue by priority, the owner inherits the priority of a more urgent waiter, and a
// task cannot be deleted while it holds the mutex. VxWorks lets the owner take such a mutex again,
// so nested locking does not block.
SEM_ID security_mutex() {
    static const SEM_ID mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
    return mutex;
}

// Replaces users, settings, count and header value, but carries lockdown over. Passwords end up
// empty.
void setDefaultSecurity(UserSecurityTable* table) {
    if (table == nullptr) return;
    const u8 lockdown = table->lockdown;
    const u8 language = usersecurity::language();
    // A language number beyond the five rows falls back to the first, English.
    const auto& names = kDefaultNames[language < 5 ? language : 0];
    std::memset(table->users, 0, sizeof table->users);
    // Covers the records past the five defaults too, so an unused one is disabled, just as the
    // parser leaves a removed user.
    for (UserRecord& r : table->users) r.permissions[ENUM_AccountDisabled] = 1;
    for (u16 u = 0; u < 5; ++u)
        usersecurity::set_field(table->users[u].name, USER_TEXT_MAX, names[u], std::strlen(names[u]));
    for (u16 u = 1; u <= 4; ++u) table->users[u].permissions[ENUM_EditOwnPassword] = 1;
    for (u16 u = 1; u <= 3; ++u) table->users[u].permissions[ENUM_ForcePasswordChange] = 1;
    for (u8 p = 0; p < USER_PERMISSIONS; ++p) {
        // Overwrites the disabled flag set above: user 4 is the one record the defaults leave
        // enabled, with each permission but these three.
        table->users[4].permissions[p] =
            (p == ENUM_AccountDisabled || p == ENUM_ForcePasswordChange || p == ENUM_WebServer) ? 0 : 1;
    }
    for (u8 s = 0; s < USER_MANAGEMENT_SETTINGS; ++s) table->management[s] = kSettings[s].initial;
    table->user_count = 5;
    table->header_value = 0;
    table->lockdown = lockdown;
}

u8 userGetPermission(u16 user, u8 permission) {
    SecurityLock lock;
    const UserSecurityTable& t = security_table();
    if (user >= t.user_count || permission >= USER_PERMISSIONS) return 0;
    // The defaults mark user 0 disabled in its record; here it still reads as enabled, and without
    // full configuration whatever was loaded.
    if (user == 0 && (permission == ENUM_AccountDisabled || permission == ENUM_FullConfiguration)) return 0;
    return t.users[user].permissions[permission];
}

// 0 means user 0 or no match, so a caller cannot tell them apart. The comparison is exact, and the
// scan runs to the end: if users 1 and 3 share a name, the result is 3.
u16 getUserIndex(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;  // never the empty name of an unused record
    SecurityLock lock;
    const UserSecurityTable& t = security_table();
    u16 found = 0;
    for (u16 u = 0; u < t.user_count; ++u) {
        if (std::strcmp(t.users[u].name, name) == 0) found = u;
    }
    return found;
}

// Returns a copy made under the lock, so it stays valid when the table changes later.
std::string getUserName(u16 user) {
    SecurityLock lock;
    const UserSecurityTable& t = security_table();
    return user < t.user_count ? std::string(t.users[user].name) : std::string();
}

u8 getUserRemoteConnectionEnabled(u16 user) {
    SecurityLock lock;
    const UserSecurityTable& t = security_table();
    return user < t.user_count ? t.users[user].remote_enabled : 0;
}
