// The security handler: every request meets it first. It serves the login page and public files
// without a session, answers "/auth/login" and "/auth/logout", and refuses the rest without one.
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access/login_throttle.h"
#include "kernel/kernel.h"
#include "login/check_login.h"
#include "param/rules.h"
#include "qv_web/web_cisp.h"
#include "qv_web/web_query.h"
#include "qv_web/web_request.h"
#include "qv_web/web_session.h"
#include "usertable/user_table.h"
#include "web_internal.h"
#include "web_json.h"

namespace {

constexpr u8 kPermissionWebServer = 16;
constexpr u16 kLastDefaultUser = 3;
constexpr CISP kSecurityStatusParameter = 0xE8000305;
constexpr u16 kStatusPasswordAwaited = 2;
constexpr int kLoginCheckSeconds = 5;
constexpr std::size_t kFieldMax = 50;
constexpr const char* kLoginVar = "WEB_LOGIN";

u32 ticks(int seconds) { return static_cast<u32>(seconds * sysClkRateGet()); }
bool reached(u32 tick) { return static_cast<i32>(tickGet() - tick) >= 0; }

bool beginsWith(const char* url, const char* prefix) { return std::strncmp(url, prefix, std::strlen(prefix)) == 0; }

void holdOneSecond(webs_t wp) { websHoldReply(wp, tickGet() + ticks(1)); }

// A browser's plain form post asks for a page, a script's for JSON: the page is a redirect, or the
// refusal's text with the way back to the login page.
bool wantsPage(webs_t wp) { return websGetVar(wp, "HTTP_ACCEPT", "").find("text/html") != std::string::npos; }

void redirectReply(webs_t wp, const char* page) {
    if (!wantsPage(wp)) return websSendJSONResponse(wp, "redirect", page);
    const std::string location =
        std::string((wp->flags & WEBS_SECURE) != 0 ? "https://" : "http://") + websRequestHost(wp) + "/" + page;
    const std::string body = "<html><head></head><body>\r\nThis document has moved to a new <a href=\"/" +
                             std::string(page) + "\">location</a>.\r\n</body></html>";
    wp->flags &= ~WEBS_HEADER_DONE;
    websResponse(wp, 302, body.c_str(), location.c_str(), WEB_HTML);
}

void errorReply(webs_t wp, const char* text) {
    if (!wantsPage(wp)) return websSendJSONResponse(wp, "error", text);
    static constexpr qv_web::PageFrame kRefusal{"Instrument login", {nullptr, nullptr}, false, false};
    const std::string page = qv_web::html_page(kRefusal, std::string("<p id=\"message\" role=\"alert\">") + text +
                                                             "</p>\n<p><a href=\"/login.html\">Log in</a></p>\n");
    wp->flags &= ~WEBS_HEADER_DONE;
    websResponse(wp, 200, page.c_str(), nullptr, WEB_HTML);
}

// A login refused before any password check: a failure of the client's address, which slows
// that address's next login and nobody else's.
void refuse(webs_t wp, const char* text) {
    login_throttle::record(wp->ipaddr.c_str(), false);
    errorReply(wp, text);
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

WebSession* pendingSession(webs_t wp) {
    const std::string tag = websGetVar(wp, kLoginVar, "");
    WebSession* table = qv_web::session_table();
    for (std::size_t i = 0; i < kWebSessionSlots; ++i) {
        if (table[i].active != 0 && table[i].loginPending != 0 && tag == table[i].id) return &table[i];
    }
    return nullptr;
}

// The session's password check runs in the Modbus slave; its result is the slot's status.
int continueLogin(webs_t wp) {
    WebSession* s = pendingSession(wp);
    u16 status = kStatusPasswordAwaited;
    const bool answered = s != nullptr && qv_web::modbus_read_register(&s->socket, kSecurityStatusParameter, &status);
    if (answered && status == kStatusPasswordAwaited && !reached(s->loginDeadline)) {
        websRequeue(wp, tickGet() + 1);
        return 1;
    }
    if (answered && status == LOGIN_OK) {
        s->loginPending = 0;
        Web_session_logged_in(s);
        Web_get_session(s->client, s->id);
        wp->sessionCookie = s->id;
        login_throttle::record(wp->ipaddr.c_str(), true);
        redirectReply(wp, "home.html");
        return 1;
    }
    Web_close_session(s);
    // The attempt was counted as failed when its check began.
    switch (answered ? status : kStatusPasswordAwaited) {
        case LOGIN_DISABLED: errorReply(wp, "User account is disabled"); break;
        case LOGIN_EXPIRED: errorReply(wp, "User account has expired"); break;
        default: errorReply(wp, "Invalid password"); break;
    }
    return 1;
}

int login(webs_t wp, bool insecure) {
    if (inConfigMode()) {
        holdOneSecond(wp);
        errorReply(wp, "Access denied. Instrument is in config mode");
        return 1;
    }
    // Credentials never travel in the clear when HTTPS only is set: nothing is checked.
    if (insecure) {
        websRedirectToSecure(wp, "/login.html");
        return 1;
    }
    // After failures from this address its next login waits; the web task serves others meanwhile.
    if (const u32 wait = login_throttle::pending_wait(wp->ipaddr.c_str()); wait > 0) {
        websRequeue(wp, tickGet() + wait);
        return 1;
    }
    const std::string name = qv_web::form_field(wp, "username", kFieldMax);
    std::string password = qv_web::form_field(wp, "password", kFieldMax);
    // A longer name would be cut to someone else's by the login parameter.
    if (name.size() > kWebCredentialMax) {
        wipe(password);
        refuse(wp, "User account does not exist");
        return 1;
    }
    if (password.size() > kWebCredentialMax) {
        wipe(password);
        refuse(wp, "Invalid password");
        return 1;
    }
    const u16 user = getUserIndex(name.c_str());
    const char* refusal = user == 0                  ? "User account does not exist"
                          : user <= kLastDefaultUser ? "Default users cannot access web functionality"
                          : userGetPermission(user, kPermissionWebServer) == 0
                              ? "User does not have web access permission"
                              : nullptr;
    if (refusal != nullptr) {
        wipe(password);
        refuse(wp, refusal);
        return 1;
    }
    WebSession* s = Web_new_session(wp->ipaddr.c_str(), name.c_str(), password.c_str());
    wipe(password);
    if (s == nullptr) {
        errorReply(wp, "No more sessions available");
        return 1;
    }
    // Counted as failed until the check says otherwise, so a second login from the address while
    // this one is checked waits its turn.
    login_throttle::record(wp->ipaddr.c_str(), false);
    s->loginPending = 1;
    s->loginDeadline = tickGet() + ticks(kLoginCheckSeconds);
    websSetVar(wp, kLoginVar, s->id);
    websRequeue(wp, tickGet() + 1);
    return 1;
}

void redirectToLogin(webs_t wp, bool insecure) {
    holdOneSecond(wp);
    if (insecure) {
        websRedirectToSecure(wp, "/login.html");
    } else {
        websRedirect(wp, "/login.html");
    }
}

}  // namespace

int websSecurityHandler(webs_t wp, const char*, const char*, int, const char* url, const char*, const char*) {
    Web_cleanup_sessions();
    if (!websGetVar(wp, kLoginVar, "").empty()) return continueLogin(wp);
    const bool insecure = qv_web::session_https_only() && (wp->flags & WEBS_SECURE) == 0;
    WebSession* s = wp->sessionCookie ? Web_get_session(wp->ipaddr.c_str(), wp->sessionCookie->c_str()) : nullptr;
    if (s != nullptr) {
        if (beginsWith(url, "/auth/logout")) {
            redirectReply(wp, "login.html");
            Web_close_session(s);
            return 1;
        }
        if (beginsWith(url, "/auth/login")) {
            redirectReply(wp, "home.html");
            return 1;
        }
        if (inConfigMode()) {
            websSendJSONConfigModeResponse(wp, "Config mode active, you have been logged out!", "login.html");
            Web_close_session(s);
            return 1;
        }
        if (insecure) {
            Web_close_session(s);
            return 1;
        }
        if (strcasecmp(url, "/login.html") == 0) {
            websRedirect(wp, "/home.html");
            return 1;
        }
        return 0;
    }
    if (beginsWith(url, "/auth/login")) return login(wp, insecure);
    if (strcasecmp(url, "/login.html") == 0 || Web_check_file_permissions(url) != 0) {
        if (!insecure) return 0;
        websRedirectToSecure(wp, "/login.html");
        return 1;
    }
    if (beginsWith(url, "/api/v1/instruments")) {
        holdOneSecond(wp);
        websSendJSONConfigModeResponse(
            wp,
            inConfigMode() ? "Config mode active, you have been logged out!" : "You must login to access this page!",
            "login.html");
        return 1;
    }
    redirectToLogin(wp, insecure);
    return 1;
}

std::string qv_web::form_field(webs_t wp, const char* name, std::size_t max, bool* cut) {
    const bool form = wp->method == "POST" && !wp->body.empty();
    std::string source = form ? "?" + wp->body : wp->url;
    if (form) std::replace(source.begin(), source.end(), '+', ' ');
    std::vector<char> raw(max + 1, 0);
    Web_parse_url_as_str(source.c_str(), name, raw.data(), raw.size());
    if (cut != nullptr) *cut = std::strlen(raw.data()) >= max;
    std::vector<char> decoded(max + 2, 0);  // room for every character and the end
    Web_unescape_uri_string(decoded.data(), decoded.size(), raw.data());
    std::string value = decoded.data();
    OPENSSL_cleanse(raw.data(), raw.size());
    OPENSSL_cleanse(decoded.data(), decoded.size());
    OPENSSL_cleanse(source.data(), source.size());
    return value;
}
