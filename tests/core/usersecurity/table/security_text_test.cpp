// The security text: writer to parser round trip, the malformed-text table, forced permissions,
// section numbering, settings lines and the one-user parse.
#include <cstring>
#include <string>

#include "encryption/full_encryption.h"
#include "security_fixture.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"

namespace {

using SecurityText = SecurityTest;

// Replaces the first match only and takes the text by value, so the caller's copy stays whole for
// the next case. The piece looked for may span several lines. When it isn't found, the test is
// marked failed and the text comes back unchanged, instead of replace() being called with npos and
// throwing.
std::string replace_line(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Every call hands out the same static table, wiped and set to the defaults again. A pointer from
// an earlier call therefore sees the new contents, and whatever is to be compared must be checked
// or copied before the next call.
UserSecurityTable* fresh() {
    static UserSecurityTable table;
    std::memset(&table, 0, sizeof table);
    table.lockdown = 1;
    setDefaultSecurity(&table);
    return &table;
}

// Adds users 5 and 6 to the five the table starts with and gives user 5 a value in nearly every
// field, so that a field lost or swapped between writer and parser shows up in the round trip.
void fill(UserSecurityTable& t) {
    t.user_count = 7;
    // Users 0 and 3 as a loaded text leaves them (the rules a text cannot override).
    t.users[0].permissions[ENUM_AccountDisabled] = 0;
    // The parser forces these to 1 for user 3. The round trip compares whole permission arrays
    // with memcmp, so a 0 left here would come back as 1 and look like a difference.
    for (u8 p :
         {ENUM_EditAllPasswords, ENUM_FullConfiguration, ENUM_EditAccessPermissions, ENUM_Signing, ENUM_Authorising})
        t.users[3].permissions[p] = 1;
    std::strcpy(t.users[4].password, "Eng1neer!");
    // A byte above 0x7F must pass through unchanged. The hex escape ends at the "o" because that
    // is no hex digit; a following letter from a to f would be swallowed into it.
    std::strcpy(t.users[5].name, "Amelie Fran\xE7oise");
    std::strcpy(t.users[5].password, "12345678901234567890");
    std::strcpy(t.users[5].remote_password, "ftp pw");
    std::strcpy(t.users[5].domain, "corp.example.test");
    // Thirteen digits, more than the six that default floating-point formatting keeps: that would
    // write 1.73449e+12 and lose the last 123456.
    t.users[5].password_changed = 1734490123456.0;
    t.users[5].remote_enabled = 1;
    t.users[5].permissions[ENUM_AccountDisabled] = 0;
    t.users[5].permissions[ENUM_Signing] = 1;
    t.users[5].permissions[ENUM_WebServer] = 1;
    std::strcpy(t.users[6].name, "x");
    // Above 2,147,483,647, so a pass through a signed 32-bit number on the way out or back would
    // show.
    t.header_value = 4000000000u;
    t.management[ENUM_PasswordRetries] = 3;
    t.management[ENUM_PasswordsExpire] = 90;
}

TEST_F(SecurityText, WrittenTextReadsBackTheSameTable) {
    UserSecurityTable& t = security_table();
    fill(t);
    t.users[5].failed_logins = 2;
    revision = 41;
    const std::string text = writeSecurityStream(t);
    // rfind with position 0 can only match at the very start, which makes this a "starts with"
    // check. The fourth field is the revision and the last is header_value.
    EXPECT_EQ(text.rfind("SECURITY,2,1,41,1,4000000000\n", 0), 0u);
    EXPECT_NE(text.find("PC,1734490123456\n"), std::string::npos);    // full precision
    EXPECT_EQ(text.find("12345678901234567890"), std::string::npos);  // passwords never in clear
    EXPECT_EQ(text.back(), '\n');
    // The revision lives outside the table, so it is cleared here; the 41 seen after the parse can
    // then only have come from the text's header.
    revision = 0;
    UserSecurityTable* back = fresh();
    ASSERT_EQ(parseSecurityStream(back, text, false), 0);
    EXPECT_EQ(revision, 41);
    EXPECT_EQ(back->user_count, 7);
    EXPECT_EQ(back->header_value, 4000000000u);
    for (u16 u = 0; u < 7; ++u) {
        const UserRecord &a = t.users[u], &b = back->users[u];
        EXPECT_STREQ(a.name, b.name);
        EXPECT_STREQ(a.password, b.password);
        EXPECT_STREQ(a.remote_password, b.remote_password);
        EXPECT_STREQ(a.domain, b.domain);
        EXPECT_EQ(a.password_changed, b.password_changed);
        EXPECT_EQ(a.remote_enabled, b.remote_enabled);
        EXPECT_EQ(b.failed_logins, 0);  // a parsed text clears the counter
        EXPECT_EQ(std::memcmp(a.permissions, b.permissions, USER_PERMISSIONS), 0) << u;
    }
    EXPECT_EQ(std::memcmp(t.management, back->management, sizeof t.management), 0);
    EXPECT_EQ(back->lockdown, 0);  // the Engineer has a password now
    // Walks the text line by line, measuring each without its line feed. It relies on the final
    // line feed checked above: with none, find would give npos, npos + 1 would wrap to 0 and the
    // walk would start over.
    for (std::size_t at = 0, next; at < text.size(); at = next + 1) {
        next = text.find('\n', at);
        EXPECT_LE(next - at, SECURITY_LINE_MAX);
    }
}

// Each case spoils one thing in a good text. The over-long lines hold 101 and 100 characters,
// while the text at the end with a line of 99 passes, which pins the limit from both sides.
TEST_F(SecurityText, MalformedTextsAreInvalid) {
    // The header edits below look for "SECURITY,2,1,7,1,0", so they depend on the fixture starting
    // at revision 7 with a header value of 0.
    const std::string good = writeSecurityStream(security_table());
    // User 2's section alone, up to the start of user 3's. Permission lines read the same in every
    // section and replace_line takes the first match, so the edit is made inside this slice and
    // the slice is then put back into the whole text.
    const std::string section2 = good.substr(good.find("[1,2]"), good.find("[1,3]") - good.find("[1,2]"));
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"four-field header", replace_line(good, "SECURITY,2,1,7,1,0", "SECURITY,2,1,7,1")},
        {"no header", good.substr(good.find('\n') + 1)},
        {"section gap", replace_line(good, "[1,2]", "[1,3]")},
        {"first section not 0", replace_line(good, "[1,0]", "[1,1]")},
        {"section number missing", replace_line(good, "[1,2]", "[1,x]")},
        {"missing UN", replace_line(good, "UN,Supervisor\n", "")},
        {"missing Account Disabled",
         replace_line(good, section2, replace_line(section2, "AP,ENUM_AccountDisabled,1\n", ""))},
        {"only the extra Account Disabled",
         replace_line(good, section2,
                      replace_line(section2, "AP,ENUM_AccountDisabled,1\n",
                                   "AP,ENUM_AccountDisabled,1,EAP,ENUM_AccountDisabled,1\n"))},
        {"over-long line", replace_line(good, "UN,Operator\n", "UN,Operator" + std::string(90, 'x') + "\n")},
        {"bad EP", replace_line(good, "[1,1]\nEP,\n", "[1,1]\nEP,QQQQ\n")},
        {"EP of another user", replace_line(
                                   good, "[1,1]\nEP,\n",
                                   "[1,1]\nEP," +
                                       [] {
                                           // Encrypted for user 2 but placed in user 1's section:
                                           // the string is well formed, yet the parser must refuse
                                           // it because the password is tied to the user's number.
                                           // The result is copied into a std::string before s goes
                                           // out of scope.
                                           CString s;
                                           FullEncryption::encryptToString("pw", 2, &s);
                                           return std::string(s.GetChar());
                                       }() +
                                       "\n")},
        {"no [2]", good.substr(0, good.find("[2]"))},
        {"unknown section", replace_line(good, "[2]", "[3]")},
        {"over-long settings line", good + std::string(100, 's') + "\n"},
        {"no sections", "SECURITY,2,1,7,1,0\n[2]\n"},
    };
    // Each text is parsed once without a table, which only checks it, and once into a real table.
    // Both ways must give the same verdict and leave the revision alone.
    for (const Case& c : cases) {
        revision = 7;
        EXPECT_EQ(parseSecurityStream(nullptr, c.text, false), 1) << c.what;
        EXPECT_EQ(parseSecurityStream(fresh(), c.text, false), 1) << c.what;
        EXPECT_EQ(revision, 7) << c.what;
    }
    // A line of exactly 99 characters is fine.
    EXPECT_EQ(
        parseSecurityStream(nullptr, replace_line(good, "UN,Operator\n", "UN," + std::string(96, 'o') + "\n"), false),
        0);
}

