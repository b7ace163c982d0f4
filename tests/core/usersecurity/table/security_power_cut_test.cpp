// Power cuts while the user and password table is written. Apply security: the PC tool stages a new
// table in the battery-backed copy, then applies it. Apply password: a user stages the table with
// a new password of their own, then applies that change alone. Either way both copies are then
// rewritten. After a cut at any write the next start must find the table as it was, as staged or
// as applied, whole: never one copy's half and never a table mixed of two.
#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security_fixture.h"
#include "testsupport/power_cut.h"
#include "usertable/security_startup.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"

namespace {

namespace power_cut = testsupport::power_cut;

class SecurityPowerCut : public SecurityTest {
protected:
    void SetUp() override {
        SecurityTest::SetUp();
        UserSecurityTable& t = security_table();
        t.user_count = 7;
        std::strcpy(t.users[4].password, "eng-old");
        std::strcpy(t.users[5].name, "operator");
        std::strcpy(t.users[5].password, "op-old");
        t.users[5].permissions[ENUM_AccountDisabled] = 0;
        std::strcpy(t.users[6].name, "viewer");
        std::strcpy(t.users[6].password, "view-old");
        ASSERT_EQ(saveSecurityToNvram(t), 0);
        ASSERT_EQ(saveSecurityToFile(t), 0);
        board_.reset();
        saved_.save(dir_.str());
    }

    // The board as the power came back, its table loaded as the start-up loads it.
    void powerOn() {
        board_.reset();
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        setDefaultSecurity(&security_table());
        initialise_security();
    }
    void restore() {
        board_.reset();
        saved_.restore(dir_.str());
        powerOn();
    }
    static std::string text() {
        SecurityLock lock;
        return writeSecurityStream(security_table());
    }

    // The staged text: the table now with the changes applied to a copy.
    static std::string staged(void (*change)(UserSecurityTable&)) {
        auto copy = std::make_unique<UserSecurityTable>(security_table());
        change(*copy);
        return writeSecurityStream(*copy);
    }

    // The table after the operation without a cut.
    std::string uncut(const std::function<void()>& operation) {
        restore();
        operation();
        powerOn();
        return text();
    }

    // A table found after a restart must be one of the allowed ones, whole.
    static void verify(const std::string& now, const std::vector<std::string>& allowed) {
        bool known = false;
        for (const std::string& t : allowed) known = known || now == t;
        EXPECT_TRUE(known) << "the table is the old, the staged or the applied one, whole:\n" << now;
    }

    void runCuts(const char* name, u16 user, void (*change)(UserSecurityTable&)) {
        restore();
        old_ = text();  // as a start reads it back
        const std::string stage = staged(change);
        const auto operation = [stage, user] {
            power_cut::step(1);
            ASSERT_EQ(usersecurity::store_nvram_text(stage), 0);
            power_cut::step(2);
            usersecurity::apply_security_from_nvram(user);
        };
        const std::string applied = uncut(operation);
        ASSERT_NE(applied, old_);
        power_cut::Scenario s;
        s.name = name;
        s.restore = [this] { restore(); };
        s.operation = operation;
        s.check = [&](const power_cut::Cut&) {
            powerOn();
            verify(text(), {old_, stage, applied});
        };
        s.ci_cuts = 40;
        power_cut::run(s);
    }

    power_cut::SavedState saved_;
    std::string old_;
};

TEST_F(SecurityPowerCut, ApplySecurityLeavesTheOldOrTheNewTable) {
    runCuts("apply_security", 0, [](UserSecurityTable& t) {
        std::strcpy(t.users[5].password, "op-new");
        std::strcpy(t.users[6].name, "auditor");
        t.users[6].permissions[ENUM_AccountDisabled] = 0;
    });
}

TEST_F(SecurityPowerCut, ApplyPasswordLeavesTheOldOrTheNewPassword) {
    runCuts("apply_password", 5, [](UserSecurityTable& t) { std::strcpy(t.users[5].password, "op-new"); });
}

// The file copy on its own: two saves in a row, every cut also losing file data not yet synced.
// Each save syncs the new file before it renames it into place, so the file a start finds (before
// it repairs anything) inflates whole.
TEST_F(SecurityPowerCut, EveryCutOfTwoFileSavesLosingUnsyncedDataLeavesAWholeFile) {
    ::setenv("QM_POWERCUT_ALL", "1", 1);
    power_cut::Scenario s;
    s.name = "security_file_saved_twice";
    s.restore = [this] { restore(); };
    s.operation = [] {
        for (const char* password : {"op-one", "op-two"}) {
            auto copy = std::make_unique<UserSecurityTable>(security_table());
            std::strcpy(copy->users[5].password, password);
            ASSERT_EQ(saveSecurityToFile(*copy), 0);
        }
    };
    s.check = [this](const power_cut::Cut&) {
        board_.reset();
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        EXPECT_EQ(validateSecurityFile(), 0) << "the file inflates whole";
    };
    power_cut::run(s);
    ::unsetenv("QM_POWERCUT_ALL");
}

// The check itself: a table mixed of the old and the new one is refused.
TEST_F(SecurityPowerCut, TheCheckRefusesAMixedTable) {
    restore();
    const std::string before = text();
    const std::string after = staged([](UserSecurityTable& t) {
        std::strcpy(t.users[5].password, "op-new");
        std::strcpy(t.users[6].password, "view-new");
    });
    const std::string mixed = staged([](UserSecurityTable& t) { std::strcpy(t.users[5].password, "op-new"); });
    verify(after, {before, after});
    testing::TestPartResultArray failures;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        verify(mixed, {before, after});
    }
    EXPECT_EQ(failures.size(), 1) << "the mixed table passed the check";
}

}  // namespace
