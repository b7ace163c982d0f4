// The audit trail: records byte for byte, which parameter changes are recorded and how, security
// changes with masked passwords, logins, signatures, and texts longer than a record holds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/connection.h"
#include "access/security_services.h"
#include "audit/audit_trail.h"
#include "blockgen/qv_group.h"
#include "blockgen/qv_instrument.h"
#include "model/cisp.h"
#include "model/instances.h"
#include "queues/group_message.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "testsupport/group_queues.h"

namespace {

// Each test makes a change or reports an event, then reads the resulting records back from the
// recording group queues and compares their text or exact bytes. The fixture puts a logged-in
// engineer on one connection slot, installs hooks for the settings and user names, and zeroes one
// group's data so that old values are known. A parameter change takes three ordered steps: capture
// the old value, change it, then generate the record. The settings hook reads file-wide switches,
// so a test can turn auditing or authorisation on and off between calls.
constexpr u8 kSlot = 4;
constexpr u16 kEngineer = 2;
constexpr u16 kSigner = 7;
constexpr u16 kAuthoriser = 9;

u32 g_audit_enabled = 1;
u32 g_require_authorisation = 0;

// A 16-bit text held for the duration of a call.
struct Text16 {
    // Built by append: GCC 12's Release build misreads an indexed fill of a sized vector here.
    explicit Text16(const std::string& s) {
        units.reserve(s.size() + 1);
        // The step through u8 stops a character above 0x7F from being sign-extended: 0xE9 becomes
        // 0x00E9, not 0xFFE9.
        for (const char c : s) units.emplace_back(static_cast<u16>(static_cast<u8>(c)));
        units.emplace_back(u16{0});
    }
    // The pointer is valid only while this object lives, so callers keep the Text16 in a named
    // variable.
    const char16be* get() const { return units.data(); }
    std::vector<char16be> units;
};

class AuditTrail : public ::testing::Test {
protected:
    void SetUp() override {
        queues = std::make_unique<testsupport::GroupQueues>();
        g_audit_enabled = 1;
        g_require_authorisation = 0;
        // Static, because its address is handed out and used long after SetUp has returned.
        static constexpr UserTableHooks kTable{.management = [](void*, u8 setting) -> u32 {
            if (setting == ENUM_EnableAuditTrail) return g_audit_enabled;
            if (setting == ENUM_RequireAuthorization) return g_require_authorisation;
            return 0;
        }};
        security_ports::set_user_table(&kTable);
        security_ports::set_audit_trail(&audit::trail_hooks());
        audit_set_user_name_query([](u16 user) -> const char* {
            switch (user) {
                case kEngineer: return "Engineer";
                case kSigner: return "Signer";
                case kAuthoriser: return "Boss";
                default: return "Admin";
            }
        });
        connectionTableOpen();
        ASSERT_TRUE(connectionSlotOccupy(kSlot));
        connectionSetUser(kSlot, USER_SESSION, kEngineer);
        // generateAuditTrail is given only the slot number, so the name "Engineer" in the records
        // comes from the user set on this slot.
        connectionSetUserLoggedIn(kSlot, USER_SESSION);
        maintain_system_ticks(8 * 3600);  // a time that is not the epoch
        // Instance 2 appears as Group.3 in paths, because the text counts from one.
        group = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, 2)));
        std::memset(reinterpret_cast<u8*>(group), 0, sizeof *group);
        group_ram = reinterpret_cast<qv_group_ram_t*>(exe_get_RAM_data(make_block_key(qv_group_CLASS_ID, 2)));
        std::memset(reinterpret_cast<u8*>(group_ram), 0, sizeof *group_ram);
    }
    void TearDown() override {
        connectionTableClose();
        audit_set_user_name_query(nullptr);
        security_ports::set_audit_trail(nullptr);
        security_ports::set_user_table(nullptr);
        queues.reset();
    }
    // Matching a record's time stamp exactly works only while the tick count stands still between
    // the write and this call.
    static f64 now_ms() {
        f64 utc = 0.0;
        ticks_to_utc(&utc, get_ticks());
        return utc;
    }
    static CISP in_group(CISP cisp) { return cisp_with_instance(cisp, 2); }
    // A write as the Modbus driver makes it: old value captured, value changed, change recorded.
    void write(CISP cisp, const std::function<void()>& change) {
        // The capture must come before the change. Taken afterwards, old and new would be equal
        // and no record would be written.
        setAuditTrailOldValue(in_group(cisp));
        change();
        generateAuditTrail(in_group(cisp), kSlot);
    }
    static std::string path(CISP cisp) {
        char16be buf[128];
        cisp_to_text(cisp, buf, std::size(buf));
        char narrow[128];
        unicode_toAscii(narrow, buf);
        return narrow;
    }
    std::vector<std::vector<u8>> records() {
        // Reading also empties the queues: the loop over text lengths below expects exactly one
        // record on each pass.
        auto all = queues->all(0);
        // Every record goes to all recording groups, so group 0 can speak for the rest once they
        // are shown to be equal.
        for (unsigned g = 1; g < kRecordingGroupCount; ++g) EXPECT_EQ(queues->all(g), all) << "group " << g;
        return all;
    }

    std::unique_ptr<testsupport::GroupQueues> queues;
    qv_group_nv_t* group = nullptr;
    qv_group_ram_t* group_ram = nullptr;
};