// Without a table the parser only judges the text: even with auditing asked for, it records
// nothing and leaves the revision at 3. The same text parsed into a table then brings in revision
// 99, which shows that the header did hold something to take.
TEST_F(SecurityText, CheckingATextChangesNothing) {
    revision = 3;
    std::string text = writeSecurityStream(security_table());
    text = replace_line(text, "SECURITY,2,1,3,", "SECURITY,2,1,99,");
    ASSERT_EQ(parseSecurityStream(nullptr, text, true), 0);
    EXPECT_EQ(revision, 3);
    EXPECT_TRUE(audits.empty());
    ASSERT_EQ(parseSecurityStream(fresh(), text, false), 0);
    EXPECT_EQ(revision, 99);
}

TEST_F(SecurityText, ForcedPermissionsAndSectionNumbers) {
    UserSecurityTable& t = security_table();
    // The writer writes records as they stand; the reader applies the rules a text cannot override.
    t.users[0].permissions[ENUM_WebServer] = 1;
    // The written text now goes against the rules on purpose: user 0 is disabled, user 3 lacks
    // Signing, and users 0 to 4 all have Web Server. After the parse only the section written for
    // user 4 keeps Web Server.
    t.users[0].permissions[ENUM_AccountDisabled] = 1;
    t.users[1].permissions[ENUM_WebServer] = 1;
    t.users[2].permissions[ENUM_WebServer] = 1;
    t.users[3].permissions[ENUM_WebServer] = 1;
    t.users[4].permissions[ENUM_WebServer] = 1;
    t.users[3].permissions[ENUM_Signing] = 0;
    std::string text = writeSecurityStream(t);
    // A number past the end of the table is not refused as a gap, unlike [1,3] in place of [1,2].
    // It is brought down to the last record, 499, so the Engineer's section lands there instead of
    // in user 4.
    text = replace_line(text, "[1,4]", "[1,600]");
    UserSecurityTable* back = fresh();
    ASSERT_EQ(parseSecurityStream(back, text, false), 0);
    EXPECT_EQ(back->users[3].permissions[ENUM_FullConfiguration], 1);
    EXPECT_EQ(back->users[3].permissions[ENUM_Signing], 1);
    EXPECT_EQ(back->users[3].permissions[ENUM_WebServer], 0);
    EXPECT_EQ(back->users[1].permissions[ENUM_WebServer], 0);
    EXPECT_EQ(back->users[0].permissions[ENUM_WebServer], 0);
    EXPECT_EQ(back->users[0].permissions[ENUM_AccountDisabled], 0);
    EXPECT_EQ(back->users[2].permissions[ENUM_WebServer], 0);
    EXPECT_EQ(back->users[3].permissions[ENUM_EditAllPasswords], 1);
    EXPECT_EQ(back->users[3].permissions[ENUM_EditAccessPermissions], 1);
    EXPECT_EQ(back->users[3].permissions[ENUM_Authorising], 1);
    EXPECT_EQ(back->users[499].permissions[ENUM_WebServer], 1);  // user 4's section, filled into 499
    // Section 600 fills user 499, so the count becomes 500.
    EXPECT_EQ(back->user_count, 500);
    EXPECT_STREQ(back->users[499].name, "Engineer");
    // Sections 0 to 4 of a plain text give five users; the password field is keyed by number.
    UserSecurityTable* five = fresh();
    // Set to a wrong count first, because the defaults already hold five users; the 5 below then
    // has to come from the sections read.
    five->user_count = 2;
    ASSERT_EQ(parseSecurityStream(five, writeSecurityStream(security_table()), false), 0);
    EXPECT_EQ(five->user_count, 5);
}

