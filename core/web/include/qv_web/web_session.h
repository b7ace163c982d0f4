#pragma once
// The web's four login sessions and the security handler that every request meets first: sessions
// are bound to the client's address and a random id in the "session" cookie, end 30 s after their
// last request (on the kernel's tick count), and each holds a Modbus/TCP connection of its own to
// the instrument's slave on which its user is logged in; that login is the one password check.
#include <cstddef>

#include "base/types.h"
#include "web/webs.h"

constexpr std::size_t kWebSessions = 4;
// The table has one entry more, for a login that would replace a session while all four are taken:
// the session it replaces ends only once the login's password has passed.
constexpr std::size_t kWebSessionSlots = kWebSessions + 1;
constexpr std::size_t kWebTextField = 51;
constexpr std::size_t kWebSessionId = 17;
constexpr std::size_t kWebCredentialMax = 20;  // what the instrument's login parameters hold

struct WebSession {
    char user[kWebTextField];
    char client[kWebTextField];
    u8 active;
    u32 expiry;  // tick count; the session has ended once it is reached
    int socket;  // the session's Modbus connection, -1 when none
    char id[kWebSessionId];
    // A login under way: its password check runs in the Modbus slave until loginDeadline.
    u8 loginPending;
    u32 loginDeadline;
    // The tick from which a reply restarts the slave's login time-out of the session's connection.
    u32 loginTimeoutDue;
    u32 born;                      // order of the logins: a lower number logged in earlier
    char replaces[kWebSessionId];  // the id of the session this login ends once it passes; "" none
};

// The web's view of the rest of the instrument, handed in by start-up.
struct WebSecurityHooks {
    // The Modbus slave's port on the loopback address (502 unless board.toml moves it).
    int modbus_port = 502;
    // The web block's "Security" parameter: 1 = HTTPS only.
    bool (*https_only)() = nullptr;
};
void web_set_security_hooks(const WebSecurityHooks& hooks);

// Takes the first free slot, gives it a new id and opens its Modbus connection, on which the user
// and password are written (the password is not kept). When all four are taken the login may
// replace one, once it has passed (Web_session_logged_in): the user's own oldest session, else,
// for a user with Full Configuration, the oldest of a user without it who holds no right the
// newcomer lacks. Null when no session may be replaced, or a replacing login is under way already.
WebSession* Web_new_session(const char* client, const char* user, const char* password);
// The session's login has passed: the session it replaces, if any, ends now.
void Web_session_logged_in(const WebSession* session);
// The active session of that address and id (refreshed for 30 s), or null.
WebSession* Web_get_session(const char* client, const char* id);
// Ends every session whose time has run out, closing its Modbus connection.
void Web_cleanup_sessions();
void Web_close_session(WebSession* session);
// 1 when the URL's decoded path ends in a public file type (.gif .png .css .js .ico .jpg), else 0.
int Web_check_file_permissions(const char* url);
int websSecurityHandler(webs_t wp, const char* prefix, const char* dir, int arg, const char* url, const char* path,
                        const char* query);

namespace qv_web {
// The session table (tests) and a return to power-on state (tests, restart).
WebSession* session_table();
void reset_sessions();
}  // namespace qv_web