TEST_F(AuditTrail, ParameterChangeIsUserPathOldAndNewInEveryGroup) {
    group->interval_a = 6;
    // The interval is stored as a choice but recorded as its text: 6 reads "10 secs" and 9 reads
    // "1 min".
    write(qv_group_param::S2_IntervalA, [&] { group->interval_a = 9; });
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(path(in_group(qv_group_param::S2_IntervalA)), "Group.3.Recording.IntervalA");
    const std::string text = "Engineer,Group.3.Recording.IntervalA 10 secs>1 min";
    EXPECT_EQ(all[0], testsupport::group_record_bytes(kGroupMessageChange, now_ms(), text));
    // A record takes two bytes per character plus 18 more, so this text of 50 characters gives 118
    // bytes.
    EXPECT_EQ(all[0].size(), 2 * (text.size() + 9));
}

TEST_F(AuditTrail, EqualValueWritesNoRecord) {
    group->enable = 1;
    write(qv_group_param::S2_Enable, [&] { group->enable = 1; });
    EXPECT_TRUE(records().empty());
}

TEST_F(AuditTrail, AcknowledgeIsAlwaysRecordedWithoutValues) {
    // The empty change leaves the value as it was, which would suppress the record for an ordinary
    // parameter. Acknowledge is an action, so both calls are recorded and neither shows an old>new
    // pair.
    write(qv_group_param::S3_Acknowledge, [] {});
    write(qv_group_param::S3_Acknowledge, [] {});
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(testsupport::GroupQueues::text(all[0]), "Engineer,Group.3.Alarm.Acknowledge");
}

TEST_F(AuditTrail, NothingIsRecordedWhileTheAuditTrailIsOff) {
    g_audit_enabled = 0;
    // Acknowledge is used here because it needs no change of value, so only the switch can keep it
    // out.
    write(qv_group_param::S3_Acknowledge, [] {});
    write(qv_group_param::S2_Enable, [&] { group->enable = 1; });
    const Text16 note("a note");
    sendIOAdjustAuditTrailMessage(note.get());
    EXPECT_TRUE(records().empty());
}