// Values the parser cannot use are handled in two ways: a time that is no number becomes 0, while
// a setting that is no number or is out of range keeps what the table held. Neither makes the text
// invalid.
TEST_F(SecurityText, TimesSettingsAndTheLastLine) {
    std::string text = writeSecurityStream(security_table());
    // "PC,0" can occur in several sections, so the match runs from the section's own heading to
    // reach user 1's line and no other.
    text = replace_line(text, "[1,1]\nEP,\nER,\nUN,Operator\nFN,Operator\nDN,\nPC,0",
                        "[1,1]\nEP,\nER,\nUN,Operator\nFN,Operator\nDN,\nPC,1.73449e+12");
    text = replace_line(text, "[1,2]\nEP,\nER,\nUN,Supervisor\nFN,Supervisor\nDN,\nPC,0",
                        "[1,2]\nEP,\nER,\nUN,Supervisor\nFN,Supervisor\nDN,\nPC,z");
    text = replace_line(text, "ENUM_PasswordRetries,5", "ENUM_PasswordRetries,many");
    text = replace_line(text, "ENUM_LoginTimeout,15", "ENUM_LoginTimeout,70000");
    // The value is turned from 1 to 0 as well as losing its line feed. If the parser dropped an
    // unfinished last line, the table would still hold the default 1.
    text = replace_line(text, "ENUM_EnableAuditTrail,1\n", "ENUM_EnableAuditTrail,0");  // no line feed at the end
    UserSecurityTable* back = fresh();
    // A value other than 0, so the 0.0 expected below shows that the parser wrote the field and
    // did not merely leave it alone.
    back->users[2].password_changed = 5;
    ASSERT_EQ(parseSecurityStream(back, text, false), 0);
    EXPECT_EQ(back->users[1].password_changed, 1734490000000.0);
    EXPECT_EQ(back->users[2].password_changed, 0.0);
    EXPECT_EQ(back->management[ENUM_PasswordRetries], 5);   // not a number: kept
    EXPECT_EQ(back->management[ENUM_LoginTimeout], 15);     // out of range: kept
    EXPECT_EQ(back->management[ENUM_EnableAuditTrail], 0);  // the last line counts
    // A text stops at its first NUL.
    std::string cut = writeSecurityStream(security_table());
    // The NUL goes just ahead of the settings heading, so the part that is read ends without a [2]
    // section and is refused for that.
    cut.insert(cut.find("[2]"), 1, '\0');
    EXPECT_EQ(parseSecurityStream(nullptr, cut, false), 1);
}

