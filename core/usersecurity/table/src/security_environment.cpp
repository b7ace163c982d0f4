/*
 * Passes requests from the user table code to the environment that start-up installed, and
 * supplies a default where it has no answer. Each function asks for the table by the entry it is
 * about to call, and gets null when the table or that entry is missing. The entry is then called
 * with the table's own context. Events without a receiver are dropped.
 */
#include "usertable/security_environment.h"

#include "access/hook_table.h"

namespace {

InstalledTable<SecurityEnvironment> g_environment;
// Starts at 0 and answers security_revision when the environment has no entry for reading it.
i32 g_local_revision = 0;

// The entry is a pointer to member; auto makes this a template, so one helper serves entries of
// every signature.
const SecurityEnvironment* answering(auto entry) { return g_environment.answering(entry); }

}  // namespace

namespace usersecurity {

void set_environment(const SecurityEnvironment* environment) { g_environment.set(environment); }
const SecurityEnvironment* installed_environment() { return g_environment.installed(); }

f64 now_utc_ms() {
    const auto* e = answering(&SecurityEnvironment::now_utc_ms);
    return e != nullptr ? e->now_utc_ms(e->context) : 0.0;
}

bool in_diagnostics_mode() {
    const auto* e = answering(&SecurityEnvironment::in_diagnostics_mode);
    return e != nullptr && e->in_diagnostics_mode(e->context);
}

u8 language() {
    const auto* e = answering(&SecurityEnvironment::language);
    return e != nullptr ? e->language(e->context) : 0;
}

i32 security_revision() {
    const auto* e = answering(&SecurityEnvironment::get_security_revision);
    return e != nullptr ? e->get_security_revision(e->context) : g_local_revision;
}

void store_security_revision(i32 revision) {
    // Kept even when the environment stores it too, so an environment lacking the read entry still
    // gets back the last value: store 7, read 7.
    g_local_revision = revision;
    const auto* e = answering(&SecurityEnvironment::store_security_revision);
    if (e != nullptr) e->store_security_revision(e->context, revision);
}

void clear_clone_mode() {
    const auto* e = answering(&SecurityEnvironment::clear_clone_mode);
    if (e != nullptr) e->clear_clone_mode(e->context);
}

u8 audit(const char* user, const char* label, const std::string& new_value, const std::string& old_value, bool password,
         bool force) {
    std::string shown_new = new_value, shown_old = old_value;
    // The comparison must come before the old value is cleared. A changed password becomes
    // "********" against "", which still differs; an unchanged one becomes "" against "", which
    // does not.
    if (password) {
        // A password never leaves the table: only whether it changed.
        shown_new = new_value != old_value ? "********" : "";
        shown_old.clear();
    }
    const auto* e = answering(&SecurityEnvironment::security_audit);
    if (e != nullptr)
        return e->security_audit(e->context, user, label, shown_new.c_str(), shown_old.c_str(), password ? 1 : 0,
                                 force ? 1 : 0);
    // Without an audit entry callers still learn whether the value changed; force has no effect
    // here.
    return shown_new != shown_old ? 1 : 0;
}

void diagnostics_login(u16 user, u8 result) {
    const auto* e = answering(&SecurityEnvironment::diagnostics_login);
    if (e != nullptr) e->diagnostics_login(e->context, user, result);
}

void directory_alarm(u32 active) {
    const auto* e = answering(&SecurityEnvironment::directory_alarm);
    if (e != nullptr) e->directory_alarm(e->context, active);
}

void plain_directory_bind(u16 user) {
    const auto* e = answering(&SecurityEnvironment::plain_directory_bind);
    if (e != nullptr) e->plain_directory_bind(e->context, user);
}

DirectorySettings directory_settings() {
    const auto* e = answering(&SecurityEnvironment::directory_settings);
    // The default has an empty server name, which means no directory is configured.
    return e != nullptr ? e->directory_settings(e->context) : DirectorySettings{};
}

}  // namespace usersecurity
