/*
 * Puts recording fakes in place of services that the write effects call, so a test can check which
 * calls were made, in what order and with which arguments. The fakes capture nothing: they note
 * calls as texts in one shared recorder and take their answers from it. Set-up clears that
 * recorder before installing them, and a test changes the answers before it triggers an effect.
 * Tear-down puts the default services back.
 */
#include "effects_fixture.h"

#include "access/connection.h"
#include "clock/time_zone.h"
#include "instrument/instrument.h"

namespace instrument_test {
namespace {

using instrument_effects::Services;

std::string kind_text(u8 connection, u8 kind) { return std::to_string(connection) + " " + std::to_string(kind); }

Services recording_services() {
    // Starts from the defaults, so a service not replaced below keeps its normal behaviour.
    Services s = instrument_effects::default_services();
    s.logged_in_user = [](u8 connection, u8 kind) {
        recorder().calls.push_back("user " + kind_text(connection, kind));
        return recorder().user;
    };
    // Gives the set level for the recorder's own user and the full-configuration permission;
    // another user or permission gets 0.
    s.user_permission = [](u16 user, u8 permission) -> u8 {
        return user == recorder().user && permission == instrument_effects::kPermissionFullConfiguration
                   ? recorder().full_configuration
                   : 0;
    };
    s.exit_from_configuration = [](u8 panel, u8 force) {
        recorder().calls.push_back("exit " + std::to_string(panel) + " " + std::to_string(force));
    };
    s.request_wiring_mode_change = [](u8 action) { recorder().calls.push_back("wiring " + std::to_string(action)); };
    s.rtc_write_pending = [] { recorder().calls.push_back("rtc"); };
    s.default_security = [] { recorder().calls.push_back("default security"); };
    s.remove_path = [](const char* path) { recorder().calls.push_back(std::string("remove ") + path); };
    s.user_index = [](const char* name) -> u16 {
        const auto& users = recorder().users;
        // Runs from the last user down to 1 and leaves out index 0, whose number is also the
        // answer for an unknown name. With four entries it visits 3, 2, 1; an empty list ends at
        // once.
        for (std::size_t i = users.size(); i-- > 1;) {
            if (users[i] == name) return static_cast<u16>(i);
        }
        return 0;
    };
    s.user_name = [](u16 user) { return user < recorder().users.size() ? recorder().users[user] : std::string(); };
    s.management = [](u8 setting) { return setting < 8 ? recorder().management[setting] : 0u; };
    s.check_password = [](u8 connection, u8 kind, qv_instrument_ram_t*) {
        recorder().calls.push_back("check " + kind_text(connection, kind));
        return true;
    };
    s.check_encrypted_password = [](u8 connection, u8 kind, qv_instrument_ram_t*) {
        recorder().calls.push_back("echeck " + kind_text(connection, kind));
        return true;
    };
    s.record_signing_note = [](u16 signer, u16 authoriser, const char16be* note) {
        recorder().calls.push_back("note " + std::to_string(signer) + " " + std::to_string(authoriser) + " " +
                                   narrow(note));
    };
    s.staged_security_valid = [] { return recorder().staged_valid; };
    s.staged_password_length = [](u16 user) {
        recorder().calls.push_back("staged length " + std::to_string(user));
        return recorder().staged_password_length;
    };
    s.apply_staged_security = [](u16 user) { recorder().calls.push_back("apply " + std::to_string(user)); };
    return s;
}

}  // namespace

Recorder& recorder() {
    static Recorder r;
    return r;
}

void EffectsTest::SetUp() {
    InstrumentTest::SetUp();
    // The recorder is static and outlives a test, so old calls and changed answers have to be
    // wiped here.
    recorder() = Recorder{};
    instrument_effects::set_services(recording_services());
    nv()->time_zone = TIME_ZONE_GMT;
    instrument_set_epoch_seconds(12345);
    connectionTableOpen();
    for (const u8 slot : {u8{2}, u8{7}, u8{9}}) connectionSlotOccupy(slot);
}

void EffectsTest::TearDown() {
    connectionTableClose();
    instrument_effects::set_services(instrument_effects::default_services());
    InstrumentTest::TearDown();
}

void EffectsTest::set_text(char16be* field, std::size_t units, const std::string& text) {
    // Fills the rest of the field with zeros; a text of units characters or more leaves no
    // terminator, and the excess is cut. The cast to u8 keeps characters from 0x80 up from being
    // sign-extended.
    for (std::size_t i = 0; i < units; ++i) field[i] = i < text.size() ? static_cast<u8>(text[i]) : 0;
}

}  // namespace instrument_test
