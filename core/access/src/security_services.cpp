#include "access/security_services.h"

namespace {
UserSecurityServices g_services;
AuditTrailServices g_audit;

template <typename Fn>
Fn audit_or(Fn audit, Fn services) {
    return audit != nullptr ? audit : services;
}
}  // namespace

void usersecurity_set_services(const UserSecurityServices& services) {
    // Installed at start-up (and by tests between runs) while nobody calls.
    g_services = services;
}

void usersecurity_set_audit_services(const AuditTrailServices& services) { g_audit = services; }

void recordLogin(u16 user) {
    const auto fn = audit_or(g_audit.record_login, g_services.record_login);
    if (user != 0 && fn != nullptr) fn(user);
}

void recordLogout(u16 user) {
    const auto fn = audit_or(g_audit.record_logout, g_services.record_logout);
    if (user != 0 && fn != nullptr) fn(user);
}

u32 userGetManagement(u8 setting) { return g_services.management != nullptr ? g_services.management(setting) : 0; }

u8 getUserFailedLogins(u16 user) { return g_services.failed_logins != nullptr ? g_services.failed_logins(user) : 0; }

i16 getPasswordExpires(u16 user) {
    return g_services.password_expires != nullptr ? g_services.password_expires(user) : 0;
}

bool instrument_in_lockdown() { return g_services.in_lockdown != nullptr && g_services.in_lockdown(); }

bool staged_security_valid() {
    return g_services.staged_security_valid != nullptr && g_services.staged_security_valid();
}

void apply_new_security_from_nvram(int user) {
    if (g_services.apply_new_security_from_nvram != nullptr) g_services.apply_new_security_from_nvram(user);
}

bool may_stage_own_password(u16 user, u32 offset, const u8* data, u32 length) {
    return g_services.may_stage_own_password != nullptr &&
           g_services.may_stage_own_password(user, offset, data, length);
}

void setAuditTrailOldValue(CISP cisp) {
    const auto fn = audit_or(g_audit.set_audit_old_value, g_services.set_audit_old_value);
    if (fn != nullptr) fn(cisp);
}

void generateAuditTrail(CISP cisp, u8 connection) {
    const auto fn = audit_or(g_audit.generate_audit_trail, g_services.generate_audit_trail);
    if (fn != nullptr) fn(cisp, connection);
}
