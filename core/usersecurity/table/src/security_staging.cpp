#include "usertable/security_staging.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvmem/security_area.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"
#include "usertable/user_table.h"

namespace {

enum class Staged { Inert, OwnChange, More };

bool same_password_change(const UserRecord& a, const UserRecord& b) {
    return std::strcmp(a.password, b.password) == 0 && a.password_changed == b.password_changed &&
           a.permissions[ENUM_ForcePasswordChange] == b.permissions[ENUM_ForcePasswordChange];
}

// What a staged text would do to the table in use, for a user who may change only their own password.
Staged classify(std::string_view text, u16 user) {
    const UserSecurityTable& live = security_table();
    // Another user's Apply Password must find nothing of theirs in it.
    auto others = std::make_unique<UserSecurityTable>(live);
    if (parseSecurityOtherPasswords(*others, text, user) != 0) return Staged::Inert;
    for (u16 u = 0; u < USER_MAX; ++u)
        if (u != user && !same_password_change(others->users[u], live.users[u])) return Staged::More;
    // The next start loads a whole text as the table, over the defaults; compared with the table in
    // use loaded the same way (the rules a text cannot override applied), with the user's change.
    auto whole = std::make_unique<UserSecurityTable>();
    setDefaultSecurity(whole.get());
    if (loadSecurityStream(*whole, text) != 0) return Staged::Inert;
    auto own = std::make_unique<UserSecurityTable>();
    setDefaultSecurity(own.get());
    if (loadSecurityStream(*own, writeSecurityStream(live)) != 0 ||
        parseSecurityUserRecord(own.get(), text, false, user) != 0)
        return Staged::More;
    return writeSecurityStream(*whole) == writeSecurityStream(*own) ? Staged::OwnChange : Staged::More;
}

}  // namespace

bool usersecurity::own_password_staging_allowed(u16 user, u32 offset, const u8* data, u32 length) {
    if (user == 0 || user >= USER_MAX) return false;
    if (offset > kSecuritySize || length > kSecuritySize - offset) return true;
    SecurityLock lock;
    const u8* area = sysReadSecurity(0);
    if (area == nullptr) return false;
    std::vector<u8> image(area, area + kSecuritySize);
    std::copy_n(data, length, image.begin() + offset);
    const std::optional<std::string> text = usersecurity::nvram_copy_text(image.data());
    switch (text ? classify(*text, user) : Staged::Inert) {
        case Staged::OwnChange: return true;
        // Passed over at the next start, which then takes the file copy.
        case Staged::Inert: return validateSecurityFile() == 0;
        case Staged::More: break;
    }
    return false;
}
