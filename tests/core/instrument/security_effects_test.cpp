// Logging in, signing and applying security through the instrument's "Security" fields.
#include "access/connection.h"
#include "access/security_services.h"
#include "effects_fixture.h"
#include "instrument/instrument.h"

namespace instrument_test {
namespace {

using instrument_effects::kDone;

// Sends writes by number, 588 to 599, to the instrument's security handling and compares the
// answers with the state left behind. A test first puts its input in the RAM record or the
// recorder, then calls write(), which plays the part of a client write arriving on a connection.
// Results are read from two places: the connection table (user, login and security status per slot
// and kind) and the fixture's list of recorded calls, which stands for the services behind the
// handler. Both keep their content within a test, so cases that share a test clear the calls and
// set the user again. The last test leaves the fixture aside and calls valid_password directly.
constexpr u8 kSlot = 2;

class SecurityEffectsTest : public EffectsTest {
protected:
    // Kinds 1 and 2 pick the signing and authorising texts, and any other value falls through to
    // the login's. write_id passes the size of user_id for all three, so the other two fields must
    // not be shorter.
    char16be* id_field(u8 kind) {
        return kind == 1 ? ram()->signing_id : (kind == 2 ? ram()->authorising_id : ram()->user_id);
    }
    u8 write_id(u8 kind, const std::string& name, u8 connection = kSlot) {
        // The text has to be in RAM before the write, because the write carries just a number and
        // a connection. Kind 2, for example, fills authorising_id and then writes 590.
        set_text(id_field(kind), std::size(ram()->user_id), name);
        return write(static_cast<u16>(588 + kind), connection);
    }
    // The user is named first and marked as logged in second. The table keeps the two apart: an ID
    // write leaves a user that connectionGetUser returns while connectionGetLoggedInUser still
    // gives 0.
    static void log_in(u8 slot, u8 kind, u16 user) {
        connectionSetUser(slot, kind, user);
        connectionSetUserLoggedIn(slot, kind);
    }
};

TEST_F(SecurityEffectsTest, IdWritesAnswerAlikeForKnownAndUnknownNames) {
    struct Case {
        u8 kind;
        const char* name;
        u16 user;
    };
    const Case cases[] = {
        {0, "Oper", 2}, {0, "Nobody", 0}, {0, "", 0}, {1, "Eng", 3}, {1, "Nobody", 0}, {2, "Admin", 1}, {2, "x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
        // Each case starts from a finished login of user 1 with status 1, so the expected 0 and 2
        // can't be leftovers. In the "Admin" case the user is 1 before and after, and there the
        // login and the status prove the write.
        log_in(kSlot, c.kind, 1);
        connectionSetSecurityStatus(kSlot, c.kind, 1);
        EXPECT_EQ(write_id(c.kind, c.name), kDone);
        EXPECT_EQ(connectionGetUser(kSlot, c.kind), c.user);
        EXPECT_EQ(connectionGetLoggedInUser(kSlot, c.kind), 0);  // not logged in before the password
        // Status 2 (password awaited) whether or not the name exists.
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, c.kind), 2);
    }
    // Signing and authorising share one status, apart from the login's.
    connectionSetSecurityStatus(kSlot, 0, 1);
    // Written as kind 2 but read back as kind 1, which shows the shared status; the 1 just set for
    // kind 0 has to stay.
    write_id(2, "Admin");
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 1), 2);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 1);
}

TEST_F(SecurityEffectsTest, IdWriteWithoutAConnectionChangesNothing) {
    EXPECT_EQ(write_id(0, "Oper", 5), kDone);  // slot 5 is not occupied
    EXPECT_EQ(write_id(0, "Oper", CONN_INTERNAL), kDone);
    EXPECT_EQ(connectionGetUser(5, 0), 0);
}

TEST_F(SecurityEffectsTest, PasswordWritesStartTheirCheckTask) {
    for (u8 kind = 0; kind < 3; ++kind) {
        // The ID write brings the status to 2 and may record calls of its own, so the list is
        // cleared before the password writes are judged.
        write_id(kind, "Eng");
        calls().clear();
        EXPECT_EQ(write(static_cast<u16>(591 + kind)), kDone);
        // Connection 7 is passed here, while the line above relies on the default. The expected
        // "check 2" and "echeck 7" show that the task is given the writing connection, not a fixed
        // slot.
        EXPECT_EQ(write(static_cast<u16>(594 + kind), 7), kDone);
        EXPECT_EQ(calls(),
                  (std::vector<std::string>{"check 2 " + std::to_string(kind), "echeck 7 " + std::to_string(kind)}));
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, kind), 2);  // the task answers
    }
}

TEST_F(SecurityEffectsTest, PasswordForAnUnknownNameGoesToTheCheckTaskLikeAnyOther) {
    // Both names go through the same expectations, so a branch that answered an unknown name early
    // would fail one pass.
    for (const char* name : {"Nobody", "Eng"}) {
        SCOPED_TRACE(name);
        write_id(0, name);
        calls().clear();
        EXPECT_EQ(write(591), kDone);
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);  // the task answers, for both
        EXPECT_EQ(calls(), std::vector<std::string>{"check 2 0"});
    }
}

TEST_F(SecurityEffectsTest, SigningNoteIsRecordedOnlyWhenSigningIsRequired) {
    // Signing user 3 and authorising user 1 differ, so "note 3 1" also fixes the order in which
    // they are passed on.
    log_in(kSlot, 1, 3);
    log_in(kSlot, 2, 1);
    set_text(ram()->signing_note, std::size(ram()->signing_note), "batch 7 released");
    EXPECT_EQ(write(597), kDone);
    EXPECT_TRUE(calls().empty());
    // This setting is the one thing changed between two identical writes, so the note can be put
    // down to it alone.
    recorder().management[ENUM_RequireSigning] = 1;
    EXPECT_EQ(write(597), kDone);
    EXPECT_EQ(calls(), std::vector<std::string>{"note 3 1 batch 7 released"});
}

