// The calls other subsystems make of user security, each answered by the one table that owns it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/security_services.h"

namespace {

// What the tables were asked, with the context each entry got back.
struct Log {
    // Kept in call order, so comparing the whole vector checks order and repeats as well as
    // presence.
    std::vector<std::string> calls;
    void note(void* context, const std::string& call) {
        calls.push_back(call + (context == this ? "" : " (wrong context)"));
    }
};

// The hooks have no captures, so the context is their only way to a log. It must point to a live
// Log, since the cast checks nothing.
Log* log_of(void* context) { return static_cast<Log*>(context); }

// Each answering entry notes its call, then yields the value after the comma. The answers differ
// from the defaults of 0 and false, so a forwarded answer can't be mistaken for a missing table.
// Some depend on the arguments: setting 3 gives 103, and only user 4 with permission 8 is granted.
const UserTableHooks kUserTable{
    .management = [](void* c, u8 s) -> u32 { return log_of(c)->note(c, "management"), 100u + s; },
    .failed_logins = [](void* c, u16 u) -> u8 { return log_of(c)->note(c, "failed_logins"), static_cast<u8>(u + 1); },
    .password_expires = [](void* c, u16) -> i16 { return log_of(c)->note(c, "password_expires"), -24; },
    .has_permission = [](void* c, u16 u, u8 p) { return log_of(c)->note(c, "has_permission"), u == 4 && p == 8; },
    .in_lockdown = [](void* c) { return log_of(c)->note(c, "in_lockdown"), true; },
    .staged_security_valid = [](void* c) { return log_of(c)->note(c, "staged_security_valid"), true; },
    .apply_new_security_from_nvram = [](void* c, int) { log_of(c)->note(c, "apply"); },
    .may_stage_own_password = [](void* c, u16, u32, const u8*, u32) { return log_of(c)->note(c, "may_stage"), true; },
};

// These entries return nothing, so the log is the only evidence that they ran.
const AuditTrailHooks kAuditTrail{
    .record_login = [](void* c, u16) { log_of(c)->note(c, "record_login"); },
    .record_logout = [](void* c, u16) { log_of(c)->note(c, "record_logout"); },
    .set_audit_old_value = [](void* c, CISP) { log_of(c)->note(c, "old_value"); },
    .generate_audit_trail = [](void* c, CISP, u8) { log_of(c)->note(c, "generate"); },
};

// Each test gets its own copies of the two tables and may change an entry before installing them.
class SecurityServices : public ::testing::Test {
protected:
    // Fills the tables but installs neither, so a test starts without hooks and chooses which to
    // set. Each table gets a different log, so a call handed the other table's context would turn
    // up in the wrong list.
    void SetUp() override {
        user_table = kUserTable;
        user_table.context = &user_log;
        audit_trail = kAuditTrail;
        audit_trail.context = &audit_log;
    }
    // The contexts point into this fixture, so no table may stay installed after it is destroyed.
    void TearDown() override {
        security_ports::set_user_table(nullptr);
        security_ports::set_audit_trail(nullptr);
    }
    // Makes every call once.
    static void ask_everything() {
        const u8 bytes[1] = {0};
        // The order of the calls here must match kUserTableCalls followed by kAuditTrailCalls.
        userGetManagement(ENUM_LoginTimeout);
        getUserFailedLogins(2);
        getPasswordExpires(2);
        security_ports::user_has_permission(4, 8);
        instrument_in_lockdown();
        staged_security_valid();
        apply_new_security_from_nvram(0);
        may_stage_own_password(2, 0, bytes, 1);
        // The user must not be 0 here, because logins and logouts of user 0 are not recorded.
        recordLogin(2);
        recordLogout(2);
        setAuditTrailOldValue(CISP{});
        generateAuditTrail(CISP{}, 0);
    }
    Log user_log;
    Log audit_log;
    UserTableHooks user_table;
    AuditTrailHooks audit_trail;
};

// These are the names the hooks note, not the names of the functions called.
const std::vector<std::string> kUserTableCalls = {"management",     "failed_logins", "password_expires",
                                                  "has_permission", "in_lockdown",   "staged_security_valid",
                                                  "apply",          "may_stage"};
const std::vector<std::string> kAuditTrailCalls = {"record_login", "record_logout", "old_value", "generate"};

TEST_F(SecurityServices, WithoutTablesEveryCallAnswersItsDefault) {
    const u8 bytes[1] = {0};
    EXPECT_EQ(userGetManagement(ENUM_LoginTimeout), 0u);
    EXPECT_EQ(getUserFailedLogins(2), 0);
    EXPECT_EQ(getPasswordExpires(2), 0);
    EXPECT_FALSE(security_ports::user_has_permission(4, 8));
    EXPECT_FALSE(instrument_in_lockdown());
    EXPECT_FALSE(staged_security_valid());
    EXPECT_FALSE(may_stage_own_password(2, 0, bytes, 1));
    ask_everything();  // the calls without an answer do nothing
}

TEST_F(SecurityServices, EachCallIsAnsweredByItsOneTableWithThatTablesContext) {
    security_ports::set_user_table(&user_table);
    security_ports::set_audit_trail(&audit_trail);
    ask_everything();
    EXPECT_EQ(user_log.calls, kUserTableCalls);
    EXPECT_EQ(audit_log.calls, kAuditTrailCalls);
    // The values follow from the arguments: 100 + 3 is 103 and 6 + 1 is 7, so the argument reached
    // the hook and its answer came back.
    EXPECT_EQ(userGetManagement(3), 103u);
    EXPECT_EQ(getUserFailedLogins(6), 7);
    EXPECT_EQ(getPasswordExpires(6), -24);
    EXPECT_TRUE(security_ports::user_has_permission(4, 8));
    // The refusal comes from the hook too, as permission 9 fails its test for 8.
    EXPECT_FALSE(security_ports::user_has_permission(4, 9));
}

TEST_F(SecurityServices, TablesAreInstalledAndRemovedApart) {
    security_ports::set_audit_trail(&audit_trail);
    security_ports::set_user_table(&user_table);
    security_ports::set_user_table(nullptr);  // the audit trail stays
    ask_everything();
    EXPECT_TRUE(user_log.calls.empty());
    EXPECT_EQ(audit_log.calls, kAuditTrailCalls);
    // Emptied so that the second round shows only what reaches the audit trail after its removal.
    audit_log.calls.clear();
    security_ports::set_user_table(&user_table);
    security_ports::set_audit_trail(nullptr);  // the user table stays
    ask_everything();
    EXPECT_EQ(user_log.calls, kUserTableCalls);
    EXPECT_TRUE(audit_log.calls.empty());
}

TEST_F(SecurityServices, ANullEntryAnswersItsDefaultAndLeavesTheOthers) {
    user_table.management = nullptr;
    audit_trail.record_login = nullptr;
    security_ports::set_user_table(&user_table);
    security_ports::set_audit_trail(&audit_trail);
    // With the entry in place this would be 103.
    EXPECT_EQ(userGetManagement(3), 0u);
    recordLogin(2);
    EXPECT_EQ(getUserFailedLogins(6), 7);
    recordLogout(2);
    // The exact lists show that the neighbouring entries still ran and that nothing was noted for
    // the cleared ones.
    EXPECT_EQ(user_log.calls, std::vector<std::string>{"failed_logins"});
    EXPECT_EQ(audit_log.calls, std::vector<std::string>{"record_logout"});
}

// The audit trail is installed with its entries set, so the empty log comes from the user number
// and not from a missing hook.
TEST_F(SecurityServices, UserZeroGetsNoLoginRecords) {
    security_ports::set_audit_trail(&audit_trail);
    recordLogin(0);
    recordLogout(0);
    EXPECT_TRUE(audit_log.calls.empty());
}

}  // namespace