// Password-changed times: a time is taken only when the line the writer gives it fits, so what is
// saved reads back at the next start; one outside that range makes the text invalid.
TEST_F(SecurityText, PasswordChangedTimesRoundTripOrAreRefused) {
    // The limits follow from a line of 99 characters. 1e95 written in full has 96 digits, and
    // "PC," makes 99, so it fits; 1e96 needs 100. A minus sign uses one place, so -9.99999e94 is
    // the widest negative here and -1e95 is refused. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so it loads as the even neighbour below it. The loaded value counts only for
    // accepted cases.
    struct Case {
        const char* text;  // after "PC,"
        bool accepted;
        f64 loaded;
    } cases[] = {
        {"0", true, 0.0},
        {"1.73449e+12", true, 1734490000000.0},
        {"1734490123456", true, 1734490123456.0},
        {"1734490123456.4", true, 1734490123456.0},  // whole milliseconds, as written
        {"-1", true, -1.0},
        {"9007199254740993", true, 9007199254740992.0},
        {"1e+95", true, 1e95},
        {"9.99999e+95", true, 9.99999e95},  // the widest line that fits
        {"-9.99999e+94", true, -9.99999e94},
        {"1e+96", false, 0},  // one digit more than a line holds
        {"-1e+95", false, 0},
        {"1e100", false, 0},
        {"1e308", false, 0},
        {"inf", false, 0},
        {"-inf", false, 0},
        {"nan", true, 0.0},  // not a time: read as never set, like a letter
        {"z", true, 0.0},
    };
    const std::string good = writeSecurityStream(security_table());
    const std::string from = "[1,1]\nEP,\nER,\nUN,Operator\nFN,Operator\nDN,\nPC,0\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = replace_line(
            good, from, "[1,1]\nEP,\nER,\nUN,Operator\nFN,Operator\nDN,\nPC," + std::string(c.text) + "\n");
        UserSecurityTable* back = fresh();
        // An unusable time has to be refused by the check without a table, by the full load and by
        // the one-user parse alike, or a text could pass the check and then fail when applied.
        if (!c.accepted) {
            EXPECT_EQ(parseSecurityStream(nullptr, text, false), 1);
            EXPECT_EQ(parseSecurityStream(back, text, false), 1);
            EXPECT_EQ(parseSecurityUserRecord(back, text, false, 1), 1);
            continue;
        }
        ASSERT_EQ(parseSecurityStream(back, text, false), 0);
        EXPECT_EQ(back->users[1].password_changed, c.loaded);
        // This is the same static table as back, wiped again, which is why back's time is checked
        // first. From here on back points at what the one-user parse produced, and that is what
        // gets saved below.
        UserSecurityTable* one = fresh();
        ASSERT_EQ(parseSecurityUserRecord(one, text, false, 1), 0);
        EXPECT_EQ(one->users[1].password_changed, c.loaded);
        // Saved in both copies, both read back the same time.
        ASSERT_EQ(saveSecurityToNvram(*back), 0);
        ASSERT_EQ(saveSecurityToFile(*back), 0);
        // Taken out before fresh() wipes the table it is read from. Each copy is then loaded into
        // a freshly set table, so the time found there must come from that copy.
        const f64 saved = back->users[1].password_changed;
        back = fresh();
        ASSERT_EQ(loadSecurityFromNvram(back, 0, false), 0);
        EXPECT_EQ(back->users[1].password_changed, saved);
        back = fresh();
        ASSERT_EQ(loadSecurityFromFile(back, false), 0);
        EXPECT_EQ(back->users[1].password_changed, saved);
    }
}

