#include "login/ldap_client.h"

#include <arpa/inet.h>
#include <ldap.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "ldap_library.h"
#include "net/destination.h"
#include "net/socket_wait.h"

namespace directory {
namespace {

timeval seconds(int s) { return timeval{s > 0 ? s : 1, 0}; }

// The library bounds connecting, but a TLS handshake (ldaps, StartTLS) waits without a limit: on
// a blocking socket it reads forever, on a non-blocking one it retries at once, forever. A layer
// just above the socket gives every read and write at most the time-out: reads and writes that
// would block wait for the socket that long, then a silent peer counts as gone (end of stream, or
// ETIMEDOUT for a write), which every layer above treats as final.
thread_local int t_socket_timeout = 10;

constexpr ber_len_t kMostReplyBytes = 256 * 1024;

// True when the socket became ready within the time-out.
bool wait_ready(Sockbuf_IO_Desc* sbiod, short events) {
    ber_socket_t fd = -1;
    if (ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) return false;
    const int ticks = (t_socket_timeout > 0 ? t_socket_timeout : 1) * sysClkRateGet();
    return net::waitForSocket(fd, events, ticks) == net::SocketReady::Ready;
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

ber_slen_t timeout_read(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
    if (n < 0 && would_block()) {
        if (!wait_ready(sbiod, POLLIN)) return 0;
        n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
        if (n < 0 && would_block()) return 0;
    }
    return n;
}

ber_slen_t timeout_write(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
    if (n < 0 && would_block()) {
        if (wait_ready(sbiod, POLLOUT)) n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
        if (n < 0 && would_block()) errno = ETIMEDOUT;
    }
    return n;
}

int timeout_ctrl(Sockbuf_IO_Desc* sbiod, int opt, void* arg) { return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg); }
int timeout_setup(Sockbuf_IO_Desc*, void*) { return 0; }
int timeout_remove(Sockbuf_IO_Desc*) { return 0; }
int timeout_close(Sockbuf_IO_Desc*) { return 0; }

Sockbuf_IO g_timeout_layer{timeout_setup, timeout_remove, timeout_ctrl, timeout_read, timeout_write, timeout_close};

// The library connects by itself and calls this just after; a peer this instrument may not reach
// gets no byte of the bind (a named server's address is only known here).
int on_connect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr* peer, ldap_conncb*) {
    if (!net::admitPeer(peer)) return -1;
    ber_socket_t fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0) {
        const timeval tv = seconds(t_socket_timeout);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ber_sockbuf_add_io(sb, &g_timeout_layer, LBER_SBIOD_LEVEL_PROVIDER + 1, nullptr);
    }
    // A message's length is the server's to claim, and the library takes the whole of it at once:
    // no reply a login reads comes near this.
    ber_len_t most = kMostReplyBytes;
    return ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &most) == 1 ? 0 : -1;
}

void on_close(LDAP*, Sockbuf*, ldap_conncb*) {}

ldap_conncb g_socket_timeouts{on_connect, on_close, nullptr};

// A server given as a dotted address is judged before the library connects; a name is judged by
// on_connect.
bool addressReachable(const std::string& server) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    const std::string host = server.substr(0, server.find(':'));
    return inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 || net::admitDestination(to);
}

// Waits for one answer; nullptr when none came in time (the request is abandoned) or it failed.
LDAPMessage* await(const LdapLibrary& lib, LDAP* ld, int msgid, int all, int timeout_seconds) {
    timeval tv = seconds(timeout_seconds);
    LDAPMessage* result = nullptr;
    const int rc = lib.ldap_result(ld, msgid, all, &tv, &result);
    if (rc <= 0) {
        if (rc == 0) lib.ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        if (result != nullptr) lib.ldap_msgfree(result);
        return nullptr;
    }
    return result;
}

