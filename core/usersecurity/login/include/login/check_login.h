#pragma once
// Every password test of the instrument: web, FTP and the instrument block's login, signing and
// authorising entries.
#include <string>

#include "base/types.h"

enum LoginResult : u8 {
    LOGIN_FAILED = 0,  // wrong or empty password, directory unreachable or refusing
    LOGIN_OK = 1,
    LOGIN_DISABLED = 3,  // account disabled or locked out
    LOGIN_EXPIRED = 4,
};

// remote 0: local, web and Modbus logins; 1: FTP logins, checked against the remote password.
// A user with a directory domain (not user 3, not FTP) is checked by the directory; every other
// user locally, with failed-login counting, lock-out (both stored copies rewritten) and expiry.
// An empty stored password matches only an empty entry.
LoginResult checkLogin(u16 user, const char* password, u8 remote);

// The directory server and how to reach it (the network block's settings), installed at start-up.
struct DirectorySettings {
    std::string server;        // host name or dotted address, optionally ":port"
    u8 security = 1;           // 0 none (password sent in clear), 1 ldaps, 2 StartTLS on ldap
    bool dns_enable = false;   // look host names up before connecting
    std::string ca_file;       // certificates that sign the server's; empty: the system's
    int timeout_seconds = 10;  // connect, bind and every search
};
using DirectorySettingsSource = DirectorySettings (*)();
// Without a source no directory is configured: directory users are refused.
void login_set_directory_settings(DirectorySettingsSource source);
