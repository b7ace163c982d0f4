/*
 * Checks a password against the configured directory server by binding as user@domain. The
 * server's host name may first be turned into an IPv4 address; the bind's failure code then drives
 * the directory alarm and the plain_bind flag. A returned handle means the password was accepted,
 * and it also serves to read the password's expiry before it is closed.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "directory_login.h"
#include "login/check_login.h"
#include "login/ldap_client.h"
#include "usertable/security_environment.h"

namespace {

bool dotted(const std::string& host) {
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// "host[:port]" with the host looked up when DNS is on and it is not a dotted address.
std::string resolve(const std::string& server, bool dns_enable) {
    const std::size_t colon = server.rfind(':');
    const std::string host = colon == std::string::npos ? server : server.substr(0, colon);
    // The port keeps its colon, so "dc1:636" splits into "dc1" and ":636" and can be appended to
    // the address unchanged.
    const std::string port = colon == std::string::npos ? "" : server.substr(colon);
    if (!dns_enable || dotted(host)) return server;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return server;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return std::string(text) + port;
}

}  // namespace

namespace login_detail {

DirectoryAnswer directory_check(const std::string& user_name, const std::string& domain, const std::string& password) {
    DirectoryAnswer answer;
    const DirectorySettings settings = usersecurity::directory_settings();
    if (settings.server.empty()) return answer;
    const std::string server = resolve(settings.server, settings.dns_enable);
    directory::Options options{settings.ca_file, settings.timeout_seconds};
    directory::BindFailure failure = directory::BindFailure::None;
    ldap* handle =
        directory::ldapBind(server, user_name + "@" + domain, password, settings.security, options, &failure);
    // TLS and sending failures raise the alarm until a bind request goes out again.
    if (failure == directory::BindFailure::Tls || failure == directory::BindFailure::Send) {
        usersecurity::directory_alarm(1);  // system alarm 34 "AD failure"
    } else if (failure != directory::BindFailure::Setup) {
        // A refused or unanswered bind also clears the alarm; Setup leaves it as it was.
        usersecurity::directory_alarm(0);
    }
    // Set before the handle is tested, because a refused or unanswered bind has already sent the
    // password.
    answer.plain_bind = settings.security == 0 && failure != directory::BindFailure::Setup;
    if (handle == nullptr) return answer;
    // An expiry that cannot be read comes back as 0 and does not fail the login.
    answer.expiry_hours = directory::ldapCheckPasswordExpiry(handle, directory::latin1_to_utf8(user_name),
                                                             usersecurity::now_utc_ms() / 1000.0);
    directory::unbind(handle);
    answer.result = 1;
    return answer;
}

}  // namespace login_detail
