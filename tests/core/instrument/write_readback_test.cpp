// Instrument parameters written and read back by address through the parameter layer, with the
// rights of the writing connection.
#include <set>
#include <utility>

#include "access/connection.h"
#include "access/security_services.h"
#include "blockgen/qv_instrument.h"
#include "instrument_fixture.h"
#include "param/param_access.h"
#include "param/write.h"

namespace instrument_test {
namespace {

using namespace qv_instrument_param;

// Writes parameters by address as a remote client would and reads them back, checking status,
// value and what reached the store. The fixture logs user 4 in on slot 3, grants permission 8 and
// puts the instrument in configuration mode, so a plain write succeeds. The tests then take away
// one condition at a time, such as the permission, the mode or the daylight-saving switch, and
// expect a refusal. Reads take no connection and aren't affected by those rights.
constexpr u16 kUser = 4;
// Pairs of user and permission; a pair that is absent is a right that is refused. It is global
// because the hook below captures nothing, and SetUp fills it anew for each test.
std::set<std::pair<u16, u8>> g_permissions;
constexpr UserTableHooks kUserTable{.has_permission = [](void*, u16 user, u8 permission) {
    return g_permissions.count({user, permission}) != 0;
}};

class WriteReadbackTest : public InstrumentTest {
protected:
    void SetUp() override {
        InstrumentTest::SetUp();
        connectionTableOpen();
        // The address is handed over, so the table has to outlive the fixture; it is a namespace
        // constant, and TearDown detaches it.
        security_ports::set_user_table(&kUserTable);
        g_permissions = {{kUser, 8}};
        connectionSlotOccupy(kSlot);
        // The slot is occupied, given its user, marked as logged in and then marked as writing.
        // RightsOfTheConnection depends on that last mark, since rights are checked for a writing
        // connection.
        connectionSetUser(kSlot, USER_SESSION, kUser);
        connectionSetUserLoggedIn(kSlot, USER_SESSION);
        connectionSetWriting(kSlot, true);
        ram()->im = 2;  // configuration
        ram()->max_im = 2;
        nv()->dst_enable = 1;  // offers the daylight-saving rule fields
    }
    void TearDown() override {
        connectionTableClose();
        security_ports::set_user_table(nullptr);
        InstrumentTest::TearDown();
    }
    // Takes the communications route on slot 3, so the write is subject to that user's rights,
    // unlike one on CONN_INTERNAL.
    static u32 write(CISP cisp, i32 value) { return pa_write_long(value, PT_I32, cisp, WS_COMMS, 0, kSlot); }
    // The type returned by the lookup selects the member to read. 16-bit values have their own
    // case here; what isn't listed is read as a byte.
    static i32 read(CISP cisp) {
        ParamValue v;
        switch (get_parameter_value(cisp, &v)) {
            case PT_I16: return v.i16v;
            case PT_I32:
            case PT_TIME32: return v.i32v;
            default: return v.byte;
        }
    }
    static constexpr u8 kSlot = 3;
};

TEST_F(WriteReadbackTest, ValuesWithinTheirLimitsAndLists) {
    // Most limits are tried from both sides. A day ends at 23:59:59, which is 86399 s or 86399000
    // ms, so 86399001 is refused. Vis 1 has four one-bit fields, a maximum of 15, so 16 is
    // refused, while 255 fills the eight bits of Vis 2. The row that lowers the mode must stay
    // last, because later configuration writes would be refused.
    struct Case {
        const char* what;
        CISP cisp;
        i32 value;
        u32 status;
    } const cases[] = {
        {"AI8-FMA as expected module", S10_Mod_1_Expected, 13, WRITE_OK},
        {"beyond the module codes", S10_Mod_16_Expected, 14, WRITE_INVALID},
        {"fitted module is read-only", S10_Module_1_Fitted, 3, WRITE_NOT_ALTERABLE},
        {"German", S2_Language, 4, WRITE_OK},
        {"no language 3", S2_Language, 3, WRITE_INVALID},
        {"last time zone", S2_Time_Zone, 32, WRITE_OK},
        {"beyond the time zones", S2_Time_Zone, 33, WRITE_INVALID},
        {"DST start 23:59:59", S2_Start_Time, 86399000, WRITE_OK},
        {"DST start past the day", S2_Start_Time, 86399001, WRITE_INVALID},
        {"second to last", S2_End_On, 5, WRITE_OK},
        {"December", S2_End_Month, 11, WRITE_OK},
        {"no thirteenth month", S2_End_Month, 12, WRITE_INVALID},
        {"Vis 2 all eight", S6_Vis2, 255, WRITE_OK},
        {"Vis 1 has four fields", S6_Vis1, 16, WRITE_INVALID},
        {"nonce is read-only", S3_Encryption_Nonce, 5, WRITE_NOT_ALTERABLE},
        {"batch scope group", S11_Batch_Scope, 1, WRITE_OK},
        {"mode above Max IM", S4_IM, 3, WRITE_INVALID},
        {"mode within Max IM (leaves configuration last)", S4_IM, 1, WRITE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused write has to leave the old value, so it is read first and becomes the expected
        // one whenever the status isn't WRITE_OK.
        const i32 before = read(c.cisp);
        EXPECT_EQ(write(c.cisp, c.value), c.status);
        EXPECT_EQ(read(c.cisp), c.status == WRITE_OK ? c.value : before);
    }
}

TEST_F(WriteReadbackTest, NonVolatileWritesGoThroughTheStore) {
    ASSERT_EQ(write(S10_Mod_5_Expected, 11), WRITE_OK);
    // One accepted write gives exactly one commit, which carries the offset in the store and the
    // source of the write.
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].nv_offset, 415u);
    EXPECT_EQ(commits()[0].source, WS_COMMS);
    // The three views of the expected byte read the same value.
    EXPECT_EQ(read(S8_IpAdjExpectedMod5), 11);
    EXPECT_EQ(read(S9_OpAdjExpectedMod5), 11);
    EXPECT_EQ(read(S10_Mod_5_Expected), 11);
    EXPECT_EQ(write(S2_Date_Format, 2), WRITE_OK);
    EXPECT_EQ(commits().size(), 2u);
    EXPECT_EQ(write(S7_Upgrade, 1), WRITE_OK);  // RAM: no store
    EXPECT_EQ(commits().size(), 2u);
}

TEST_F(WriteReadbackTest, RightsOfTheConnection) {
    // The user is still logged in and writing, so this refusal comes from the missing permission
    // alone.
    g_permissions.clear();
    EXPECT_EQ(write(S2_Time_Zone, 5), WRITE_NOT_ALTERABLE);
    EXPECT_EQ(read(S2_Time_Zone), 0);
    connectionSetWriting(kSlot, false);  // the rights apply to a writing connection only
    g_permissions = {{kUser, 8}};
    connectionSetWriting(kSlot, true);
    EXPECT_EQ(write(S2_Time_Zone, 5), WRITE_OK);
    // The permission is granted again by now, so the two refusals below come from the mode.
    ram()->im = 0;  // Language is written in configuration only
    EXPECT_EQ(write(S2_Language, 2), WRITE_NOT_ALTERABLE);
    EXPECT_EQ(write(S2_Date_Format, 1), WRITE_NOT_ALTERABLE);
}

TEST_F(WriteReadbackTest, DaylightSavingRuleOnlyWhileEnabled) {
    // SetUp leaves the switch on, so it is turned off first. The same month is then written in
    // both states, and just the switch explains the different answers.
    ASSERT_EQ(write(S2_DST_Enable, 0), WRITE_OK);
    EXPECT_EQ(write(S2_Start_Month, 3), WRITE_NOT_ALTERABLE);
    ASSERT_EQ(write(S2_DST_Enable, 1), WRITE_OK);
    EXPECT_EQ(write(S2_Start_Month, 3), WRITE_OK);
    EXPECT_EQ(read(S2_Start_Month), 3);
}

TEST_F(WriteReadbackTest, SelectingInOneViewShowsInAnother) {
    // Adjustment rules are not offered yet: store through the engine to see the shared field.
    ParamValue one;
    one.byte = 1;
    // The engine source on the internal connection takes the place of a client write, and the
    // function returns a bool, not a write status.
    ASSERT_TRUE(write_param_value_conn(S8_SelectPoint3_2, one, WS_ENGINE, 0, 1, CONN_INTERNAL));
    EXPECT_EQ(read(S12_SelectPoint3_2), 1);
    // The neighbouring point stays 0, so the write changed its own selection and didn't spill
    // over.
    EXPECT_EQ(read(S8_SelectPoint3_1), 0);
}

// The stars don't reveal the length: six letters and four letters both read as ten stars. An empty
// password reads as an empty text, so whether one is set can still be seen.
TEST_F(WriteReadbackTest, PasswordTextsReadBackAsStars) {
    instrument_block::set_ram_text(ram()->account_password, "s3cret");
    instrument_block::set_ram_text(ram()->account_username, "archiver");
    char16be buf[48];
    ASSERT_EQ(param::read_external_text(S7_Account_Password, buf, std::size(buf)), READ_OK);
    EXPECT_EQ(narrow(buf), "**********");
    ASSERT_EQ(param::read_external_text(S3_Password, buf, std::size(buf)), READ_OK);
    EXPECT_EQ(narrow(buf), "");
    for (CISP c : {S3_Signing_Password, S3_Authorising_Password, S3_Password_Encrypted}) {
        // Reaches the field through its parameter address, so one loop serves three fields. The
        // size 5 leaves room for four letters and the terminator.
        instrument_block::set_ram_text(reinterpret_cast<char16be*>(PA_Get_Value_Pointer(c)), 5, "abcd");
        ASSERT_EQ(param::read_external_text(c, buf, std::size(buf)), READ_OK);
        EXPECT_EQ(narrow(buf), "**********") << param_name(c);
    }
}

}  // namespace
}  // namespace instrument_test
