// Electronic signatures checked against the user table: the roles each setting demands, wrong
// passwords counted against the signing session's user up to its lock-out, missing permissions, the lengths of
// title and note, and the audit record written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "access/security_services.h"
#include "audit/audit_trail.h"
#include "queues/group_message.h"
#include "qv_web/web_signing.h"
#include "security_fixture.h"
#include "testsupport/group_queues.h"

namespace {

// These numbers index the user table directly: SetUp fills t.users[1] to t.users[4], and the tests
// read a user's state back by the same constant.
constexpr u16 kSigner = 1;  // permission 11
constexpr u16 kBoss = 2;    // permission 12
constexpr u16 kBoth = 3;    // 11 and 12
constexpr u16 kNeither = 4;

// Each test starts with four known users, both roles demanded and new queues to collect what is
// written. The user table and the names are reached through hooks, so SetUp installs them before a
// test signs and TearDown takes them out again.
class WebSigning : public SecurityTest {
protected:
    void SetUp() override {
        SecurityTest::SetUp();
        queues = std::make_unique<testsupport::GroupQueues>(true);
        security_ports::set_user_table(&usersecurity::user_table_hooks());
        // The hook hands out a bare pointer, so the string behind it is static to outlive the
        // call. The next call overwrites it: whoever needs two names, as a record with signer and
        // authoriser does, must use or copy the first before asking for the second.
        audit_set_user_name_query([](u16 user) -> const char* {
            static std::string name;
            name = getUserName(user);
            return name.c_str();
        });
        UserSecurityTable& t = security_table();
        t.user_count = 6;
        const struct {
            u16 user;
            const char* name;
            const char* password;
            std::vector<u8> permissions;
        } users[] = {{kSigner, "signer", "sign-pw", {11}},
                     {kBoss, "boss", "boss-pw", {12}},
                     {kBoth, "both", "both-pw", {11, 12}},
                     {kNeither, "plain", "plain-pw", {}}};
        // Permissions are cleared before the listed ones are set, so a user holds exactly its
        // row's: for kBoth that is permissions[11] and permissions[12]. The names and passwords
        // are copied unchecked and must fit the table's fields.
        for (const auto& u : users) {
            std::strcpy(t.users[u.user].name, u.name);
            std::strcpy(t.users[u.user].password, u.password);
            std::fill(std::begin(t.users[u.user].permissions), std::end(t.users[u.user].permissions), u8{0});
            for (u8 p : u.permissions) t.users[u.user].permissions[p] = 1;
        }
        // With 3 retries, three wrong passwords are tolerated and the fourth locks the user out;
        // the lock-out test counts on this number.
        t.management[ENUM_PasswordRetries] = 3;
        setRoles(true, true);
    }
    // Undone in the reverse order of SetUp: the hooks go first, so that none is left installed
    // once the queues and the base fixture are gone.
    void TearDown() override {
        audit_set_user_name_query(nullptr);
        security_ports::set_user_table(nullptr);
        queues.reset();
        SecurityTest::TearDown();
    }
    static void setRoles(bool signing, bool authorising) {
        security_table().management[ENUM_RequireSigning] = signing ? 1 : 0;
        security_table().management[ENUM_RequireAuthorization] = authorising ? 1 : 0;
    }
    // The texts of the signature records written since the last call.
    std::vector<std::string> signatures() {
        std::vector<std::string> out;
        // The queue also carries other messages; the kind is the big-endian 32-bit word at the
        // front, and only signatures are kept.
        for (const auto& r : queues->all(0)) {
            if (load_be<u32>(r.data()) == kGroupMessageSignature) out.push_back(testsupport::GroupQueues::text(r));
        }
        return out;
    }

