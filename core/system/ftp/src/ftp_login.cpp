#include "ftp/ftpd.h"
#include "login/check_login.h"
#include "usertable/security_environment.h"
#include "usertable/user_table.h"

namespace {
constexpr u16 kEngineer = 4;
}

// Diagnostics mode only lets the Engineer use FTP without Remote Connection Enable: the password
// is checked as for everyone.
int ftp_authentication_callback_method(const char* user, const char* password) {
    const u16 index = getUserIndex(user != nullptr ? user : "");
    if (index == 0) return -1;
    const bool enabled =
        getUserRemoteConnectionEnabled(index) != 0 || (usersecurity::in_diagnostics_mode() && index == kEngineer);
    return enabled && checkLogin(index, password != nullptr ? password : "", 1) == LOGIN_OK ? 0 : -1;
}