// Applying the filled table over the defaults must record the password change with its flag set
// but without the password, in the old value as well as the new. The change from five users to
// seven is recorded under "Management", not under a user.
TEST_F(SecurityText, ChangesAreAuditedAndPasswordsNeverShown) {
    UserSecurityTable& t = security_table();
    fill(t);
    const std::string text = writeSecurityStream(t);
    UserSecurityTable* back = fresh();
    ASSERT_EQ(parseSecurityStream(back, text, true), 0);
    bool saw_password = false, saw_users = false;
    for (const AuditRecord& a : audits) {
        EXPECT_EQ(a.now.find("Eng1neer"), std::string::npos);
        EXPECT_EQ(a.old.find("Eng1neer"), std::string::npos);
        if (a.label == "Password Changed" && a.user == "Engineer") {
            saw_password = true;
            EXPECT_TRUE(a.password);
        }
        if (a.label == "Users") {
            saw_users = true;
            EXPECT_EQ(a.user, "Management");
            EXPECT_EQ(a.now, "7");
        }
    }
    EXPECT_TRUE(saw_password);
    EXPECT_TRUE(saw_users);
    audits.clear();
    ASSERT_EQ(parseSecurityStream(back, text, true), 0);  // the same text again changes nothing
    EXPECT_TRUE(audits.empty());
}