    std::unique_ptr<testsupport::GroupQueues> queues;
};

// The default title and note lie within the permitted lengths, so a refusal in a test that leaves
// them alone comes from users, passwords or settings. The accountable user is not set here and
// keeps its default.
qv_web::SigningRequest request(const char* su, const char* sp, const char* au, const char* ap,
                               std::u16string title = u"Batch 7", std::u16string note = u"released") {
    return {su, sp, au, ap, std::move(title), std::move(note)};
}

TEST_F(WebSigning, RolesByTheSettingsAndTheUsers) {
    struct Case {
        const char* name;
        bool signing, authorising;
        qv_web::SigningRequest r;
        bool signs;
    };
    // Each refusal is narrowed to one cause. "both" holds 11 and 12 and still fails in both roles,
    // because two different people are needed; "boss" signs with a correct password and lacks only
    // permission 11; the wrong passwords are valid ones of the other user.
    const Case cases[] = {
        {"both roles", true, true, request("signer", "sign-pw", "boss", "boss-pw"), true},
        {"neither role demanded", false, false, request("signer", "sign-pw", "boss", "boss-pw"), false},
        {"signing only, authoriser ignored", true, false, request("signer", "sign-pw", "nobody", "x"), true},
        {"authorising only", false, true, request("", "", "boss", "boss-pw"), true},
        {"one user in both roles", true, true, request("both", "both-pw", "both", "both-pw"), false},
        {"signer without permission 11", true, true, request("boss", "boss-pw", "both", "both-pw"), false},
        {"authoriser without permission 12", true, true, request("signer", "sign-pw", "plain", "plain-pw"), false},
        {"unknown signer", true, false, request("ghost", "", "", ""), false},
        {"wrong signing password", true, true, request("signer", "boss-pw", "boss", "boss-pw"), false},
        {"wrong authorising password", true, true, request("signer", "sign-pw", "boss", "sign-pw"), false},
    };
    for (const Case& c : cases) {
        setRoles(c.signing, c.authorising);
        EXPECT_EQ(qv_web::sign_record(c.r), c.signs) << c.name;
        // Reading the records also empties the list for the next case, so a record written in
        // spite of a refusal shows up under the case that caused it.
        EXPECT_EQ(signatures().size(), c.signs ? 1u : 0u) << c.name;
    }
}

TEST_F(WebSigning, TitleAndNoteLengthsCountCharacters) {
    struct Case {
        std::u16string title, note;
        bool signs;
    };
    // The rows sit on both sides of each limit: a note of 3 or 100 characters passes, 2 or 101
    // fails; a title of 50 passes, 51 fails, and an empty title is allowed. The last row shows
    // that text beyond ASCII is accepted.
    const Case cases[] = {
        {u"", u"abc", true},
        {u"t", u"ab", false},
        {u"t", std::u16string(100, u'n'), true},
        {u"t", std::u16string(101, u'n'), false},
        {std::u16string(50, u't'), u"note", true},
        {std::u16string(51, u't'), u"note", false},
        {u"Prüfung", u"Druck ≤ 3 bar, geprüft", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qv_web::sign_record(request("signer", "sign-pw", "boss", "boss-pw", c.title, c.note)), c.signs)
            << c.title.size() << "/" << c.note.size();
    }
}

TEST_F(WebSigning, TheRecordNamesBothAndHoldsTitleCommaNote) {
    ASSERT_TRUE(qv_web::sign_record(request("signer", "sign-pw", "boss", "boss-pw", u"Batch 7", u"released ok")));
    // Comparing the whole list also proves that one signature by two people makes one record, not
    // two.
    EXPECT_EQ(signatures(), (std::vector<std::string>{"Signed signer,Authorised boss,Batch 7,released ok"}));
}

// A wrong password counts against the signing session's own user, never the one named: guessing
// in another's name locks out the guesser alone.
TEST_F(WebSigning, WrongPasswordsCountAgainstTheSigningSessionsUserUntilItsLockOut) {
    setRoles(true, false);
    // The named signer stays the same throughout; only the password and the user answerable for
    // the attempt vary.
    const auto signs = [](const char* password, u16 accountable, bool* wrong) {
        qv_web::SigningRequest r = request("signer", password, "", "");
        r.accountable = accountable;
        return qv_web::sign_record(r, wrong);
    };
    bool wrong = false;
    for (u8 i = 1; i <= 2; ++i) {
        EXPECT_FALSE(signs("guess", kNeither, &wrong));
        EXPECT_TRUE(wrong);
        EXPECT_EQ(security_table().users[kNeither].failed_logins, i);
        EXPECT_EQ(security_table().users[kSigner].failed_logins, 0);
    }
    // This success belongs to another user and leaves the guesser's count at 2, so the two guesses
    // below bring it to 4, above the 3 allowed.
    EXPECT_TRUE(signs("sign-pw", kSigner, &wrong));  // the signer's own signature holds
    // The flag was still true from the loop, so the successful call itself must have reset it.
    EXPECT_FALSE(wrong);
    // The fourth wrong password in a row, past Password Retries, locks the guesser out; from then
    // on it signs nothing, the signer is untouched.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(signs("guess", kNeither, &wrong));
    EXPECT_NE(userGetPermission(kNeither, ENUM_AccountDisabled), 0);
    // The password is correct here; the refusal comes from the locked session user alone.
    EXPECT_FALSE(signs("sign-pw", kNeither, &wrong));
    EXPECT_EQ(userGetPermission(kSigner, ENUM_AccountDisabled), 0);
    EXPECT_EQ(security_table().users[kSigner].failed_logins, 0);
    EXPECT_TRUE(signs("sign-pw", kSigner, &wrong));
}

}  // namespace
