// Local logins: retries and lock-out, user 3, empty passwords, expiry, FTP passwords and
// diagnostics mode.
#include <cstring>

#include "login/check_login.h"
#include "security_fixture.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"

namespace {

// One day in milliseconds, the unit of now_ms and password_changed.
constexpr f64 kDay = 86400000.0;

class LocalLogin : public SecurityTest {
protected:
    // Static because the hook set in SetUp is a lambda without captures and so cannot reach a
    // fixture object. It outlives each test, so SetUp empties it.
    static inline std::vector<std::pair<u16, u8>> diagnostics_logins;
    void SetUp() override {
        SecurityTest::SetUp();
        environment_.diagnostics_login = [](void*, u16 user, u8 result) {
            diagnostics_logins.emplace_back(user, result);
        };
        diagnostics_logins.clear();
        UserSecurityTable& t = security_table();
        // Makes 0 to 7 the valid user numbers. AnswersByCase uses 8 as the first number past the
        // end.
        t.user_count = 8;
        for (u16 u : {1, 2, 3, 5, 6}) t.users[u].permissions[ENUM_AccountDisabled] = 0;
        std::strcpy(t.users[1].password, "one");
        std::strcpy(t.users[2].password, "Two");
        std::strcpy(t.users[3].password, "admin");
        std::strcpy(t.users[4].password, "eng");
        std::strcpy(t.users[5].password, "five");
        // User 5 has different local and remote passwords, so a login that checked the wrong one
        // of the two would show.
        std::strcpy(t.users[5].remote_password, "ftp5");
        t.users[5].remote_enabled = 1;
        std::strcpy(t.users[6].name, "nopass");
        t.management[ENUM_PasswordRetries] = 3;
    }
};

TEST_F(LocalLogin, AnswersByCase) {
    UserSecurityTable& t = security_table();
    std::strcpy(t.users[7].password, "x");  // user 7 stays disabled (default)
    struct Case {
        u16 user;
        const char* password;
        u8 remote;
        LoginResult expected;
    } cases[] = {
        {1, "one", 0, LOGIN_OK},       {1, "One", 0, LOGIN_FAILED},
        {1, "one ", 0, LOGIN_FAILED},  {1, "", 0, LOGIN_FAILED},
        {1, nullptr, 0, LOGIN_FAILED}, {7, "x", 0, LOGIN_DISABLED},
        {6, "", 0, LOGIN_OK},          {6, "anything", 0, LOGIN_FAILED},
        {8, "", 0, LOGIN_FAILED},      {60000, "one", 0, LOGIN_FAILED},
        {5, "ftp5", 1, LOGIN_OK},      {5, "five", 1, LOGIN_FAILED},
        {5, "ftp5", 0, LOGIN_FAILED},  {6, "", 1, LOGIN_OK},
        {6, "guess", 1, LOGIN_FAILED}, {0, "", 0, LOGIN_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkLogin(c.user, c.password, c.remote), c.expected)
            << c.user << " " << (c.password ? c.password : "(none)");
    }
    // User 5 has two failing rows: "five" sent remotely leaves the count at 0, then "ftp5" entered
    // locally raises it to 1.
    EXPECT_EQ(t.users[5].failed_logins, 1);  // only local wrong passwords count
}

TEST_F(LocalLogin, RetriesThenLockOutThatSurvivesARestart) {
    // User 2 is still enabled in this saved copy, so the disabled flag read back further down can
    // only come from the lock-out.
    ASSERT_EQ(saveSecurityToNvram(security_table()), 0);
    revision = 20;
    // With a limit of 3, the first three wrong passwords are counted and still answer
    // LOGIN_FAILED. The fourth disables the account, and the revision rises once, from 20 to 21,
    // for the whole sequence.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(checkLogin(2, "wrong", 0), LOGIN_FAILED) << i;
    EXPECT_EQ(security_table().users[2].failed_logins, 3);
    EXPECT_EQ(checkLogin(2, "wrong", 0), LOGIN_DISABLED);
    EXPECT_EQ(revision, 21);
    EXPECT_EQ(checkLogin(2, "Two", 0), LOGIN_DISABLED);
    // Both copies hold the lock-out.
    UserSecurityTable back{};
    ASSERT_EQ(parseSecurityStream(&back, usersecurity::read_nvram_text().value_or(""), false), 0);
    EXPECT_EQ(back.users[2].permissions[ENUM_AccountDisabled], 1);
    // Cleared so that the flag parsed from the first copy cannot satisfy the check on the second.
    std::memset(&back, 0, sizeof back);
    ASSERT_EQ(parseSecurityStream(&back, usersecurity::read_file_text().value_or(""), false), 0);
    EXPECT_EQ(back.users[2].permissions[ENUM_AccountDisabled], 1);
    // A right password in between starts the count again.
    EXPECT_EQ(checkLogin(1, "bad", 0), LOGIN_FAILED);
    EXPECT_EQ(checkLogin(1, "bad", 0), LOGIN_FAILED);
    EXPECT_EQ(checkLogin(1, "one", 0), LOGIN_OK);
    EXPECT_EQ(security_table().users[1].failed_logins, 0);
}

TEST_F(LocalLogin, AdministratorAndRetriesOffAreNeverLocked) {
    // Twenty tries go well past the limit of 3, and the count for user 3 stays at 0 throughout.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(checkLogin(3, "guess", 0), LOGIN_FAILED);
    EXPECT_EQ(security_table().users[3].failed_logins, 0);
    EXPECT_EQ(checkLogin(3, "admin", 0), LOGIN_OK);
    // A limit of 0 turns the lock-out off; it does not mean that the first wrong password locks
    // the account.
    security_table().management[ENUM_PasswordRetries] = 0;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(checkLogin(1, "guess", 0), LOGIN_FAILED);
    EXPECT_EQ(checkLogin(1, "one", 0), LOGIN_OK);
}

TEST_F(LocalLogin, PasswordExpiry) {
    UserSecurityTable& t = security_table();
    t.management[ENUM_PasswordsExpire] = 90;
    // The hours are what remains of the 90 days. A change 91 days ago gives -24, and 89 days 23
    // hours leaves 1. Half an hour left becomes 0 whole hours and already counts as expired. A
    // change dated 1000 days ahead would leave 1090 days, or 26160 hours, but the expected answer
    // stops at 23976, which is 999 days.
    struct Case {
        f64 changed_ago_ms;
        LoginResult expected;
        i16 hours;
    } cases[] = {
        {91 * kDay, LOGIN_EXPIRED, -24},
        {89 * kDay + 23 * 3600000.0, LOGIN_OK, 1},
        {89 * kDay + 23.5 * 3600000.0, LOGIN_EXPIRED, 0},
        {-1000 * kDay, LOGIN_OK, 23976},
        {10 * kDay, LOGIN_OK, 80 * 24},
    };
    for (const Case& c : cases) {
        t.users[1].password_changed = now_ms - c.changed_ago_ms;
        EXPECT_EQ(checkLogin(1, "one", 0), c.expected) << c.changed_ago_ms;
        EXPECT_EQ(t.users[1].expiry_hours, c.hours);
    }
    // An expired password answers 4 whatever was entered, without counting.
    t.users[1].password_changed = now_ms - 200 * kDay;
    EXPECT_EQ(checkLogin(1, "wrong", 0), LOGIN_EXPIRED);
    EXPECT_EQ(t.users[1].failed_logins, 0);
    // Never for user 3, never when no time was set, never over FTP.
    t.users[3].password_changed = now_ms - 200 * kDay;
    EXPECT_EQ(checkLogin(3, "admin", 0), LOGIN_OK);
    EXPECT_EQ(t.users[3].expiry_hours, 0);
    t.users[2].password_changed = 0;
    EXPECT_EQ(checkLogin(2, "Two", 0), LOGIN_OK);
    t.users[5].password_changed = now_ms - 200 * kDay;
    EXPECT_EQ(checkLogin(5, "ftp5", 1), LOGIN_OK);
    // The password of user 1 is still 200 days old here, so the login succeeds only because 0
    // switches expiry off. The hours must also return to 0 rather than keep an earlier result.
    t.management[ENUM_PasswordsExpire] = 0;
    EXPECT_EQ(checkLogin(1, "one", 0), LOGIN_OK);
    EXPECT_EQ(t.users[1].expiry_hours, 0);
}

TEST_F(LocalLogin, DiagnosticsModeChecksTheEngineerLikeAnyoneAndIsAudited) {
    diagnostics = true;
    EXPECT_EQ(checkLogin(4, "not the password", 0), LOGIN_FAILED);
    EXPECT_EQ(checkLogin(4, "eng", 0), LOGIN_OK);
    // The failed and the successful login each leave one entry, in the order they were made. The
    // later login with diagnostics off must leave the size at 2.
    ASSERT_EQ(diagnostics_logins.size(), 2u);
    EXPECT_EQ(diagnostics_logins[0], std::make_pair(u16{4}, u8{LOGIN_FAILED}));
    EXPECT_EQ(diagnostics_logins[1], std::make_pair(u16{4}, u8{LOGIN_OK}));
    diagnostics = false;
    EXPECT_EQ(checkLogin(4, "eng", 0), LOGIN_OK);
    EXPECT_EQ(diagnostics_logins.size(), 2u);
}

TEST_F(LocalLogin, ANewInstrumentIsClaimedWithTheEmptyEngineerPassword) {
    // Replaces the accounts from SetUp, so "eng" no longer applies to user 4 and user 1 is
    // disabled again.
    setDefaultSecurity(&security_table());
    EXPECT_EQ(checkLogin(4, "", 0), LOGIN_OK);
    EXPECT_EQ(checkLogin(4, "guess", 0), LOGIN_FAILED);
    EXPECT_EQ(checkLogin(1, "", 0), LOGIN_DISABLED);
}

}  // namespace