// The first text applied over the defaults (an instrument leaving lockdown) records what it
// changed, not the permissions users 0 and 3 hold by rule whatever their default record says.
TEST_F(SecurityText, TheFirstTextOverTheDefaultsRecordsOnlyItsChanges) {
    UserSecurityTable& t = security_table();
    UserSecurityTable staged = t;
    std::strcpy(staged.users[4].password, "Eng1neer!");
    ASSERT_EQ(parseSecurityStream(&t, writeSecurityStream(staged), true), 0);
    // ASSERT rather than EXPECT, so the test stops here instead of indexing an empty vector on the
    // next line.
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].user, "Engineer");
    EXPECT_EQ(audits[0].label, "Password Changed");
    EXPECT_EQ(t.users[3].permissions[ENUM_FullConfiguration], 1);  // held by rule all the same
    EXPECT_EQ(t.users[0].permissions[ENUM_AccountDisabled], 0);
}

// Every record of a user's section names that user, a new user (whose password lines come before
// the name) too, and every permission by its text.
TEST_F(SecurityText, RecordsNameTheUserAndThePermission) {
    UserSecurityTable& t = security_table();
    ASSERT_EQ(parseSecurityStream(&t, writeSecurityStream(t), false), 0);  // as a loaded text leaves users 0 and 3
    UserSecurityTable staged = t;
    staged.user_count = 6;
    std::strcpy(staged.users[5].name, "Fred");
    std::strcpy(staged.users[5].password, "Fred-pass1");
    std::strcpy(staged.users[5].remote_password, "Fred-pass1");
    staged.users[5].permissions[ENUM_AccountDisabled] = 0;
    staged.users[5].permissions[ENUM_EditOwnPassword] = 1;
    ASSERT_EQ(parseSecurityStream(&t, writeSecurityStream(staged), true), 0);
    bool password = false, remote = false;
    for (const AuditRecord& a : audits) {
        // The change of user count belongs to "Management", so it is left out of the check that
        // every other record names Fred.
        if (a.label == "Users") continue;
        EXPECT_EQ(a.user, "Fred") << a.label;
        password = password || (a.label == "Password Changed" && a.password);
        remote = remote || (a.label == "Remote Password Changed" && a.password);
    }
    EXPECT_TRUE(password);
    EXPECT_TRUE(remote);

    audits.clear();
    // Taken again from the live table, which now holds Fred, so that the new password is the only
    // difference and exactly one record is due.
    staged = t;
    std::strcpy(staged.users[5].password, "Fred-pass2");
    const std::string changed = writeSecurityStream(staged);
    ASSERT_EQ(parseSecurityUserRecord(&t, changed, true, 5), 0);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].user, "Fred");
    EXPECT_EQ(audits[0].label, "Password Changed");

    // Indexed by permission number, so the order must match the numbering that the loop below
    // walks. An entry left out at the end would be a null pointer.
    const char* const texts[USER_PERMISSIONS] = {"Account Disabled",
                                                 "Edit All Passwords",
                                                 "Edit Own Passwords",
                                                 "Change Alarm Setpoints",
                                                 "Alarm Acknowledge",
                                                 "Set Clock",
                                                 "Adjust",
                                                 "Archiving Control",
                                                 "Full Configuration",
                                                 "Edit Access Permissions",
                                                 "Batch Control",
                                                 "Signing",
                                                 "Authorising",
                                                 "Edit Output Channel Default",
                                                 "Force Password Change",
                                                 "Enter Batch Data",
                                                 "Web Server"};
    // Each pass clears one permission directly in the live table, which records nothing, then
    // applies a text that has it set. Permissions from earlier passes stay set in both tables, so
    // one record is due each time.
    for (u8 p = 0; p < USER_PERMISSIONS; ++p) {
        t.users[5].permissions[p] = 0;
        staged = t;
        staged.users[5].permissions[p] = 1;
        audits.clear();
        ASSERT_EQ(parseSecurityStream(&t, writeSecurityStream(staged), true), 0);
        // Cast to int because a u8 would be printed as a character instead of a number.
        ASSERT_EQ(audits.size(), 1u) << int(p);
        EXPECT_EQ(audits[0].user, "Fred") << int(p);
        EXPECT_EQ(audits[0].label, texts[p]) << int(p);
        EXPECT_EQ(audits[0].old + ">" + audits[0].now, "0>1") << int(p);
    }
}

