#pragma once
// OpenLDAP's client, loaded at the first directory login rather than with the program: it brings a
// TLS stack of its own and a dozen libraries whose loading cost every start-up, while most
// instruments never log in through a directory. The encoding layer (lber) stays linked: it needs
// nothing but the C library.
#include <ldap.h>

namespace directory {

#define QM_LDAP_FUNCTIONS(X) \
    X(ldap_abandon_ext)      \
    X(ldap_err2string)       \
    X(ldap_first_entry)      \
    X(ldap_get_values_len)   \
    X(ldap_initialize)       \
    X(ldap_msgfree)          \
    X(ldap_parse_result)     \
    X(ldap_result)           \
    X(ldap_sasl_bind)        \
    X(ldap_search_ext)       \
    X(ldap_set_option)       \
    X(ldap_start_tls_s)      \
    X(ldap_unbind_ext_s)     \
    X(ldap_value_free_len)

// The library's entry points, each of the declared type, named as the library names them.
struct LdapLibrary {
#define QM_LDAP_MEMBER(name) decltype(&::name) name;
    QM_LDAP_FUNCTIONS(QM_LDAP_MEMBER)
#undef QM_LDAP_MEMBER
};

// The loaded library, or nullptr when it cannot be loaded (said once on the console).
const LdapLibrary* ldapLibrary();

}  // namespace directory