bool set_options(const LdapLibrary& lib, LDAP* ld, u8 security, const Options& options) {
    const int version = LDAP_VERSION3;
    timeval tv = seconds(options.timeout_seconds);
    if (lib.ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS) {
        std::printf("Could not set LDAP_OPT_REFERRALS\n");
        return false;
    }
    if (lib.ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS) {
        std::printf("Could not set LDAP_OPT_PROTOCOL_VERSION %d\n", version);
        return false;
    }
    t_socket_timeout = options.timeout_seconds;
    // Installed once for the library: a callback set on a handle leaves its list node behind.
    static const bool installed =
        lib.ldap_set_option(nullptr, LDAP_OPT_CONNECT_CB, &g_socket_timeouts) == LDAP_OPT_SUCCESS;
    if (!installed || lib.ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) != LDAP_OPT_SUCCESS ||
        lib.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv) != LDAP_OPT_SUCCESS)
        return false;
    if (security == 0) return true;
    // TLS always checks the server's certificate against the trusted ones.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    if (lib.ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS) return false;
    if (!options.ca_file.empty() &&
        lib.ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, options.ca_file.c_str()) != LDAP_OPT_SUCCESS)
        return false;
    const int server_side = 0;
    return lib.ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server_side) == LDAP_OPT_SUCCESS;
}

}  // namespace