// Puts the records into one text, a line each in the order they were made, so a single comparison
// covers content, order and count. The password flag is not included and has to be checked
// separately.
std::string records(const std::vector<AuditRecord>& audits) {
    std::string text;
    for (const AuditRecord& a : audits) text += a.user + ", " + a.label + " " + a.old + ">" + a.now + "\n";
    return text;
}

// A user the text no longer holds is recorded under its own name as it goes, and leaves nothing
// behind: a user added later in its place is recorded as the first one was, not as a rename of the
// removed one that lost its permissions.
TEST_F(SecurityText, ARemovedUserIsNamedAndLeavesNothingToItsPlace) {
    UserSecurityTable& t = security_table();
    ASSERT_EQ(parseSecurityStream(&t, writeSecurityStream(t), false), 0);  // as a loaded text leaves users 0 and 3
    // The table as it was before Fred. Its text, applied later, is what removes him.
    const UserSecurityTable five = t;
    UserSecurityTable staged = t;
    staged.user_count = 6;
    std::strcpy(staged.users[5].name, "Fred");
    std::strcpy(staged.users[5].password, "Fred-pass1");
    std::strcpy(staged.users[5].remote_password, "Fred-pass1");
    std::strcpy(staged.users[5].domain, "corp.example.test");
    staged.users[5].remote_enabled = 1;
    staged.users[5].permissions[ENUM_AccountDisabled] = 0;
    staged.users[5].permissions[ENUM_EditOwnPassword] = 1;
    const std::string added = writeSecurityStream(staged);
    ASSERT_EQ(parseSecurityStream(&t, added, true), 0);
    // Copied because audits is cleared before the removal; the second adding of Fred has to give
    // these same records.
    const std::vector<AuditRecord> first = audits;

    staged = t;
    // Permissions that the text in "added" does not have. If the removal left them behind, adding
    // Fred again would record "Signing 1>0" and the like, which the first adding did not.
    for (u8 p : {ENUM_FullConfiguration, ENUM_Signing, ENUM_WebServer}) staged.users[5].permissions[p] = 1;
    ASSERT_EQ(parseSecurityStream(&t, writeSecurityStream(staged), true), 0);
    audits.clear();
    ASSERT_EQ(parseSecurityStream(&t, writeSecurityStream(five), true), 0);
    // Fred stays the named user even in the records after his name has gone. The emptied place
    // ends up disabled, hence 0>1 for Account Disabled. A password record has the same form for a
    // removal as for a change, an empty old value and asterisks for the new, and the user count
    // comes last.
    EXPECT_EQ(records(audits),
              "Fred, User Id Fred>\n"
              "Fred, Domain Name Changed corp.example.test>\n"
              "Fred, Password Changed >********\n"
              "Fred, Remote Password Changed >********\n"
              "Fred, Remote Connection Enable Changed 1>0\n"
              "Fred, Account Disabled 0>1\n"
              "Fred, Edit Own Passwords 1>0\n"
              "Fred, Full Configuration 1>0\n"
              "Fred, Signing 1>0\n"
              "Fred, Web Server 1>0\n"
              "Management, Users 6>5\n");
    // The search also matches "Remote Password Changed", so both password records must carry the
    // flag and no other record may.
    for (const AuditRecord& a : audits) EXPECT_EQ(a.password, a.label.find("Password Changed") != std::string::npos);

    audits.clear();
    ASSERT_EQ(parseSecurityStream(&t, added, true), 0);
    EXPECT_EQ(records(audits), records(first));
}

