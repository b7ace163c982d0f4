/*
 * Passes security questions and audit events on to two installed hook tables, one for users and
 * one for the audit trail. Each call fetches its table through answering(), naming the hook it is
 * about to use, and goes on only when the result is not null. Without an answering table,
 * questions yield false or 0 and events are dropped. The table's own context pointer goes first
 * into every hook.
 */
#include "access/security_services.h"

#include "access/hook_table.h"

namespace {
InstalledTable<UserTableHooks> g_user_table;
InstalledTable<AuditTrailHooks> g_audit_trail;

// The entry is a pointer to the member the caller invokes next. The two must match, because
// callers test only the returned table and not the hook itself.
const UserTableHooks* user_table(auto entry) { return g_user_table.answering(entry); }
const AuditTrailHooks* audit_trail(auto entry) { return g_audit_trail.answering(entry); }
}  // namespace

void security_ports::set_user_table(const UserTableHooks* table) { g_user_table.set(table); }

void security_ports::set_audit_trail(const AuditTrailHooks* table) { g_audit_trail.set(table); }
const UserTableHooks* security_ports::installed_user_table() { return g_user_table.installed(); }
const AuditTrailHooks* security_ports::installed_audit_trail() { return g_audit_trail.installed(); }

// With no answering table nobody has any permission, so require_permission then refuses every
// connection.
bool security_ports::user_has_permission(u16 user, u8 permission) {
    const auto* t = user_table(&UserTableHooks::has_permission);
    return t != nullptr && t->has_permission(t->context, user, permission);
}

// User 0 means no login, as in require_permission, so nothing is recorded for it; recordLogout
// keeps the same rule.
void recordLogin(u16 user) {
    const auto* t = audit_trail(&AuditTrailHooks::record_login);
    if (user != 0 && t != nullptr) t->record_login(t->context, user);
}

void recordLogout(u16 user) {
    const auto* t = audit_trail(&AuditTrailHooks::record_logout);
    if (user != 0 && t != nullptr) t->record_logout(t->context, user);
}

void recordLoginsSlowed(const char* peer) {
    const auto* t = audit_trail(&AuditTrailHooks::record_logins_slowed);
    if (t != nullptr) t->record_logins_slowed(t->context, peer);
}

// A result of 0 can be the setting's value or the lack of an answering table; callers cannot tell
// which.
u32 userGetManagement(u8 setting) {
    const auto* t = user_table(&UserTableHooks::management);
    return t != nullptr ? t->management(t->context, setting) : 0;
}

u8 getUserFailedLogins(u16 user) {
    const auto* t = user_table(&UserTableHooks::failed_logins);
    return t != nullptr ? t->failed_logins(t->context, user) : 0;
}

i16 getPasswordExpires(u16 user) {
    const auto* t = user_table(&UserTableHooks::password_expires);
    return t != nullptr ? t->password_expires(t->context, user) : 0;
}

bool instrument_in_lockdown() {
    const auto* t = user_table(&UserTableHooks::in_lockdown);
    return t != nullptr && t->in_lockdown(t->context);
}

bool staged_security_valid() {
    const auto* t = user_table(&UserTableHooks::staged_security_valid);
    return t != nullptr && t->staged_security_valid(t->context);
}

void apply_new_security_from_nvram(int user) {
    const auto* t = user_table(&UserTableHooks::apply_new_security_from_nvram);
    if (t != nullptr) t->apply_new_security_from_nvram(t->context, user);
}

bool may_stage_own_password(u16 user, u32 offset, const u8* data, u32 length) {
    const auto* t = user_table(&UserTableHooks::may_stage_own_password);
    return t != nullptr && t->may_stage_own_password(t->context, user, offset, data, length);
}

void setAuditTrailOldValue(CISP cisp) {
    const auto* t = audit_trail(&AuditTrailHooks::set_audit_old_value);
    if (t != nullptr) t->set_audit_old_value(t->context, cisp);
}

void generateAuditTrail(CISP cisp, u8 connection) {
    const auto* t = audit_trail(&AuditTrailHooks::generate_audit_trail);
    if (t != nullptr) t->generate_audit_trail(t->context, cisp, connection);
}
