// The audit records: parameter changes over a connection, user-table changes, logins, logouts,
// signatures and I/O adjust actions.
#include "audit/audit_trail.h"

#include <cstring>
#include <iterator>

#include "access/connection.h"
#include "access/security_services.h"
#include "audit_text.h"
#include "blockgen/velk_strings.h"
#include "format/dictionary.h"
#include "model/cisp.h"
#include "model/instances.h"
#include "queues/group_message.h"
#include "strings/unicode.h"

namespace {

constexpr u8 kAlarmSummaryClass = 0xE9;
constexpr u8 kGroupClass = 0xE7;
constexpr u8 kInstrumentClass = 0xE8;
constexpr u8 kInstrumentSecuritySubclass = 3;
constexpr u8 kDefaultConfigParam = 0;
// Both ends belong to the range, which makes 16 classes.
constexpr u8 kFirstIoModuleClass = 0x8E;
constexpr u8 kLastIoModuleClass = 0x9D;

// While this is null, names come out empty and records are still written.
UserNameQuery g_user_name = nullptr;

// Display text of the parameter about to be written (Modbus driver task only).
audit::Text g_old_value;

bool audit_enabled() { return userGetManagement(ENUM_EnableAuditTrail) != 0; }

// Writes of these acknowledge alarms: each one is recorded, with no values.
bool always_recorded(CISP cisp) {
    const u8 cls = cisp_class(cisp);
    const u8 sub = cisp_subclass(cisp);
    const u8 param = cisp_parameter(cisp);
    if (cls == kAlarmSummaryClass) return sub == 0 && param == 0;
    if (cls == kGroupClass) return sub == 3 && param == 1;
    if (cls >= kFirstIoModuleClass && cls <= kLastIoModuleClass) return (sub == 3 || sub == 4) && param == 12;
    return false;
}

// The user-table changes are recorded by the security path, apart from Default Config.
bool recorded_elsewhere(CISP cisp) {
    return cisp_class(cisp) == kInstrumentClass && cisp_subclass(cisp) == kInstrumentSecuritySubclass &&
           cisp_parameter(cisp) != kDefaultConfigParam;
}

void add_user_name(audit::Text& text, u16 user) {
    char16be name[64];
    // Room for 63 characters and the terminator; a longer name is cut in the record.
    audit_user_name(user, name, std::size(name));
    text.add(name);
}

void record_session(u16 user, i16 label, const char* note = "") {
    // User 0 leaves no session record, whichever of the callers below asks.
    if (user == 0) return;
    audit::Text text;
    text.add(PA_Get_Dictionary_String(label)).add(' ');
    add_user_name(text, user);
    // Appended as it stands, so a note brings its own leading space or comma.
    text.add(note);
    sendAuditTrailMessage(kGroupMessageLogin, text.data());
}

}  // namespace

void audit_set_user_name_query(UserNameQuery query) { g_user_name = query; }

void audit_user_name(u16 user, char16be* buf, std::size_t capacity) {
    // With a capacity of 0, capacity - 1 would wrap and 65535 would go out as the limit.
    if (capacity == 0) return;
    // A missing query and a query that answers null both end as the empty name.
    const char* name = g_user_name != nullptr ? g_user_name(user) : nullptr;
    unicode_ncopyFromAscii(buf, name != nullptr ? name : "", static_cast<u16>(capacity - 1));
}

// The table is static, so the reference stays valid for the whole run. Its lambdas capture
// nothing, which lets them serve as plain function pointers, and they ignore the context.
const AuditTrailHooks& audit::trail_hooks() {
    // One audit trail per instrument: the entries need no context.
    static constexpr AuditTrailHooks hooks{
        .context = nullptr,
        .record_login = [](void*, u16 user) { audit_record_login(user); },
        .record_logout = [](void*, u16 user) { audit_record_logout(user); },
        .set_audit_old_value = [](void*, CISP cisp) { audit_set_old_value(cisp); },
        .generate_audit_trail = [](void*, CISP cisp, u8 connection) { audit_parameter_change(cisp, connection); },
        .record_logins_slowed = [](void*, const char* peer) { audit_record_logins_slowed(peer); },
    };
    return hooks;
}

