#include "login/check_login.h"

#include <cstring>

#include "directory_login.h"
#include "usertable/security_environment.h"
#include "usertable/security_store.h"
#include "usertable/user_table.h"

namespace {

constexpr f64 kExpiryClamp = 23976.0;

// Equal texts, in a time that does not depend on where they differ.
bool same_password(const char* stored, const char* entered) {
    const std::size_t a = std::strlen(stored), b = std::strlen(entered);
    unsigned diff = a == b ? 0u : 1u;
    for (std::size_t i = 0; i < b; ++i)
        diff |= static_cast<unsigned char>(entered[i]) ^ static_cast<unsigned char>(stored[i < a ? i : 0]);
    return diff == 0 && a > 0;
}

bool disabled(const UserSecurityTable& t, u16 user) {
    return user != 0 && t.users[user].permissions[ENUM_AccountDisabled] != 0;
}

// Hours until the password expires; stored in the record. Only for remote 0.
i16 update_expiry(UserSecurityTable& t, u16 user) {
    UserRecord& r = t.users[user];
    r.expiry_hours = 0;
    const u16 days = t.management[ENUM_PasswordsExpire];
    if (days == 0 || r.password_changed <= 0 || user == 3) return 0;
    f64 hours = (days * 86400.0 - (usersecurity::now_utc_ms() - r.password_changed) / 1000.0) / 3600.0;
    hours = hours > kExpiryClamp ? kExpiryClamp : (hours < -kExpiryClamp ? -kExpiryClamp : hours);
    r.expiry_hours = static_cast<i16>(hours);
    return r.expiry_hours;
}

LoginResult lock_out(UserSecurityTable& t, u16 user) {
    t.users[user].permissions[ENUM_AccountDisabled] = 1;
    usersecurity::store_security_revision(usersecurity::security_revision() + 1);
    saveSecurityToNvram(t);
    saveSecurityToFile(t);
    return LOGIN_DISABLED;
}

// One more failed login of the user, locking the account out past Password Retries (never the
// local administrator's; user 0 is nobody).
LoginResult count_failure(UserSecurityTable& t, u16 user) {
    if (user == 0) return LOGIN_FAILED;
    UserRecord& r = t.users[user];
    const u16 retries = t.management[ENUM_PasswordRetries];
    if (retries == 0) {
        r.failed_logins = 0;
        return LOGIN_FAILED;
    }
    if (user == 3) return LOGIN_FAILED;
    if (r.failed_logins < 255) ++r.failed_logins;
    return r.failed_logins > retries ? lock_out(t, user) : LOGIN_FAILED;
}

// accountable: the user whose failures a wrong password counts as.
LoginResult local_check(UserSecurityTable& t, u16 user, const char* entered, u8 remote, u16 accountable) {
    UserRecord& r = t.users[user];
    if (disabled(t, user)) return LOGIN_DISABLED;
    const char* stored = remote != 0 ? r.remote_password : r.password;
    // A password-less account opens only with an empty entry: that claims a new instrument once,
    // and a guess never gets in.
    if (stored[0] == '\0') return entered[0] == '\0' ? LOGIN_OK : LOGIN_FAILED;
    if (remote == 0 && update_expiry(t, user) < 1 && t.management[ENUM_PasswordsExpire] != 0 &&
        r.password_changed > 0 && user != 3)
        return LOGIN_EXPIRED;
    if (entered[0] == '\0') return LOGIN_FAILED;
    if (remote != 0) return same_password(stored, entered) ? LOGIN_OK : LOGIN_FAILED;
    if (same_password(stored, entered)) {
        r.failed_logins = 0;
        return LOGIN_OK;
    }
    const LoginResult counted = count_failure(t, accountable);
    return accountable == user ? counted : LOGIN_FAILED;
}

void note_diagnostics_login(u16 user, LoginResult result) {
    if (usersecurity::in_diagnostics_mode()) usersecurity::diagnostics_login(user, result);
}

LoginResult check(u16 user, const char* password, u8 remote, u16 accountable) {
    const char* entered = password != nullptr ? password : "";
    std::string name, domain;
    {
        SecurityLock lock;
        UserSecurityTable& t = security_table();
        if (user >= t.user_count || accountable >= t.user_count) return LOGIN_FAILED;
        if (accountable != user && disabled(t, accountable)) return LOGIN_DISABLED;
        const UserRecord& r = t.users[user];
        if (remote != 0 || user == 3 || r.domain[0] == '\0') {
            const LoginResult result = local_check(t, user, entered, remote, accountable);
            note_diagnostics_login(user, result);
            return result;
        }
        // A disabled account is refused before the directory is asked.
        if (disabled(t, user)) {
            note_diagnostics_login(user, LOGIN_DISABLED);
            return LOGIN_DISABLED;
        }
        name = r.name;
        domain = r.domain;
    }
    // The directory exchange runs without the mutex, so a slow server blocks no rights check.
    login_detail::DirectoryAnswer answer;
    if (entered[0] != '\0') answer = login_detail::directory_check(name, domain, entered);
    if (answer.plain_bind) usersecurity::plain_directory_bind(user);
    {
        SecurityLock lock;
        UserSecurityTable& t = security_table();
        if (user < t.user_count) t.users[user].expiry_hours = answer.expiry_hours;
    }
    const LoginResult result = static_cast<LoginResult>(answer.result);
    note_diagnostics_login(user, result);
    if (result == LOGIN_FAILED && accountable != user) {
        SecurityLock lock;
        count_failure(security_table(), accountable);
    }
    return result;
}

}  // namespace

LoginResult checkLogin(u16 user, const char* password, u8 remote) { return check(user, password, remote, user); }

LoginResult checkLoginAccountable(u16 user, const char* password, u16 accountable) {
    return check(user, password, 0, accountable);
}