bool valid_server_text(std::string_view server) {
    if (server.empty()) return false;
    for (char c : server) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string escape_filter_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "\\%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

ldap* ldapBind(const std::string& server, const std::string& bind_name, const std::string& password, u8 security,
               const Options& options, BindFailure* failure) {
    BindFailure ignored;
    BindFailure& why = failure != nullptr ? *failure : ignored;
    why = BindFailure::Setup;
    if (!valid_server_text(server) || security > 2) return nullptr;
    if (!addressReachable(server)) {
        why = BindFailure::Send;
        return nullptr;
    }
    const LdapLibrary* loaded = ldapLibrary();
    if (loaded == nullptr) return nullptr;
    const LdapLibrary& lib = *loaded;
    const std::string uri = std::string(security == 1 ? "ldaps" : "ldap") + "://" + server;
    LDAP* ld = nullptr;
    const int init = lib.ldap_initialize(&ld, uri.c_str());
    if (init != LDAP_SUCCESS || ld == nullptr) {
        std::printf("Could not create LDAP session handle for URI=%s (%d): %s\n", uri.c_str(), init,
                    lib.ldap_err2string(init));
        return nullptr;
    }
    if (!set_options(lib, ld, security, options)) {
        lib.ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    if (security == 2) {
        const int rc = lib.ldap_start_tls_s(ld, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            std::printf("ldap_start_tls error %d\n", rc);
            why = BindFailure::Tls;
            lib.ldap_unbind_ext_s(ld, nullptr, nullptr);
            return nullptr;
        }
    }
    const std::string who = latin1_to_utf8(bind_name);
    std::string secret = latin1_to_utf8(password);
    berval cred{static_cast<ber_len_t>(secret.size()), secret.data()};
    int msgid = 0;
    const int sent = lib.ldap_sasl_bind(ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
    std::fill(secret.begin(), secret.end(), '\0');
    if (sent != LDAP_SUCCESS) {
        std::printf("ldap_sasl_bind(SIMPLE) failed %d\n", sent);
        // A TLS handshake (ldaps) happens on the first send: a refused certificate ends up here.
        why = security == 1 ? BindFailure::Tls : BindFailure::Send;
        lib.ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    LDAPMessage* result = await(lib, ld, msgid, LDAP_MSG_ALL, options.timeout_seconds);
    if (result == nullptr) {
        std::printf("bind ldap_result error\n");
        why = BindFailure::NoAnswer;
        lib.ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    int code = LDAP_OTHER;
    char** referrals = nullptr;
    const int parsed = lib.ldap_parse_result(ld, result, &code, nullptr, nullptr, &referrals, nullptr, 1);
    if (parsed != LDAP_SUCCESS) std::printf("bind ldap_parse_result error %s\n", lib.ldap_err2string(parsed));
    if (referrals != nullptr) {
        std::printf("\treferrals:\n");
        for (char** r = referrals; *r != nullptr; ++r) std::printf("\t\t%s\n", *r);
        ber_memvfree(reinterpret_cast<void**>(referrals));
    }
    if (parsed != LDAP_SUCCESS || code != LDAP_SUCCESS) {
        if (code == LDAP_INVALID_CREDENTIALS) std::printf("ldap bind invalid credentials\n");
        why = BindFailure::Refused;
        lib.ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    why = BindFailure::None;
    return ld;
}

void unbind(ldap* handle) {
    // A handle exists only once the library is loaded.
    if (handle != nullptr) ldapLibrary()->ldap_unbind_ext_s(handle, nullptr, nullptr);
}

int ldapGetAttribute(ldap* handle, const std::string& base, const std::string& filter, const char* attribute,
                     char* output, std::size_t size) {
    if (handle == nullptr || output == nullptr || size == 0) return -1;
    const LdapLibrary& lib = *ldapLibrary();
    output[0] = '\0';
    char* attrs[] = {const_cast<char*>(attribute), nullptr};
    timeval* no_limit = nullptr;  // the handle's LDAP_OPT_TIMEOUT applies
    int msgid = 0;
    if (lib.ldap_search_ext(handle, base.c_str(), base.empty() ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE, filter.c_str(),
                            attrs, 0, nullptr, nullptr, no_limit, 0, &msgid) != LDAP_SUCCESS)
        return -1;
    // The searches follow their bind in the same task, under the bind's time-out.
    LDAPMessage* result = await(lib, handle, msgid, LDAP_MSG_ALL, t_socket_timeout);
    if (result == nullptr) return -1;
    int answer = -1;
    LDAPMessage* entry = lib.ldap_first_entry(handle, result);
    if (entry != nullptr) {
        berval** values = lib.ldap_get_values_len(handle, entry, attribute);
        if (values != nullptr && values[0] != nullptr) {
            const std::size_t n = values[0]->bv_len < size - 1 ? values[0]->bv_len : size - 1;
            std::memcpy(output, values[0]->bv_val, n);
            output[n] = '\0';
            answer = 0;
        }
        if (values != nullptr) lib.ldap_value_free_len(values);
    }
    lib.ldap_msgfree(result);
    return answer;
}

i16 ldapCheckPasswordExpiry(ldap* handle, const std::string& user_name_utf8, f64 now_seconds) {
    constexpr f64 kNeverExpires = -9.2e18;
    constexpr f64 kEpochOffset = 116444736000000000.0;  // 1601 to 1970 in 100 ns units
    constexpr f64 kDay = 864000000000.0;
    char context[100];
    if (ldapGetAttribute(handle, "", "(objectclass=*)", "defaultNamingContext", context, sizeof context) != 0) return 0;
    const std::string user_filter = "(sAMAccountName=" + escape_filter_value(user_name_utf8) + ")";
    char text[64];
    unsigned long control = 0;
    if (ldapGetAttribute(handle, context, user_filter, "UserAccountControl", text, sizeof text) != 0 ||
        std::sscanf(text, "%lu", &control) != 1 || (control & 0x10000) != 0)
        return 0;
    double max_age = 0, last_set = 0;
    if (ldapGetAttribute(handle, context, "(objectclass=domainDNS)", "maxPwdAge", text, sizeof text) != 0 ||
        std::sscanf(text, "%lf", &max_age) != 1 || max_age < kNeverExpires)
        return 0;
    if (ldapGetAttribute(handle, context, user_filter, "pwdLastSet", text, sizeof text) != 0 ||
        std::sscanf(text, "%lf", &last_set) != 1)
        return 0;
    const f64 now = now_seconds * 1e7 + kEpochOffset;
    f64 hours = (last_set - max_age - now) / kDay * 24.0;
    if (!std::isfinite(hours)) return 0;
    hours = hours > 23976.0 ? 23976.0 : (hours < -23976.0 ? -23976.0 : hours);
    return static_cast<i16>(hours);
}

}  // namespace directory
