#pragma once
// The audit trail: short texts stamped with the current UTC time and a category, written into the
// queue of every recording group, whose histories keep them as messages.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"

struct AuditTrailHooks;  // access/security_services.h

// The longest text of an audit record: its record length 2 (n + 9) must stay below 512.
inline constexpr std::size_t kAuditMaxText = 246;
// Signature texts are cut shorter.
inline constexpr std::size_t kSigningMaxText = 130;

// The user table's name of a user (8-bit text), installed by user security at start-up.
// Default: the empty name.
using UserNameQuery = const char* (*)(u16 user);
void audit_set_user_name_query(UserNameQuery query);
// The user's name widened into buf (capacity in 16-bit units, always terminated).
void audit_user_name(u16 user, char16be* buf, std::size_t capacity);

namespace audit {
// The entries below as the table start-up hands in, through which the Modbus slave and the
// connection table reach them (setAuditTrailOldValue, generateAuditTrail, recordLogin,
// recordLogout, recordLoginsSlowed).
const AuditTrailHooks& trail_hooks();
}  // namespace audit

// One record of the category with the text (cut at kAuditMaxText) into every group queue that
// exists; a full queue loses the record for that group only.
void sendAuditTrailMessage(u32 category, const char16be* text);

// Captures the parameter's display text before a write over a connection. The Modbus driver task
// is the only caller, so one buffer serves.
void audit_set_old_value(CISP cisp);
// Records the write just made over the connection: "user,path old>new" when the value text
// changed; acknowledge parameters always, as "user,path".
void audit_parameter_change(CISP cisp, u8 connection);

// A change of the user table (its texts are 8-bit, as the security file keeps them). Answers 1
// when new differs from old (0: nothing written). Writes "user, label old>new" ("***>***" for a
// password) while the audit trail is enabled, or when force is set (the change of the enable
// itself).
u8 generateSecurityAuditTrail(const char* user, const char* label, const char* new_value, const char* old_value,
                              u8 password, u8 force);

// "Log in <name>" / "Log out <name>" for a user other than 0 (callers check Record Logins).
void audit_record_login(u16 user);
void audit_record_logout(u16 user);
// Written whatever Record Logins says (user 0 excepted): "Log in <name> refused" for a login
// refused while the instrument runs in diagnostics mode, and "Log in <name>, directory password
// sent without TLS" for a directory bind that AD Security "None" made in clear.
void audit_record_refused_login(u16 user);
void audit_record_plain_directory_bind(u16 user);
// "Log in slowed, <peer address>": failed logins from that address are being slowed, written once
// per burst of failures whatever Record Logins says.
void audit_record_logins_slowed(const char* peer);

// "Signed <signer>[,Authorised <authoriser>],<note>", cut at kSigningMaxText.
void recordSigningNote(u16 signer, u16 authoriser, const char16be* note);

// An I/O adjust action, written while the audit trail is enabled.
void sendIOAdjustAuditTrailMessage(const char16be* text);
