// Register map cases: which view of which parameter each region gives, both directions.
#include <gtest/gtest.h>

#include <bit>

#include "connection/connection.h"
#include "network/net_settings.h"
#include "param/param_access.h"
#include "param/write.h"
#include "slave/identity.h"
#include "slave/modbus_tab.h"
#include "slave_fixture.h"
#include "usersecurity/security_services.h"

namespace mbt {
namespace {

using fx::Main;

void set_float(CISP c, f32 v) { ASSERT_EQ(pa_write_float(PT_F32, c, WS_ENGINE, 1, CONN_INTERNAL, v), 0u); }
void set_long(CISP c, i32 v, u8 type) { ASSERT_EQ(pa_write_long(v, type, c, WS_ENGINE, 1, CONN_INTERNAL), 0u); }

u8 g_time_format = 1;
u8 time_format() { return g_time_format; }
bool g_lockdown = false;
bool lockdown() { return g_lockdown; }

class RegisterMapTest : public SlaveTest {
protected:
    void SetUp() override {
        SlaveTest::SetUp();
        fx::world().long_low = -100000;
        fx::world().long_high = 100000;
        g_time_format = 1;
        g_lockdown = false;
        NetSettings net;
        net.modbus_time_format = time_format;
        net_set_settings(net);
        UserSecurityServices sec;
        sec.in_lockdown = lockdown;
        usersecurity_set_services(sec);
    }
    void TearDown() override {
        net_set_settings(NetSettings{});
        usersecurity_set_services(UserSecurityServices{});
        SlaveTest::TearDown();
    }
    u16 one(u16 reg) {
        const Reply r = read(reg, 1);
        EXPECT_EQ(r.exception, 0) << "register " << reg;
        return r.regs.empty() ? 0 : r.regs[0];
    }
};

TEST_F(RegisterMapTest, ScaledNumbersAndTheirLimits) {
    struct Case {
        f32 value;
        u16 reg;
        u16 expected;
    };
    // 2 decimal places: 12.34 reads 1234; 4000.0 does not fit a signed register uncached but does
    // fit the unsigned cached form; negatives keep their 16-bit form in both.
    const Case cases[] = {
        {12.34f, 4200, 1234}, {-1.5f, 4200, static_cast<u16>(-150)}, {400.0f, 4200, 0x8000}, {12.34f, 300, 1234},
        {400.0f, 300, 40000}, {-1.5f, 300, static_cast<u16>(-150)},
    };
    for (const Case& c : cases) {
        set_float(param(Main::FLOAT), c.value);
        refreshCache();
        EXPECT_EQ(one(c.reg), c.expected) << c.value << " at " << c.reg;
    }
    ASSERT_EQ(write(4200, {1234}).exception, 0);
    EXPECT_FLOAT_EQ(PA_Get_Value(param(Main::FLOAT)), 12.34f);
}

TEST_F(RegisterMapTest, CachedValuesBelowTheSignedRangeAreNotAvailable) {
    set_long(param(Main::LONG), -40000, PT_I32);
    set_long(param(Main::LONG), -40000, PT_I32);
    refreshCache();
    EXPECT_EQ(one(302), 0x8000);  // not 25536
    set_long(param(Main::LONG), 65535, PT_I32);
    refreshCache();
    EXPECT_EQ(one(302), 65535);
}

TEST_F(RegisterMapTest, TimesFollowTheTimeFormatUncachedAndTenthsCached) {
    set_long(param(Main::TIME), 90000, PT_TIME32);
    refreshCache();
    g_time_format = 1;
    EXPECT_EQ(one(4201), 90);
    g_time_format = 2;
    EXPECT_EQ(one(4201), 1);
    EXPECT_EQ(one(301), 900);  // tenths of a second whatever the format
    g_time_format = 2;
    EXPECT_EQ(write(4201, {40000}).exception, MB_OUT_OF_RANGE);
    EXPECT_EQ(PA_Get_Value(param(Main::TIME)), 90000.0f);
    g_time_format = 1;
    ASSERT_EQ(write(4201, {12}).exception, 0);
    EXPECT_EQ(PA_Get_Value(param(Main::TIME)), 12000.0f);
}

TEST_F(RegisterMapTest, ABitReadsAsItsMask) {
    ASSERT_EQ(write(4203, {1}).exception, 0);
    EXPECT_EQ(one(4203), 8);
    EXPECT_EQ(write(4203, {8}).exception, MB_OUT_OF_RANGE);  // writes take the bit's value, not its mask
}

TEST_F(RegisterMapTest, TextsOneCharacterPerRegisterFromTheirFirstRegister) {
    ASSERT_EQ(write(24576, {'A', 'b', 'c', 0}).exception, 0);
    EXPECT_EQ(read(24577, 1).exception, MB_ILLEGAL_ADDRESS);
    const Reply r = read(24576, 13);
    ASSERT_EQ(r.exception, 0);
    EXPECT_EQ(r.regs[0], 'A');
    EXPECT_EQ(r.regs[1], 'b');
    EXPECT_EQ(r.regs[3], 0);
    EXPECT_EQ(r.regs[11], 0x8000);  // past the text's 11 characters
    EXPECT_EQ(r.regs[12], 0x8000);
}

TEST_F(RegisterMapTest, PasswordsNeverReadBack) {
    ASSERT_EQ(write(24600, {'s', 'e', 'c', 0}).exception, 0);
    const Reply r = read(24600, 4);
    ASSERT_EQ(r.exception, 0);
    for (u16 v : r.regs) EXPECT_EQ(v, 0x8000);
}

TEST_F(RegisterMapTest, RawImagesPairTheirRegisters) {
    set_float(param(Main::FLOAT), 1.5f);
    const u32 bits = std::bit_cast<u32>(1.5f);
    const u16 raw = static_cast<u16>(61440 + 2 * 200);
    Reply r = read(raw, 2);
    ASSERT_EQ(r.regs.size(), 2u);
    EXPECT_EQ(r.regs[0], bits >> 16);
    EXPECT_EQ(r.regs[1], bits & 0xFFFF);
    EXPECT_EQ(one(raw + 1), 0x8000);  // the odd register alone
    // A high word followed by another register before the low word writes nothing.
    ASSERT_EQ(write(raw, {0x4000}).exception, 0);
    ASSERT_EQ(write(4202, {1}).exception, 0);
    ASSERT_EQ(write(raw + 1, {0}).exception, 0);
    EXPECT_EQ(PA_Get_Value(param(Main::FLOAT)), 1.5f);
    ASSERT_EQ(write(raw, {0x4000, 0x0000}).exception, 0);
    EXPECT_EQ(PA_Get_Value(param(Main::FLOAT)), 2.0f);
}

TEST_F(RegisterMapTest, ViewsOrderWordsByType) {
    set_float(param(Main::FLOAT), 2.0f);
    set_long(param(Main::LONG), 0x00012345, PT_I32);
    Reply r = read(59904, 2);
    ASSERT_EQ(r.regs.size(), 2u);
    EXPECT_EQ(r.regs[0], 0x4000);  // float: high word first
    EXPECT_EQ(r.regs[1], 0x0000);
    r = read(59906, 2);
    ASSERT_EQ(r.regs.size(), 2u);
    EXPECT_EQ(r.regs[0], 0x2345);  // integer: low word first
    EXPECT_EQ(r.regs[1], 0x0001);
}

TEST_F(RegisterMapTest, IdentityAndUnmappedRegisters) {
    EXPECT_EQ(one(122), mbid::kTypeCode);
    EXPECT_EQ(one(65521), mbid::kTypeCode);
    EXPECT_EQ(one(65523), 0xFFFF);
    EXPECT_EQ(write(107, {1}).exception, MB_ILLEGAL_FUNCTION);
    EXPECT_EQ(one(5000), 0x8000);
    EXPECT_EQ(write(5000, {1}).exception, 0);  // accepted without effect
}

TEST_F(RegisterMapTest, LockdownHidesParameters) {
    set_float(param(Main::FLOAT), 1.0f);
    refreshCache();
    g_lockdown = true;
    EXPECT_EQ(read(4200, 1).exception, MB_ILLEGAL_VALUE);
    EXPECT_EQ(write(4200, {1}).exception, MB_ILLEGAL_VALUE);
    EXPECT_EQ(one(300), 0x8000);  // a cached register reads not available instead
}

TEST_F(RegisterMapTest, LookupFindsTextsButNotNumbersBetweenEntries) {
    const int name = locate_param_in_modbus_tab(24576);
    ASSERT_GE(name, 0);
    EXPECT_EQ(locate_param_in_modbus_tab(24580), name);
    EXPECT_EQ(locate_param_in_modbus_tab(4199), -1);
    EXPECT_EQ(locate_param_in_modbus_tab(65000), -1);
    EXPECT_EQ(get_cisp_in_modbus_tab(-1), CISP_NONE);
}

}  // namespace
}  // namespace mbt
