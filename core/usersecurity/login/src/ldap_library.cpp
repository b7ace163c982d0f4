#include "ldap_library.h"

#include <dlfcn.h>

#include <cstdio>

#include "ldap_soname.h"

namespace directory {
namespace {

LdapLibrary g_library{};

template <typename Function>
bool resolve(void* handle, const char* name, Function& into) {
    into = reinterpret_cast<Function>(dlsym(handle, name));
    if (into == nullptr) std::printf("LDAP client library %s lacks %s\n", QM_LDAP_SONAME, name);
    return into != nullptr;
}

bool load() {
    // A failed dlopen leaves nothing mapped; a library lacking an entry point stays loaded but unused.
    void* handle = dlopen(QM_LDAP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::printf("LDAP client library cannot be loaded: %s\n", why != nullptr ? why : QM_LDAP_SONAME);
        return false;
    }
    bool complete = true;
#define QM_LDAP_RESOLVE(name) complete = resolve(handle, #name, g_library.name) && complete;
    QM_LDAP_FUNCTIONS(QM_LDAP_RESOLVE)
#undef QM_LDAP_RESOLVE
    return complete;
}

}  // namespace

const LdapLibrary* ldapLibrary() {
    // Logins from several tasks may come at once: the first loads, the others wait for it.
    static const bool loaded = load();
    return loaded ? &g_library : nullptr;
}

}  // namespace directory
