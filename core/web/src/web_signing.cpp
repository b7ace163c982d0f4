// The signing endpoints of the JSON API: which roles a signature needs, and the signature itself,
// whose fields come from a posted form or from the query. Passwords are wiped after the check and
// never printed.
#include <openssl/crypto.h>

#include "access/login_throttle.h"
#include "access/security_services.h"
#include "kernel/kernel.h"
#include "qv_web/web_api.h"
#include "qv_web/web_session.h"
#include "qv_web/web_signing.h"
#include "usertable/user_table.h"
#include "web_internal.h"

namespace {

constexpr std::size_t kFieldMax = 200;

std::u16string decoded(const std::string& utf8, std::size_t limit) {
    const std::vector<u16> text = qv_web::utf16_text(utf8.c_str(), limit + 2);
    return std::u16string(text.begin(), text.end() - 1);
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

int Web_uri_signing_config(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    JSONNODE* document = json_new(JSON_NODE);
    qv_web::add_int(document, "signing", static_cast<i32>(userGetManagement(ENUM_RequireSigning)));
    qv_web::add_int(document, "authorisation", static_cast<i32>(userGetManagement(ENUM_RequireAuthorization)));
    return qv_web::answer(wp, document);
}

int Web_uri_signing(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    using qv_web::form_field;
    // Wrong signing passwords slow this address as failed logins do; the web task serves others
    // meanwhile.
    const char* address = wp->ipaddr.c_str();
    if (const u32 wait = login_throttle::pending_wait(address); wait > 0) {
        websRequeue(wp, tickGet() + wait);
        return 1;
    }
    const WebSession* session = wp->sessionCookie ? Web_get_session(address, wp->sessionCookie->c_str()) : nullptr;
    qv_web::SigningRequest request;
    request.accountable = session != nullptr ? getUserIndex(session->user) : 0;
    request.signer = form_field(wp, "su", kFieldMax);
    request.signer_password = form_field(wp, "sp", kFieldMax);
    request.authoriser = form_field(wp, "au", kFieldMax);
    request.authoriser_password = form_field(wp, "ap", kFieldMax);
    // A title or note whose encoded form was cut is refused: a signature never records a cut text.
    bool titleCut = false, noteCut = false;
    request.title = decoded(form_field(wp, "title", kFieldMax, &titleCut), qv_web::kSigningTitleMax);
    request.note = decoded(form_field(wp, "note", kFieldMax, &noteCut), qv_web::kSigningNoteMax);
    bool wrongPassword = false;
    const bool signed_ = session != nullptr && !titleCut && !noteCut && qv_web::sign_record(request, &wrongPassword);
    if (wrongPassword || signed_) login_throttle::record(address, signed_);
    wipe(request.signer_password);
    wipe(request.authoriser_password);
    JSONNODE* document = json_new(JSON_NODE);
    if (!signed_) qv_web::add_error(document, "Signing error");
    return qv_web::answer(wp, document);
}

void qv_web::define_signing_handlers() {
    websUrlHandlerDefine("/api/v1/instruments/1/signing/config", nullptr, 0, Web_uri_signing_config, 0);
    websUrlHandlerDefine("/api/v1/instruments/1/signing", nullptr, 0, Web_uri_signing, 0);
}
