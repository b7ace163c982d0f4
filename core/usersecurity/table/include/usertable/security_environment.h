#pragma once
// What user security needs of the rest of the instrument: one table that start-up hands in
// (usersecurity::set_environment), each entry given the table's context back. Without a table, or
// where an entry is null, the call below answers the default named beside it.
#include <string>

#include "base/types.h"

// The directory server and how to reach it (the network block's settings).
struct DirectorySettings {
    std::string server;        // host name or dotted address, optionally ":port"
    u8 security = 1;           // 0 none (password sent in clear), 1 ldaps, 2 StartTLS on ldap
    bool dns_enable = false;   // look host names up before connecting
    std::string ca_file;       // certificates that sign the server's; empty: the system's
    int timeout_seconds = 10;  // connect, bind and every search
};

struct SecurityEnvironment {
    void* context = nullptr;
    f64 (*now_utc_ms)(void* context) = nullptr;             // 0
    bool (*in_diagnostics_mode)(void* context) = nullptr;   // false
    u8 (*language)(void* context) = nullptr;                // 0 English, 1 French, 2 German, 3 Italian, 4 Spanish
    i32 (*get_security_revision)(void* context) = nullptr;  // a revision kept here
    void (*store_security_revision)(void* context, i32 revision) = nullptr;
    void (*clear_clone_mode)(void* context) = nullptr;
    // Security audit record of one field change; answers 1 when the values differ (then a record
    // may be written). Password values never reach it: they arrive as "********" or "".
    u8 (*security_audit)(void* context, const char* user, const char* label, const char* new_value,
                         const char* old_value, u8 password, u8 force) = nullptr;  // compares only
    // A login while the instrument runs in diagnostics mode (every one is audited).
    void (*diagnostics_login)(void* context, u16 user, u8 result) = nullptr;
    // System alarm 34 (directory failure) raised (1) or cleared (0).
    void (*directory_alarm)(void* context, u32 active) = nullptr;
    // A directory bind that sent the password without TLS.
    void (*plain_directory_bind)(void* context, u16 user) = nullptr;
    // The directory server. Default: none configured, so directory users are refused.
    DirectorySettings (*directory_settings)(void* context) = nullptr;
};

namespace usersecurity {
// Kept by pointer: the table must outlive its use; nullptr restores every default. Installed at
// start-up (and by tests between runs) while nobody calls.
void set_environment(const SecurityEnvironment* environment);
// The table handed in, or nullptr.
const SecurityEnvironment* installed_environment();

// The environment's answers with their defaults.
f64 now_utc_ms();
bool in_diagnostics_mode();
u8 language();
i32 security_revision();
void store_security_revision(i32 revision);
void clear_clone_mode();
u8 audit(const char* user, const char* label, const std::string& new_value, const std::string& old_value, bool password,
         bool force = false);
void diagnostics_login(u16 user, u8 result);
void directory_alarm(u32 active);
void plain_directory_bind(u16 user);
DirectorySettings directory_settings();
}  // namespace usersecurity