void sendAuditTrailMessage(u32 category, const char16be* text) {
    // The record is built once and cut at the longest text whose length field stays true.
    u8 record[group_msg::length(kAuditMaxText)];
    // At the limit of 246 characters the length field is 2 (246 + 9) = 510; one character more
    // would reach 512.
    const std::size_t length = group_msg::encode(record, kAuditMaxText, category, text);
    group_msg::write(record, length, kAllGroups);
}

void audit_set_old_value(CISP cisp) {
    // value_text appends, so the old text has to go first. It also leaves an invalid parameter
    // with an empty old value instead of the previous parameter's.
    g_old_value = audit::Text{};
    audit::value_text(cisp, g_old_value);
}

// Must follow audit_set_old_value for the same parameter, with the write in between. The new text
// is read back from the parameter, so the record shows what it holds now and not what was
// requested.
void audit_parameter_change(CISP cisp, u8 connection) {
    if (!audit_enabled() || recorded_elsewhere(cisp)) return;
    audit::Text new_value;
    audit::value_text(cisp, new_value);
    const bool always = always_recorded(cisp);
    // Display texts are compared, not raw values: a change too small to alter the formatted text
    // leaves no record.
    if (!always && unicode_cmp(new_value.data(), g_old_value.data()) == 0) return;

    audit::Text text;
    add_user_name(text, connectionGetLoggedInUser(connection, USER_SESSION));
    char16be path[audit::Text::kCapacity + 1];
    text.add(',').add(cisp_to_text(cisp, path, std::size(path)));
    // With old text 10 and new text 12, the record ends in " 10>12" after the path.
    if (!always) text.add(' ').add(g_old_value.data()).add('>').add(new_value.data());
    sendAuditTrailMessage(kGroupMessageChange, text.data());
}

u8 generateSecurityAuditTrail(const char* user, const char* label, const char* new_value, const char* old_value,
                              u8 password, u8 force) {
    // Null counts as the empty text, so going from null to "" is no change.
    if (std::strcmp(new_value != nullptr ? new_value : "", old_value != nullptr ? old_value : "") == 0) return 0;
    if (audit_enabled() || force != 0) {
        audit::Text text;
        text.add(user).add(", ").add(label).add(' ');
        if (password != 0) {
            text.add("***>***");  // a password is never written into a history
        } else {
            text.add(old_value).add('>').add(new_value);
        }
        sendAuditTrailMessage(kGroupMessageChange, text.data());
    }
    // Says that the value changed, not that a record was written: it is also reached with the
    // audit trail off and force 0.
    return 1;
}

void audit_record_login(u16 user) { record_session(user, velk_strings_text::log_in); }

void audit_record_logout(u16 user) { record_session(user, velk_strings_text::log_out); }

void audit_record_refused_login(u16 user) { record_session(user, velk_strings_text::log_in, " refused"); }

void audit_record_plain_directory_bind(u16 user) {
    record_session(user, velk_strings_text::log_in, ", directory password sent without TLS");
}

void audit_record_logins_slowed(const char* peer) {
    audit::Text text;
    // The dictionary supplies only the "Log in" part; a null peer leaves the text ending after the
    // comma and space.
    text.add(PA_Get_Dictionary_String(velk_strings_text::log_in)).add(" slowed, ").add(peer != nullptr ? peer : "");
    sendAuditTrailMessage(kGroupMessageLogin, text.data());
}

void recordSigningNote(u16 signer, u16 authoriser, const char16be* note) {
    audit::Text text;
    text.add(PA_Get_Dictionary_String(velk_strings_text::signed_label)).add(' ');
    add_user_name(text, signer);
    // The authoriser is ignored unless the management setting asks for authorisation.
    if (userGetManagement(ENUM_RequireAuthorization) != 0) {
        text.add(',').add(PA_Get_Dictionary_String(velk_strings_text::authorised)).add(' ');
        add_user_name(text, authoriser);
    }
    // The note goes last so that the cut to 130 characters takes from its end before it touches
    // the names.
    text.add(',').add(note);
    text.cut(kSigningMaxText);
    sendAuditTrailMessage(kGroupMessageSignature, text.data());
}

void sendIOAdjustAuditTrailMessage(const char16be* text) {
    // Signatures and session records are sent whatever this setting says; I/O adjust actions are
    // dropped while it is off.
    if (audit_enabled()) sendAuditTrailMessage(kGroupMessageChange, text);
}
