/*
 * Turns a user table into the security text that parseSecurityStream reads back: a header line,
 * one numbered section per user, then "[2]" and the management settings. The layout is a contract
 * with that parser, which expects sections counting up from 0 and a "[2]" after the last. The
 * revision comes from usersecurity, not from the table.
 */
#include <cstdio>

#include "changed_time_line.h"
#include "encryption/full_encryption.h"
#include "usertable/security_environment.h"
#include "usertable/security_text.h"

namespace {

void line(std::string& out, const char* prefix, const char* value) {
    out += prefix;
    out += value;
    out += '\n';
}

// The user number goes into the scrambling, and the parser undoes it with the number of the
// section, so a password line only fits its own section.
std::string scrambled(const char* clear, u16 user) {
    CString text;
    FullEncryption::encryptToString(clear, user, &text);
    return text.GetChar() != nullptr ? text.GetChar() : "";
}

}  // namespace

std::string writeSecurityStream(const UserSecurityTable& table) {
    std::string out;
    char buf[128];
    std::snprintf(buf, sizeof buf, "SECURITY,2,1,%ld,1,%lu\n", static_cast<long>(usersecurity::security_revision()),
                  static_cast<unsigned long>(table.header_value));
    out += buf;
    // Keeps the loop inside users. A count of 0 writes no section, and the parser refuses such a
    // text.
    const u16 count = table.user_count <= USER_MAX ? table.user_count : USER_MAX;
    for (u16 n = 0; n < count; ++n) {
        const UserRecord& r = table.users[n];
        std::snprintf(buf, sizeof buf, "[1,%u]\n", static_cast<unsigned>(n));
        out += buf;
        line(out, "EP,", scrambled(r.password, n).c_str());
        line(out, "ER,", scrambled(r.remote_password, n).c_str());
        line(out, "UN,", r.name);
        line(out, "FN,", r.name);
        line(out, "DN,", std::string(r.domain).substr(0, USER_DOMAIN_MAX).c_str());
        out += changed_time_line(r.password_changed);
        out += '\n';
        line(out, "RC,", r.remote_enabled != 0 ? "1" : "0");
        line(out, "RU,", "");
        for (u8 p = 0; p < USER_PERMISSIONS; ++p) {
            // From 13 up the prefix is fixed text: its "ENUM_AccountDisabled,1" says nothing about
            // this user, whose real flag is the plain AP line of permission 0.
            std::snprintf(buf, sizeof buf, "%s%s,%d\n", p < 13 ? "AP," : "AP,ENUM_AccountDisabled,1,EAP,",
                          user_permission_file_name(p), r.permissions[p] != 0 ? 1 : 0);
            out += buf;
        }
    }
    out += "[2]\n";
    for (u8 s = 0; s < USER_MANAGEMENT_SETTINGS; ++s) {
        std::snprintf(buf, sizeof buf, "%s,%d\n", user_management_file_name(s), static_cast<int>(table.management[s]));
        out += buf;
    }
    return out;
}
