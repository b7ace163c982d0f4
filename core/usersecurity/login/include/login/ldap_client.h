#pragma once
// The directory client: a simple bind as "user@domain" and the reads that give the password's
// expiry from an Active Directory style domain policy. Certificates are verified whenever TLS is
// used, and every exchange has a time-out.
#include <string>
#include <string_view>

#include "base/types.h"

struct ldap;  // OpenLDAP's handle (LDAP)

namespace directory {

struct Options {
    std::string ca_file;  // empty: the library's default trust
    int timeout_seconds = 10;
};

// Why a bind gave no handle (for callers that raise the directory alarm).
enum class BindFailure : u8 { None, Setup, Tls, Send, Refused, NoAnswer };

// A bound handle, or nullptr (failure set). security: 0 ldap, 1 ldaps, 2 ldap + StartTLS.
ldap* ldapBind(const std::string& server, const std::string& bind_name, const std::string& password, u8 security,
               const Options& options, BindFailure* failure);
void unbind(ldap* handle);

// The attribute's first value of the first entry the search finds (scope base for an empty base,
// else subtree), at most size - 1 characters. 0, or -1 when nothing was read.
int ldapGetAttribute(ldap* handle, const std::string& base, const std::string& filter, const char* attribute,
                     char* output, std::size_t size);

// Hours until the user's password expires (-23,976 .. 23,976), 0 when no expiry applies.
// now_seconds: UTC seconds since 1970.
i16 ldapCheckPasswordExpiry(ldap* handle, const std::string& user_name_utf8, f64 now_seconds);

// RFC 4515 escaping of a value inside a search filter.
std::string escape_filter_value(std::string_view value);
// Latin-1 to UTF-8.
std::string latin1_to_utf8(std::string_view text);
// True for a server text made only of host-name, address and port characters.
bool valid_server_text(std::string_view server);

}  // namespace directory
