#pragma once
// The web's electronic signature, apart from the request that carries it.
#include <cstddef>
#include <string>

#include "web/webs.h"

// The endpoints; each answers and returns 1.
int Web_uri_signing_config(webs_t wp, const char* prefix, const char* dir, int arg, const char* url, const char* path,
                           const char* query);
int Web_uri_signing(webs_t wp, const char* prefix, const char* dir, int arg, const char* url, const char* path,
                    const char* query);

namespace qv_web {

constexpr std::size_t kSigningNoteMin = 3;
constexpr std::size_t kSigningNoteMax = 100;
constexpr std::size_t kSigningTitleMax = 50;

struct SigningRequest {
    std::string signer, signer_password;
    std::string authoriser, authoriser_password;
    std::u16string title, note;  // decoded; lengths count characters
    u16 accountable = 0;         // the signing session's own user: wrong passwords count against it
};

// Checks the roles that RequireSigning and RequireAuthorization demand and, when both hold, the
// signer is not the authoriser and the texts' lengths fit, writes the signature's audit record.
// *wrongPassword: whether a password was checked and refused.
bool sign_record(const SigningRequest& request, bool* wrongPassword = nullptr);

}  // namespace qv_web
