// An electronic signature: the roles the instrument demands are checked against the user table
// (each wrong password counts against the signing session's own user, not the one named) and the
// signature goes into the audit trail as "title,note".
#include <string>
#include <vector>

#include "access/security_services.h"
#include "audit/audit_trail.h"
#include "login/check_login.h"
#include "qv_web/web_signing.h"
#include "usertable/user_table.h"

namespace {

constexpr u8 kSigningPermission = 11;
constexpr u8 kAuthorisingPermission = 12;

// The user who holds a demanded role, user 0 for a role not demanded, or -1 when the check fails
// (*wrong set when a password was checked and refused).
int roleHolder(u8 setting, const std::string& name, const std::string& password, u8 permission, u16 accountable,
               bool* wrong) {
    if (userGetManagement(setting) == 0) return 0;
    const u16 user = getUserIndex(name.c_str());
    if (user == 0 || userGetPermission(user, permission) == 0) return -1;
    if (checkLoginAccountable(user, password.c_str(), accountable) == LOGIN_OK) return user;
    *wrong = true;
    return -1;
}

}  // namespace

bool qv_web::sign_record(const SigningRequest& request, bool* wrongPassword) {
    bool wrong = false;
    const int authoriser = roleHolder(ENUM_RequireAuthorization, request.authoriser, request.authoriser_password,
                                      kAuthorisingPermission, request.accountable, &wrong);
    const int signer = roleHolder(ENUM_RequireSigning, request.signer, request.signer_password, kSigningPermission,
                                  request.accountable, &wrong);
    if (wrongPassword != nullptr) *wrongPassword = wrong;
    const std::size_t note = request.note.size();
    const bool acceptable =
        note >= kSigningNoteMin && note <= kSigningNoteMax && request.title.size() <= kSigningTitleMax;
    if (authoriser < 0 || signer < 0 || signer == authoriser || !acceptable) return false;
    std::vector<char16be> text;
    for (const char16_t c : request.title) text.emplace_back(static_cast<u16>(c));
    text.emplace_back(static_cast<u16>(u','));
    for (const char16_t c : request.note) text.emplace_back(static_cast<u16>(c));
    text.emplace_back(u16{0});
    recordSigningNote(static_cast<u16>(signer), static_cast<u16>(authoriser), text.data());
    return true;
}
