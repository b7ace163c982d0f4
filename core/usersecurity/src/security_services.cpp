/*
 * Forwards questions and orders about users to the functions held in one installed table, so
 * callers need no knowledge of who answers. Each call tests its own entry first, which lets a
 * table be filled in part. A null entry gives a quiet answer: zero, false or no action.
 */
#include "usersecurity/security_services.h"

namespace {
UserSecurityServices g_services;
}  // namespace

void usersecurity_set_services(const UserSecurityServices& services) {
    // Installed at start-up (and by tests between runs) while nobody calls.
    g_services = services;
}

// User 0 is dropped here and in recordLogout before the hook sees it; the queries below pass user
// 0 on to theirs.
void recordLogin(u16 user) {
    if (user != 0 && g_services.record_login != nullptr) g_services.record_login(user);
}

void recordLogout(u16 user) {
    if (user != 0 && g_services.record_logout != nullptr) g_services.record_logout(user);
}

u32 userGetManagement(u8 setting) { return g_services.management != nullptr ? g_services.management(setting) : 0; }

u8 getUserFailedLogins(u16 user) { return g_services.failed_logins != nullptr ? g_services.failed_logins(user) : 0; }

i16 getPasswordExpires(u16 user) {
    return g_services.password_expires != nullptr ? g_services.password_expires(user) : 0;
}

// With no hook the instrument counts as not locked down, and below, staged security as not valid.
bool instrument_in_lockdown() { return g_services.in_lockdown != nullptr && g_services.in_lockdown(); }

bool staged_security_valid() {
    return g_services.staged_security_valid != nullptr && g_services.staged_security_valid();
}

void apply_new_security_from_nvram(int user) {
    if (g_services.apply_new_security_from_nvram != nullptr) g_services.apply_new_security_from_nvram(user);
}

void setAuditTrailOldValue(CISP cisp) {
    if (g_services.set_audit_old_value != nullptr) g_services.set_audit_old_value(cisp);
}

void generateAuditTrail(CISP cisp, u8 connection) {
    if (g_services.generate_audit_trail != nullptr) g_services.generate_audit_trail(cisp, connection);
}
