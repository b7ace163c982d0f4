// What a user who may change only their own password may stage in the battery-backed copy, and
// applying such a one-user text.
#include <cstring>
#include <string>
#include <vector>

#include "access/security_services.h"
#include "base/be.h"
#include "encryption/full_encryption.h"
#include "nvmem/security_area.h"
#include "nvmem/volume_file.h"
#include "security_fixture.h"
#include "usertable/security_staging.h"
#include "usertable/security_startup.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"

namespace {

using SecurityStaging = SecurityTest;

constexpr u16 kOper = 5;

std::string scrambled(const char* password, u16 user) {
    CString text;
    FullEncryption::encryptToString(password, user, &text);
    return text.GetChar();
}

// Sections before the user's are empty: no whole table.
std::string one_user_text(u16 user, const char* name, const char* password, const std::string& extra = "") {
    std::string text = "SECURITY,2,1,7,1,0\n";
    for (u16 n = 0; n < user; ++n) text += "[1," + std::to_string(n) + "]\n" + (n == 2 ? extra : "");
    return text + "[1," + std::to_string(user) + "]\nEP," + scrambled(password, user) + "\nUN," + name +
           "\nPC,1800000000000\nAP,ENUM_AccountDisabled,1,EAP,ENUM_ForcePasswordChange,0\n[2]\n";
}

// The battery-backed form of a text (length word and zlib stream), the area left as it was.
std::vector<u8> copy_of(const std::string& text) {
    const std::vector<u8> before(sysReadSecurity(0), sysReadSecurity(0) + kSecuritySize);
    EXPECT_EQ(usersecurity::store_nvram_text(text), 0);
    const u8* area = sysReadSecurity(0);
    std::vector<u8> image(area, area + 4 + load_be<u32>(area));
    sysWriteSecurity(before.data(), 0, kSecuritySize, 0);
    return image;
}

class SecurityStagingTest : public SecurityStaging {
protected:
    void SetUp() override {
        SecurityStaging::SetUp();
        UserSecurityTable& t = security_table();
        t.user_count = 6;
        std::strcpy(t.users[4].password, "eng");
        std::strcpy(t.users[kOper].name, "oper");
        std::strcpy(t.users[kOper].password, "oper-pw1");
        t.users[kOper].permissions[ENUM_AccountDisabled] = 0;
        t.users[kOper].permissions[ENUM_EditOwnPassword] = 1;
        ASSERT_EQ(saveSecurityToNvram(t), 0);
        ASSERT_EQ(saveSecurityToFile(t), 0);
        security_ports::set_user_table(&usersecurity::user_table_hooks());
    }
    void TearDown() override {
        security_ports::set_user_table(nullptr);
        SecurityStaging::TearDown();
    }
    // The table in use with one change, as a whole text.
    template <typename Change>
    static std::string whole(Change change) {
        UserSecurityTable t = security_table();
        change(t);
        return writeSecurityStream(t);
    }
};

TEST_F(SecurityStagingTest, OnlyOnesOwnPasswordChangeMayBeLeftForTheNextStart) {
    struct Case {
        const char* what;
        std::string text;
        bool allowed;
    } cases[] = {
        {"one-user text", one_user_text(kOper, "oper", "new-pw"), true},
        {"the table as it is", whole([](UserSecurityTable&) {}), true},
        {"the table with one's own new password", whole([](UserSecurityTable& t) {
             std::strcpy(t.users[kOper].password, "new-pw");
             t.users[kOper].password_changed = 1.8e12;
             t.users[kOper].permissions[ENUM_ForcePasswordChange] = 1;
         }),
         true},
        {"the table with a right more",
         whole([](UserSecurityTable& t) { t.users[kOper].permissions[ENUM_FullConfiguration] = 1; }), false},
        {"the table with another's password",
         whole([](UserSecurityTable& t) { std::strcpy(t.users[4].password, "mine"); }), false},
        {"the table with another's name", whole([](UserSecurityTable& t) { std::strcpy(t.users[4].name, "x"); }),
         false},
        {"the table with a user less", whole([](UserSecurityTable& t) { t.user_count = 5; }), false},
        {"the table with a setting changed",
         whole([](UserSecurityTable& t) { t.management[ENUM_PasswordRetries] = 0; }), false},
        {"one-user text for another", one_user_text(4, "Engineer", "mine"), false},
        {"one-user text also changing another's password",
         one_user_text(kOper, "oper", "new-pw", "EP," + scrambled("mine", 2) + "\nUN,Supervisor\n"), false},
        {"one-user text also forcing another's password change",
         one_user_text(kOper, "oper", "new-pw", "AP,ENUM_AccountDisabled,1,EAP,ENUM_ForcePasswordChange,0\n"), false},
        {"no text at all", "garbage", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<u8> image = copy_of(c.text);
        EXPECT_EQ(usersecurity::own_password_staging_allowed(kOper, 0, image.data(), static_cast<u32>(image.size())),
                  c.allowed);
        // Written in pieces, the check sees the copy each piece leaves.
        bool every_piece = true;
        for (std::size_t at = 0; at < image.size(); at += 64) {
            const u32 n = static_cast<u32>(std::min<std::size_t>(64, image.size() - at));
            const bool ok =
                usersecurity::own_password_staging_allowed(kOper, static_cast<u32>(at), image.data() + at, n);
            every_piece = every_piece && ok;
            if (ok) sysWriteSecurity(image.data() + at, static_cast<u32>(at), n, 0);
        }
        EXPECT_EQ(every_piece, c.allowed);
        // The next start never loads more than the change.
        ASSERT_EQ(saveSecurityToNvram(security_table()), 0);
    }
    // Logged out, or a user number beyond the table: never.
    const std::vector<u8> own = copy_of(one_user_text(kOper, "oper", "new-pw"));
    EXPECT_FALSE(usersecurity::own_password_staging_allowed(0, 0, own.data(), static_cast<u32>(own.size())));
    EXPECT_FALSE(usersecurity::own_password_staging_allowed(USER_MAX, 0, own.data(), static_cast<u32>(own.size())));
    // The service answers the same.
    EXPECT_TRUE(may_stage_own_password(kOper, 0, own.data(), static_cast<u32>(own.size())));
    // A copy the next start passes over is harmless only while the file copy holds the table.
    ASSERT_TRUE(volume_file::replace(SECURITY_FILE_PATH, {1, 2, 3}));
    EXPECT_FALSE(usersecurity::own_password_staging_allowed(kOper, 0, own.data(), 64));
}

TEST_F(SecurityStagingTest, AOneUserTextAppliesThatUsersPasswordOnly) {
    ASSERT_EQ(usersecurity::store_nvram_text(one_user_text(kOper, "oper", "new-pw")), 0);
    EXPECT_FALSE(staged_security_valid());  // no whole table: the next start takes the file
    apply_new_security_from_nvram(0);
    EXPECT_STREQ(security_table().users[kOper].password, "oper-pw1");
    apply_new_security_from_nvram(kOper);
    EXPECT_STREQ(security_table().users[kOper].password, "new-pw");
    EXPECT_EQ(security_table().users[kOper].password_changed, 1800000000000.0);
    EXPECT_EQ(security_table().user_count, 6);
    EXPECT_STREQ(security_table().users[4].password, "eng");
    // Both copies now hold the whole table with the change.
    setDefaultSecurity(&security_table());
    initialise_security();
    EXPECT_STREQ(security_table().users[kOper].password, "new-pw");
    EXPECT_STREQ(security_table().users[4].password, "eng");
    // A one-user text that breaks in the user's own section changes nothing.
    std::string broken = one_user_text(kOper, "oper", "other-pw");
    broken.replace(broken.find("UN,oper\n"), 8, "");
    ASSERT_EQ(usersecurity::store_nvram_text(broken), 0);
    apply_new_security_from_nvram(kOper);
    EXPECT_STREQ(security_table().users[kOper].password, "new-pw");
}

}  // namespace
