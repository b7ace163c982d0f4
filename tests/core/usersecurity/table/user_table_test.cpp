// The user table's defaults and accessors.
#include <cstring>

#include "access/security_services.h"
#include "security_fixture.h"
#include "usertable/security_startup.h"

namespace {

using UserTable = SecurityTest;

// Nothing is set up here, so the values checked are those the fixture leaves in the table. Some
// are read through userGetPermission and others straight from the records, which covers both the
// stored defaults and the accessor.
TEST_F(UserTable, DefaultsGiveFiveUsersAndTheEngineerUnlocked) {
    const UserSecurityTable& t = security_table();
    EXPECT_EQ(t.user_count, 5);
    EXPECT_EQ(t.header_value, 0u);
    for (u16 u = 1; u <= 3; ++u) {
        EXPECT_EQ(userGetPermission(u, ENUM_AccountDisabled), 1) << u;
        EXPECT_EQ(userGetPermission(u, ENUM_ForcePasswordChange), 1) << u;
        EXPECT_EQ(userGetPermission(u, ENUM_EditOwnPassword), 1) << u;
        EXPECT_EQ(userGetPermission(u, ENUM_FullConfiguration), 0) << u;
    }
    for (u8 p = 0; p < USER_PERMISSIONS; ++p) {
        // User 4 holds each permission in the loop except these three. Adding a permission to the
        // enumeration makes this loop expect it to be granted to user 4 by default, unless it is
        // excluded here as well.
        const bool held = p != ENUM_AccountDisabled && p != ENUM_ForcePasswordChange && p != ENUM_WebServer;
        EXPECT_EQ(userGetPermission(4, p), held ? 1 : 0) << int(p);
    }
    EXPECT_STREQ(t.users[4].password, "");
    EXPECT_EQ(t.users[499].permissions[ENUM_AccountDisabled], 1);  // records beyond the count too
    const u16 expected[8] = {0, 5, 0, 15, 3, 0, 0, 1};
    for (u8 s = 0; s < 8; ++s) EXPECT_EQ(t.management[s], expected[s]);
}

TEST_F(UserTable, DefaultNamesByLanguage) {
    // Names are compared byte by byte. \xE9 is é as the single Latin-1 byte, not the two bytes
    // UTF-8 would use, so saving these strings as plain UTF-8 text would change the expected
    // value.
    struct Case {
        u8 language;
        const char* names[5];
    } cases[] = {
        {0, {"Logged Out", "Operator", "Supervisor", "Admin.local", "Engineer"}},
        {1, {"Invit\xE9", "Exploitation", "Superviseur", "Admin.local", "Ing\xE9nieur"}},
        {2, {"Logged Out", "Bediener", "Supervisor", "Admin.local", "Ingenieur"}},
        {3, {"Minimo", "Operatore", "Supervisore", "Admin.local", "Configurazione"}},
        {4, {"Selec. nivel", "Operador", "Supervisor", "Admin.local", "Ingenieria"}},
    };
    for (const Case& c : cases) {
        // The language has to be chosen before the table is refilled, and each round overwrites
        // the names of the one before.
        language = c.language;
        setDefaultSecurity(&security_table());
        for (u16 u = 0; u < 5; ++u) EXPECT_EQ(getUserName(u), c.names[u]) << int(c.language) << " " << u;
    }
}

TEST_F(UserTable, SpecialUsersAndBounds) {
    UserSecurityTable& t = security_table();
    // The rights are stored directly in the record, so a 0 below comes from the accessor and not
    // from the data. User 0 is refused full configuration and is never reported as disabled,
    // whatever is stored, while SetClock is answered as stored.
    t.users[0].permissions[ENUM_FullConfiguration] = 1;
    t.users[0].permissions[ENUM_AccountDisabled] = 1;
    t.users[0].permissions[ENUM_SetClock] = 1;
    EXPECT_EQ(userGetPermission(0, ENUM_FullConfiguration), 0);
    EXPECT_EQ(userGetPermission(0, ENUM_AccountDisabled), 0);
    EXPECT_EQ(userGetPermission(0, ENUM_SetClock), 1);
    t.users[5].permissions[ENUM_AlarmAcknowledge] = 1;  // beyond the count
    EXPECT_EQ(userGetPermission(5, ENUM_AlarmAcknowledge), 0);
    EXPECT_EQ(userGetPermission(4, 17), 0);
    EXPECT_EQ(userGetPermission(60000, 4), 0);
    EXPECT_EQ(getUserName(5), "");
    EXPECT_EQ(getUserName(65535), "");
    EXPECT_EQ(getUserRemoteConnectionEnabled(5000), 0);
}

TEST_F(UserTable, LookupByNameTakesTheLastMatchAndNeverAnEmptyName) {
    UserSecurityTable& t = security_table();
    // Raising the count to 8 brings records 5 to 7 into the search. Without it the twin at 6 would
    // be out of reach and the answer would be 2. Record 9 stays outside.
    t.user_count = 8;
    std::strcpy(t.users[2].name, "twin");
    std::strcpy(t.users[6].name, "twin");
    std::strcpy(t.users[9].name, "ghost");  // beyond the count
    // The result 0 means "not found" and is also the index of the logged-out user, so a caller
    // can't tell the two apart.
    EXPECT_EQ(getUserIndex("twin"), 6);
    EXPECT_EQ(getUserIndex("Engineer"), 4);
    EXPECT_EQ(getUserIndex("engineer"), 0);  // case matters
    EXPECT_EQ(getUserIndex("ghost"), 0);
    EXPECT_EQ(getUserIndex(""), 0);  // users 5 and 7 have empty names
    EXPECT_EQ(getUserIndex(nullptr), 0);
}

TEST_F(UserTable, InstalledServicesAnswerFromTheTable) {
    security_ports::set_user_table(&usersecurity::user_table_hooks());
    UserSecurityTable& t = security_table();
    t.management[ENUM_LoginTimeout] = 30;
    t.users[2].failed_logins = 3;
    t.users[2].expiry_hours = -24;
    t.users[0].failed_logins = 9;
    EXPECT_EQ(userGetManagement(ENUM_LoginTimeout), 30u);
    EXPECT_EQ(userGetManagement(8), 0u);
    EXPECT_EQ(getUserFailedLogins(2), 3);
    EXPECT_EQ(getPasswordExpires(2), -24);
    // User 0 answers 0 although 9 is stored, and user 400 lies beyond the count of 5.
    EXPECT_EQ(getUserFailedLogins(0), 0);
    EXPECT_EQ(getUserFailedLogins(400), 0);
    EXPECT_TRUE(instrument_in_lockdown());
    // Diagnostics overrides the lockdown flag. It is switched off again before the flag is
    // cleared, so that the last result depends on the flag alone.
    diagnostics = true;
    EXPECT_FALSE(instrument_in_lockdown());
    diagnostics = false;
    t.lockdown = 0;
    EXPECT_FALSE(instrument_in_lockdown());
    EXPECT_TRUE(security_ports::user_has_permission(4, ENUM_FullConfiguration));
    t.users[4].permissions[ENUM_FullConfiguration] = 0;
    EXPECT_FALSE(security_ports::user_has_permission(4, ENUM_FullConfiguration));
    EXPECT_FALSE(security_ports::user_has_permission(0, ENUM_FullConfiguration));
    security_ports::set_user_table(nullptr);
    // The right is given back first, so the refusal that follows can only come from the missing
    // table.
    t.users[4].permissions[ENUM_FullConfiguration] = 1;
    EXPECT_FALSE(security_ports::user_has_permission(4, ENUM_FullConfiguration));  // no table: no right
}

}  // namespace
