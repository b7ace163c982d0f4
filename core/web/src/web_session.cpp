#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access/own_bridges.h"
#include "kernel/kernel.h"
#include "model/data_types.h"
#include "net/destination.h"
#include "net/random.h"
#include "qv_web/web_cisp.h"
#include "qv_web/web_session.h"
#include "usertable/user_table.h"
#include "web_internal.h"

namespace {

constexpr int kSessionSeconds = 30;
constexpr CISP kUserIdParameter = 0xE8000303;
constexpr CISP kPasswordParameter = 0xE8000304;

WebSession g_sessions[kWebSessionSlots] = {};
WebSecurityHooks g_hooks;
u32 g_logins = 0;

u32 sessionEnd() { return tickGet() + static_cast<u32>(kSessionSeconds * sysClkRateGet()); }
bool ended(u32 expiry) { return static_cast<i32>(tickGet() - expiry) >= 0; }

void copyText(char* to, const char* from) { std::snprintf(to, kWebTextField, "%s", from != nullptr ? from : ""); }

// Two words of the stack's generator, which draws from the host's cryptographic source.
void newId(char* id) { std::snprintf(id, kWebSessionId, "%08x%08x", ipcom_random(), ipcom_random()); }

// The slave knows the connection for the web's own by its socket, registered before it connects.
int openModbusConnection() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    own_bridges::add(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(g_hooks.modbus_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (net::connectTo(s, a) != 0) qv_web::close_modbus(&s);
    return s;
}

bool olderThan(const WebSession& a, const WebSession* b) {
    return b == nullptr || static_cast<i32>(a.born - b->born) < 0;
}

// The rights a user holds, a bit for each permission (Account Disabled is none).
u32 rights(u16 user) {
    u32 held = 0;
    for (u8 p = ENUM_EditAllPasswords; p < USER_PERMISSIONS; ++p) {
        if (userGetPermission(user, p) != 0) held |= 1u << p;
    }
    return held;
}

// The session a login of user may replace while all are taken: the user's own oldest; for a user
// with Full Configuration, else, the oldest of a user without it whose rights the newcomer all
// holds. A session is never taken from a user with more rights. Null when none may go.
WebSession* replaceable(u16 user) {
    const u32 mine = rights(user);
    const bool full = (mine & (1u << ENUM_FullConfiguration)) != 0;
    WebSession* own = nullptr;
    WebSession* lesser = nullptr;
    for (WebSession& s : g_sessions) {
        if (s.active == 0 || s.loginPending != 0) continue;
        const u16 holder = getUserIndex(s.user);
        const u32 theirs = rights(holder);
        if (holder == user) {
            if (olderThan(s, own)) own = &s;
        } else if (full && (theirs & (1u << ENUM_FullConfiguration)) == 0 && (theirs & ~mine) == 0) {
            if (olderThan(s, lesser)) lesser = &s;
        }
    }
    return own != nullptr ? own : lesser;
}

std::vector<u16> wideText(const char* text) {
    std::vector<u16> out;
    for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
    out.push_back(0);
    return out;
}

}  // namespace

void web_set_security_hooks(const WebSecurityHooks& hooks) { g_hooks = hooks; }

bool qv_web::session_https_only() { return g_hooks.https_only != nullptr && g_hooks.https_only(); }

WebSession* qv_web::session_table() { return g_sessions; }

void qv_web::reset_sessions() {
    for (WebSession& s : g_sessions) {
        qv_web::close_modbus(&s.socket);
        s = WebSession{};
        s.socket = -1;
    }
}

WebSession* Web_new_session(const char* client, const char* user, const char* password) {
    std::size_t taken = 0;
    for (const WebSession& s : g_sessions) taken += s.active != 0 ? 1 : 0;
    const WebSession* replaced = taken >= kWebSessions ? replaceable(getUserIndex(user)) : nullptr;
    if (taken >= kWebSessions && replaced == nullptr) return nullptr;
    for (WebSession& s : g_sessions) {
        if (s.active != 0) continue;
        qv_web::close_modbus(&s.socket);  // a leftover of a session that ended unnoticed
        s = WebSession{};
        s.socket = -1;
        newId(s.id);
        copyText(s.client, client);
        copyText(s.user, user);
        s.active = 1;
        s.expiry = sessionEnd();
        s.loginTimeoutDue = tickGet();
        s.born = ++g_logins;
        std::snprintf(s.replaces, sizeof s.replaces, "%s", replaced != nullptr ? replaced->id : "");
        s.socket = openModbusConnection();
        if (s.socket >= 0) {
            std::vector<u16> name = wideText(user);
            std::vector<u16> secret = wideText(password);
            Web_CISP_write(kUserIdParameter, PT_STRING, name.data(), &s.socket);
            Web_CISP_write(kPasswordParameter, PT_STRING, secret.data(), &s.socket);
            OPENSSL_cleanse(secret.data(), secret.size() * sizeof(u16));
        }
        return &s;
    }
    return nullptr;
}

void Web_session_logged_in(const WebSession* session) {
    // A free entry's id may be empty as the session's own "replaces" may be: closing it changes nothing.
    for (WebSession& s : g_sessions) {
        if (std::strcmp(s.id, session->replaces) == 0) Web_close_session(&s);
    }
}

WebSession* Web_get_session(const char* client, const char* id) {
    if (client == nullptr || id == nullptr) return nullptr;
    for (WebSession& s : g_sessions) {
        if (s.active == 0 || s.loginPending != 0) continue;
        if (std::strcmp(s.client, client) != 0 || std::strcmp(s.id, id) != 0) continue;
        s.expiry = sessionEnd();
        return &s;
    }
    return nullptr;
}

void Web_cleanup_sessions() {
    for (WebSession& s : g_sessions) {
        if (s.active != 0 && !ended(s.expiry)) continue;
        s.active = 0;
        s.loginPending = 0;
        // Closing the connection frees its Modbus slot, which writes the logout record.
        qv_web::close_modbus(&s.socket);
    }
}

void Web_close_session(WebSession* session) {
    if (session == nullptr) return;
    session->expiry = tickGet() - 1;
    session->active = 0;
    session->loginPending = 0;
    // Closing the connection frees its Modbus slot, which writes the one logout record.
    qv_web::close_modbus(&session->socket);
}

int Web_check_file_permissions(const char* url) {
    if (url == nullptr) return 0;
    // The folded path decides, never the query: "/certs/server.pem?a.css" is not a style file.
    std::string path(url);
    path = path.substr(0, path.find('?'));
    if (!websPathIsFolded(path)) return 0;
    const std::size_t dots = path.find_first_not_of('.');
    if (dots == std::string::npos) return 0;
    static const char* const kPublic[] = {".gif", ".png", ".css", ".js", ".ico", ".jpg"};
    for (const char* ext : kPublic) {
        const std::size_t n = std::strlen(ext);
        if (path.size() > n && path.compare(path.size() - n, n, ext) == 0) return 1;
    }
    return 0;
}