TEST_F(SecurityEffectsTest, ApplySecurityLogsEveryConnectionOutOnlyWhenSetAndStagedDataIsWhole) {
    // The write comes from one slot, yet three are logged in, to show that applying security
    // reaches beyond the writer.
    for (const u8 slot : {u8{2}, u8{7}, u8{9}}) {
        log_in(slot, 0, 2);
        connectionSetSecurityStatus(slot, 0, 1);
    }
    ram()->apply_security = 0;
    EXPECT_EQ(write(598), kDone);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(connectionGetLoggedInUser(7, 0), 2);

    // With the flag set but the staged data invalid, the write is refused before anything is
    // applied. The flag still returns to 0, so a new attempt must set it again, and the sessions
    // stay logged in.
    recorder().staged_valid = false;
    ram()->apply_security = 1;
    EXPECT_EQ(write(598), EFFECT_REFUSED);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(ram()->apply_security, 0);
    EXPECT_EQ(connectionGetLoggedInUser(7, 0), 2);

    recorder().staged_valid = true;
    ram()->apply_security = 1;
    EXPECT_EQ(write(598), kDone);
    // The argument is 0 here, whereas the password test below expects the number of the logged-in
    // user.
    EXPECT_EQ(calls(), std::vector<std::string>{"apply 0"});
    EXPECT_EQ(ram()->apply_security, 0);
    for (const u8 slot : {u8{2}, u8{7}, u8{9}}) {
        EXPECT_EQ(connectionGetUser(slot, 0), 0);
        EXPECT_EQ(connectionGetLoggedInUser(slot, 0), 0);
        EXPECT_EQ(connectionGetSecurityStatus(slot, 0), 6);
    }
}

TEST_F(SecurityEffectsTest, ApplyPasswordReloadsTheWriterWhenTheNewPasswordIsLongEnough) {
    struct Case {
        const char* what;
        u8 flag;
        u16 logged_in;
        int staged_length;  // -1: no valid staged record
        u32 min_length;
        u8 result;
        // Expected calls in order: the staged length is asked for before the writer is applied, so
        // a refusal for length shows the first entry without the second.
        std::vector<std::string> calls;
    };
    // The limit is inclusive: 8 against a minimum of 8 is applied, 5 against 6 is refused. With a
    // minimum of 0 an empty password (length 0) passes, but a missing record (-1) doesn't. A zero
    // flag or no login answers kDone without asking for the length.
    const Case cases[] = {
        {"zero write", 0, 3, 8, 0, kDone, {}},
        {"nobody logged in", 1, 0, 8, 0, kDone, {}},
        {"long enough", 1, 3, 8, 8, kDone, {"staged length 3", "apply 3"}},
        {"too short", 1, 3, 5, 6, EFFECT_REFUSED, {"staged length 3"}},
        {"empty with no minimum", 1, 3, 0, 0, kDone, {"staged length 3", "apply 3"}},
        {"nothing staged", 1, 3, -1, 0, EFFECT_REFUSED, {"staged length 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls().clear();
        // The slot keeps its user from the case before, so it is reset here; otherwise "nobody
        // logged in" would run with user 3.
        connectionSetUser(kSlot, 0, 0);
        if (c.logged_in != 0) log_in(kSlot, 0, c.logged_in);
        recorder().staged_password_length = c.staged_length;
        recorder().management[ENUM_MinPasswordLength] = c.min_length;
        ram()->apply_password = c.flag;
        EXPECT_EQ(write(599), c.result);
        // The flag is back at 0 after a refusal as well as after success.
        EXPECT_EQ(ram()->apply_password, 0);
        EXPECT_EQ(calls(), c.calls);
    }
}

// Allocates one element more than the string has, which serves as the terminator. The cast to u8
// keeps a byte above 127 from being sign-extended when it is widened.
std::vector<char16be> text16(const std::string& s) {
    std::vector<char16be> t(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i) t[i] = static_cast<u8>(s[i]);
    return t;
}

TEST(ValidPassword, ComparesWholeTextsAndWipesTheCandidate) {
    struct Case {
        const char* candidate;
        const char* reference;
        u8 result;
    };
    // A prefix fails in both directions ("sec" and "secrets"), letter case counts, and an empty
    // text matches only an empty one.
    const Case cases[] = {
        {"secret", "secret", 1}, {"sec", "secret", 0}, {"secrets", "secret", 0},
        {"Secret", "secret", 0}, {"", "", 1},          {"", "x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " / " + c.reference);
        // Builds the candidate, a terminator and then "tail". For "sec" that is three letters, a
        // zero at index 3 and 't' at index 4, so the checks below can tell a wipe of the text from
        // one that runs past it.
        auto candidate = text16(std::string(c.candidate) + '\0' + "tail");
        const auto reference = text16(c.reference);
        EXPECT_EQ(valid_password(candidate.data(), reference.data()), c.result);
        // Checked for each case, so the candidate has to be wiped after a mismatch too.
        for (std::size_t i = 0; i <= std::string(c.candidate).size(); ++i) EXPECT_EQ(candidate[i].get(), 0);
        EXPECT_EQ(candidate[std::string(c.candidate).size() + 1].get(), 't');  // beyond the terminator
    }
}

}  // namespace
}  // namespace instrument_test