// The staged text changes user 5 in several ways and also touches user 6 and a setting. The
// one-user parse takes just the password, its time and Force Password Change, and clears the
// failed logins; the name, Signing, user 6 and the settings stay as they were.
TEST_F(SecurityText, OneUserParseTakesOnlyThatUsersPasswordChange) {
    UserSecurityTable& t = security_table();
    fill(t);
    UserSecurityTable staged = t;
    std::strcpy(staged.users[5].password, "new secret");
    std::strcpy(staged.users[5].name, "renamed");
    staged.users[5].password_changed = 1800000000000.0;
    staged.users[5].permissions[ENUM_ForcePasswordChange] = 1;
    staged.users[5].permissions[ENUM_Signing] = 0;
    std::strcpy(staged.users[6].password, "other");
    staged.management[ENUM_PasswordRetries] = 9;
    const std::string text = writeSecurityStream(staged);
    t.users[5].failed_logins = 4;
    // Set after the text was written, so its header holds another number. The 11 expected below is
    // therefore the live revision plus one, not a value taken from the text.
    revision = 10;
    ASSERT_EQ(parseSecurityUserRecord(&t, text, true, 5), 0);
    EXPECT_STREQ(t.users[5].password, "new secret");
    EXPECT_EQ(t.users[5].password_changed, 1800000000000.0);
    EXPECT_EQ(t.users[5].permissions[ENUM_ForcePasswordChange], 1);
    EXPECT_EQ(t.users[5].failed_logins, 0);
    EXPECT_STREQ(t.users[5].name, "Amelie Fran\xE7oise");
    EXPECT_EQ(t.users[5].permissions[ENUM_Signing], 1);
    EXPECT_STREQ(t.users[6].password, "");
    EXPECT_EQ(t.management[ENUM_PasswordRetries], 3);
    EXPECT_EQ(revision, 11);  // changes were audited: the revision moves on
    ASSERT_EQ(parseSecurityUserRecord(&t, text, true, 5), 0);
    EXPECT_EQ(revision, 11);  // nothing changed the second time
    // Section numbering is checked over the whole text, so a break at user 3 refuses it even when
    // user 5 is asked for. A missing name line counts only in the section of the user asked for.
    EXPECT_EQ(parseSecurityUserRecord(&t, replace_line(text, "[1,3]", "[1,4]"), true, 5), 1);
    EXPECT_EQ(parseSecurityUserRecord(&t, replace_line(text, "UN,renamed\n", ""), true, 5), 1);
    EXPECT_EQ(parseSecurityUserRecord(&t, replace_line(text, "UN,x\n", ""), true, 5), 0);  // another user's section
}

// One table takes the texts in turn, so lockdown has to go down and come back up with the
// password; a parser that could only clear it would fail at the second step.
TEST_F(SecurityText, LockdownFollowsTheEngineersPassword) {
    UserSecurityTable& t = security_table();
    const std::string empty_pw = writeSecurityStream(t);
    std::strcpy(t.users[4].password, "set");
    const std::string with_pw = writeSecurityStream(t);
    UserSecurityTable* back = fresh();
    ASSERT_EQ(parseSecurityStream(back, with_pw, false), 0);
    EXPECT_EQ(back->lockdown, 0);
    ASSERT_EQ(parseSecurityStream(back, empty_pw, false), 0);
    EXPECT_EQ(back->lockdown, 1);
    // An Engineer disabled before the text is read is no lockdown.
    back->users[4].permissions[ENUM_AccountDisabled] = 1;
    ASSERT_EQ(parseSecurityStream(back, empty_pw, false), 0);
    EXPECT_EQ(back->lockdown, 0);
}

}  // namespace