TEST_F(AuditTrail, SecuritySubclassIsLeftToTheSecurityPathExceptDefaultConfig) {
    // A user id typed into the login fields changes, but is not a configuration change.
    auto* inst_ram =
        reinterpret_cast<qv_instrument_ram_t*>(exe_get_RAM_data(make_block_key(qv_instrument_CLASS_ID, 0)));
    auto* inst_nv = reinterpret_cast<qv_instrument_nv_t*>(exe_get_nv_data(make_block_key(qv_instrument_CLASS_ID, 0)));
    setAuditTrailOldValue(qv_instrument_param::S3_User_Id);
    inst_ram->user_id[0] = 'x';
    inst_ram->user_id[1] = 0;
    generateAuditTrail(qv_instrument_param::S3_User_Id, kSlot);
    EXPECT_TRUE(records().empty());
    inst_nv->default_config = 0;
    setAuditTrailOldValue(qv_instrument_param::S3_Default_Config);
    inst_nv->default_config = 1;
    generateAuditTrail(qv_instrument_param::S3_Default_Config, kSlot);
    // Put back by hand, because the fixture clears the group's data but not the instrument's.
    inst_nv->default_config = 0;
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(AuditTrail, FullNoteChangesFitOneRecord) {
    for (std::size_t k = 0; k < 100; ++k) group->note[k] = static_cast<u16>('o');
    write(qv_group_param::S4_Note1, [&] {
        for (std::size_t k = 0; k < 100; ++k) group->note[k] = static_cast<u16>('n');
    });
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    // The prefix of 29 characters, two notes of 100 and the separator make 230 characters, or 478
    // bytes, which still fits.
    const std::string text = "Engineer,Group.3.Notes.Note1 " + std::string(100, 'o') + ">" + std::string(100, 'n');
    EXPECT_EQ(all[0], testsupport::group_record_bytes(kGroupMessageChange, now_ms(), text));
}

// A text beyond what the record's length can state is cut, never wrapped into a short length.
TEST_F(AuditTrail, TextsLongerThanARecordHoldsAreCutAtItsLimit) {
    // The lengths cover the exact limit, one character past it, and texts far beyond it.
    for (std::size_t n : {kAuditMaxText, kAuditMaxText + 1, std::size_t{300}, std::size_t{600}}) {
        const std::string text(n, 'q');
        const Text16 t(text);
        sendAuditTrailMessage(kGroupMessageChange, t.get());
        const auto all = records();
        ASSERT_EQ(all.size(), 1u) << n;
        EXPECT_EQ(all[0],
                  testsupport::group_record_bytes(kGroupMessageChange, now_ms(), text.substr(0, kAuditMaxText)));
        // 510 bytes are 2 * (246 + 9), so the text limit is 246 characters; one more would reach
        // 512.
        EXPECT_EQ(all[0].size(), 510u) << "the longest record whose length stays below 512";
    }
}

TEST_F(AuditTrail, SecurityChangesAnswerWhetherTheyChangedAndMaskPasswords) {
    // The new value comes before the old one, the fifth argument masks both, and the sixth records
    // even while the trail is off. Equal values return 0 and write nothing, even with the sixth
    // argument set.
    EXPECT_EQ(generateSecurityAuditTrail("Engineer", "Password Changed", "x", "x", 0, 1), 0);
    EXPECT_EQ(generateSecurityAuditTrail("Engineer", "Password Changed", "s3cret", "hunter2", 1, 0), 1);
    EXPECT_EQ(generateSecurityAuditTrail("Engineer", "Full Configuration", "1", "0", 0, 0), 1);
    // A null old value counts as an empty text, so this is no change.
    EXPECT_EQ(generateSecurityAuditTrail("Engineer", "Domain Name Changed", "", nullptr, 0, 0), 0) << "both empty";
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0],
              testsupport::group_record_bytes(kGroupMessageChange, now_ms(), "Engineer, Password Changed ***>***"));
    EXPECT_EQ(testsupport::GroupQueues::text(all[1]), "Engineer, Full Configuration 0>1");
}

