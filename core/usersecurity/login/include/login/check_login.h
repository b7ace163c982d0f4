#pragma once
// Every password test of the instrument: web, FTP and the instrument block's login, signing and
// authorising entries.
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
// The same check for a signature given in another user's name: a wrong password counts against
// the accountable user (the one asking) instead, so nobody can lock another out by guessing in
// their name; a disabled accountable user is refused unchecked.
LoginResult checkLoginAccountable(u16 user, const char* password, u16 accountable);