TEST_F(AuditTrail, SwitchingTheAuditTrailIsRecordedEitherWay) {
    g_audit_enabled = 0;
    EXPECT_EQ(generateSecurityAuditTrail("Engineer", "Enable Audit Trail", "1", "0", 0, 1), 1);
    // The result tells whether the value changed, not whether a record was written: without the
    // sixth argument the trail being off drops the record, yet the answer is still 1.
    EXPECT_EQ(generateSecurityAuditTrail("Engineer", "Enable Audit Trail", "1", "0", 0, 0), 1) << "changed, unrecorded";
    g_audit_enabled = 1;
    EXPECT_EQ(generateSecurityAuditTrail("Engineer", "Enable Audit Trail", "0", "1", 0, 1), 1);
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(testsupport::GroupQueues::text(all[0]), "Engineer, Enable Audit Trail 0>1");
    EXPECT_EQ(testsupport::GroupQueues::text(all[1]), "Engineer, Enable Audit Trail 1>0");
}

TEST_F(AuditTrail, LoginsAndLogoutsNameTheUserButNeverUserZero) {
    // The name hook answers "Admin" for user 0, so without the special case these two calls would
    // leave records under that name.
    recordLogin(0);
    recordLogout(0);
    recordLogin(kEngineer);
    recordLogout(kEngineer);
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], testsupport::group_record_bytes(kGroupMessageLogin, now_ms(), "Log in Engineer"));
    EXPECT_EQ(testsupport::GroupQueues::text(all[1]), "Log out Engineer");
}

TEST_F(AuditTrail, RefusedLoginsPlainDirectoryBindsAndSlowedAddressesAreRecordedEvenWithTheTrailOff) {
    g_audit_enabled = 0;
    // User 0 is skipped here as well, which leaves three records from five calls.
    audit_record_refused_login(0);
    audit_record_plain_directory_bind(0);
    audit_record_refused_login(kEngineer);
    audit_record_plain_directory_bind(kSigner);
    recordLoginsSlowed("192.0.2.7");
    const auto all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], testsupport::group_record_bytes(kGroupMessageLogin, now_ms(), "Log in Engineer refused"));
    EXPECT_EQ(testsupport::GroupQueues::text(all[1]), "Log in Signer, directory password sent without TLS");
    EXPECT_EQ(testsupport::GroupQueues::text(all[2]), "Log in slowed, 192.0.2.7");
}

TEST_F(AuditTrail, SigningNotesNameTheAuthoriserOnlyWhenRequiredAndAreCut) {
    const Text16 note("Batch released");
    // An authoriser is passed but left out of the text, because the setting is still off.
    recordSigningNote(kSigner, kAuthoriser, note.get());
    g_require_authorisation = 1;
    recordSigningNote(kSigner, kAuthoriser, note.get());
    const Text16 long_note(std::string(200, 'z'));
    recordSigningNote(kSigner, kAuthoriser, long_note.get());
    const auto all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0],
              testsupport::group_record_bytes(kGroupMessageSignature, now_ms(), "Signed Signer,Batch released"));
    EXPECT_EQ(testsupport::GroupQueues::text(all[1]), "Signed Signer,Authorised Boss,Batch released");
    // The limit applies to the whole text, not to the note alone: the names take 30 characters, so
    // they use up room and the end of the note is what gets cut.
    const std::string cut = ("Signed Signer,Authorised Boss," + std::string(200, 'z')).substr(0, kSigningMaxText);
    EXPECT_EQ(testsupport::GroupQueues::text(all[2]), cut);
}

TEST_F(AuditTrail, WithoutGroupQueuesRecordsAreDropped) {
    queues.reset();
    // Confirms that destroying the queues cleared every handle, so the calls below really run
    // without a destination.
    for (auto& h : g_groupQ) ASSERT_EQ(h.queue, nullptr);
    // A manual clock runs just for the calls made without queues and is stopped before new ones
    // are built.
    kernel::clockStart(kernel::ClockMode::Manual);
    recordLogin(kEngineer);
    const Text16 text("adjusted");
    sendIOAdjustAuditTrailMessage(text.get());
    kernel::clockShutdown();
    // records() needs live queues. Finding the new ones empty shows that the earlier messages were
    // dropped, not held back for later delivery.
    queues = std::make_unique<testsupport::GroupQueues>();
    EXPECT_TRUE(records().empty());
}

}  // namespace
