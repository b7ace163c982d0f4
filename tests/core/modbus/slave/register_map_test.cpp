// Register map cases: which view of which parameter each region gives, both directions.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <vector>

#include "access/connection.h"
#include "access/security_services.h"
#include "param/param_access.h"
#include "param/write.h"
#include "slave/identity.h"
#include "slave/modbus_tab.h"
#include "slave/net_settings.h"
#include "slave_fixture.h"

namespace mbt {
namespace {

using fx::Main;

// Writes as the engine over the internal connection, so no slave request is involved. A failed
// ASSERT ends only this helper; the calling test runs on.
void set_float(CISP c, f32 v) { ASSERT_EQ(pa_write_float(PT_F32, c, WS_ENGINE, 1, CONN_INTERNAL, v), 0u); }
// The type goes with the parameter: the tests pass PT_TIME32 for a time in milliseconds and PT_I32
// for the other integers.
void set_long(CISP c, i32 v, u8 type) { ASSERT_EQ(pa_write_long(v, type, c, WS_ENGINE, 1, CONN_INTERNAL), 0u); }

// 1 shows uncached times in seconds, 2 in minutes; a test may switch it between two reads.
u8 g_time_format = 1;
u8 time_format() { return g_time_format; }
bool g_lockdown = false;
bool lockdown(void*) { return g_lockdown; }

// Asked on every register's lookup: notes each lookup made while the value cache was free.
MB_DataCache* g_probed_cache = nullptr;
// Counted so that a test can tell "every lookup was locked" from "no lookup was made".
int g_lookups = 0;
int g_unlocked_lookups = 0;
// Stands in for the lockdown query. If the try succeeds, the read under test was not holding the
// lock, and the lock is given back at once so that the read can go on. The answer is false, so the
// lookup then proceeds as usual; without a cache to probe only the lookups are counted.
bool probe_cache_lock(void*) {
    ++g_lookups;
    if (g_probed_cache != nullptr && g_probed_cache->getLockIfFree()) {
        ++g_unlocked_lookups;
        g_probed_cache->releaseLock();
    }
    return false;
}

class RegisterMapTest : public SlaveTest {
protected:
    void SetUp() override {
        SlaveTest::SetUp();
        // Wide enough for the tests to store -40000 and 65535, which a signed 16-bit register
        // cannot carry.
        fx::world().long_low = -100000;
        fx::world().long_high = 100000;
        g_time_format = 1;
        g_lockdown = false;
        NetSettings net;
        net.modbus_time_format = time_format;
        net_set_settings(net);
        // Static because set_user_table gets its address and the lookups use it after SetUp has
        // returned; TearDown takes it away again.
        static constexpr UserTableHooks kTable{.has_permission = fx::permitted, .in_lockdown = lockdown};
        security_ports::set_user_table(&kTable);
    }
    void TearDown() override {
        net_set_settings(NetSettings{});
        security_ports::set_user_table(nullptr);
        SlaveTest::TearDown();
    }
    // An exception is recorded as a failure but does not stop the test; a reply without registers
    // then gives 0 instead of an index past the end.
    u16 one(u16 reg) {
        const Reply r = read(reg, 1);
        EXPECT_EQ(r.exception, 0) << "register " << reg;
        return r.regs.empty() ? 0 : r.regs[0];
    }
};

// Register 4200 is the uncached view and 300 the cached one. Traced: -1.5 becomes -150, sent as
// 65386 (0xFF6A); 400.0 becomes 40000, above 32767 and so 0x8000 at 4200, but below 65536 and so
// given as it is at 300.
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
        // Register 300 answers from the snapshot, so without this it would still show the value of
        // an earlier case.
        refreshCache();
        EXPECT_EQ(one(c.reg), c.expected) << c.value << " at " << c.reg;
    }
    // The other direction divides by the same 100. The comparison allows for rounding, as 12.34
    // has no exact binary form.
    ASSERT_EQ(write(4200, {1234}).exception, 0);
    EXPECT_FLOAT_EQ(PA_Get_Value(param(Main::FLOAT)), 12.34f);
}

TEST_F(RegisterMapTest, CachedValuesBelowTheSignedRangeAreNotAvailable) {
    set_long(param(Main::LONG), -40000, PT_I32);
    set_long(param(Main::LONG), -40000, PT_I32);
    refreshCache();
    // The low 16 bits of -40000 are 25536, which a client would take for a real value.
    EXPECT_EQ(one(302), 0x8000);  // not 25536
    set_long(param(Main::LONG), 65535, PT_I32);
    refreshCache();
    EXPECT_EQ(one(302), 65535);
}

// Traced for 90000 ms: 90 in seconds, 1 in whole minutes (1.5 cut down), 900 in tenths of a
// second. The format is applied when the register is read, so no new snapshot is needed between
// the reads.
TEST_F(RegisterMapTest, TimesFollowTheTimeFormatUncachedAndTenthsCached) {
    set_long(param(Main::TIME), 90000, PT_TIME32);
    refreshCache();
    g_time_format = 1;
    EXPECT_EQ(one(4201), 90);
    g_time_format = 2;
    EXPECT_EQ(one(4201), 1);
    EXPECT_EQ(one(301), 900);  // tenths of a second whatever the format
    g_time_format = 2;
    // 40000 minutes would be 2,400,000,000 ms, more than an i32 holds; the write is refused and
    // the old time stays.
    EXPECT_EQ(write(4201, {40000}).exception, MB_OUT_OF_RANGE);
    EXPECT_EQ(PA_Get_Value(param(Main::TIME)), 90000.0f);
    g_time_format = 1;
    ASSERT_EQ(write(4201, {12}).exception, 0);
    EXPECT_EQ(PA_Get_Value(param(Main::TIME)), 12000.0f);
}

TEST_F(RegisterMapTest, ABitReadsAsItsMask) {
    // The parameter is bit 3, so its mask is 1 << 3 = 8. A client cannot write back what it has
    // read: 1 sets the bit, 8 is out of range.
    ASSERT_EQ(write(4203, {1}).exception, 0);
    EXPECT_EQ(one(4203), 8);
    EXPECT_EQ(write(4203, {8}).exception, MB_OUT_OF_RANGE);  // writes take the bit's value, not its mask
}

TEST_F(RegisterMapTest, TextsOneCharacterPerRegisterFromTheirFirstRegister) {
    ASSERT_EQ(write(24576, {'A', 'b', 'c', 0}).exception, 0);
    // A read may not begin inside a text, although the register belongs to one.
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
    // The write is accepted and the read gives no exception; only the content is withheld,
    // register by register.
    ASSERT_EQ(r.exception, 0);
    for (u16 v : r.regs) EXPECT_EQ(v, 0x8000);
}

TEST_F(RegisterMapTest, RawImagesPairTheirRegisters) {
    set_float(param(Main::FLOAT), 1.5f);
    const u32 bits = std::bit_cast<u32>(1.5f);
    // Raw images start at 61440 with two registers for each ordinary one: register 200 is at 61840
    // (high word) and 61841 (low word). 1.5 is 0x3FC00000, so the pair reads 0x3FC0, 0x0000.
    const u16 raw = static_cast<u16>(61440 + 2 * 200);
    Reply r = read(raw, 2);
    ASSERT_EQ(r.regs.size(), 2u);
    EXPECT_EQ(r.regs[0], bits >> 16);
    EXPECT_EQ(r.regs[1], bits & 0xFFFF);
    EXPECT_EQ(one(raw + 1), 0x8000);  // the odd register alone
    // A high word followed by another register before the low word writes nothing.
    ASSERT_EQ(write(raw, {0x4000}).exception, 0);
    // This unrelated write makes the slave drop the high word it was holding, so the low word that
    // follows has no partner and 1.5 stays.
    ASSERT_EQ(write(4202, {1}).exception, 0);
    ASSERT_EQ(write(raw + 1, {0}).exception, 0);
    EXPECT_EQ(PA_Get_Value(param(Main::FLOAT)), 1.5f);
    // Both halves in one request form 0x40000000, which is 2.0.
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

// Each view takes as many registers as its value is wide: the register after an 8- or 16-bit
// value is its own (free, or the next parameter's), never a second name for the value.
TEST_F(RegisterMapTest, ViewsTakeAsManyRegistersAsTheirValueIsWide) {
    // Short (i16) 59908, Byte 59910, Bit3 59911, Time 59912-59913, Edge 59914; 59909 and 59915 free.
    using Values = std::array<f32, 5>;  // Short, Byte, Bit3, Time, Edge
    // Stored again before each case, so a case that writes cannot affect the next one.
    const std::array<i32, 5> written = {-5, 7, 1, 70000, 1};
    const Values initial = {-5, 7, 8, 70000, 1};  // as read back: a set bit reads as its mask
    struct Case {
        const char* what;
        u16 start;
        std::vector<u16> written;  // empty: a read of count registers
        u16 count;
        std::vector<u16> read;
        Values after;
    };
    // The words of a time differ by direction. 70000 is 0x00011170 and reads 0x1170, 0x0001, low
    // word first; a write of 0x0001, 0x3880 is taken high word first as 0x00013880, which is
    // 80000.
    const Case cases[] = {
        {"16-bit value", 59908, {}, 1, {0xFFFB}, initial},
        {"the free register after a 16-bit value", 59909, {}, 1, {0x8000}, initial},
        {"16-bit value and its free neighbour", 59908, {}, 2, {0xFFFB, 0x8000}, initial},
        {"8-bit value and the bit beside it", 59910, {}, 2, {7, 8}, initial},
        {"the bit alone", 59911, {}, 1, {8}, initial},
        {"time, low word first", 59912, {}, 2, {0x1170, 0x0001}, initial},
        {"the second half of a time alone", 59913, {}, 1, {0x8000}, initial},
        {"boolean and its free neighbour", 59914, {}, 2, {1, 0x8000}, initial},
        {"free register after a 16-bit value written", 59909, {42}, 0, {}, initial},
        {"16-bit value written", 59908, {static_cast<u16>(-10)}, 0, {}, {-10, 7, 8, 70000, 1}},
        {"16-bit value and its free neighbour written", 59908, {20, 99}, 0, {}, {20, 7, 8, 70000, 1}},
        {"the bit written beside an 8-bit value", 59911, {0}, 0, {}, {-5, 7, 0, 70000, 1}},
        {"8-bit value and the bit written together", 59910, {9, 0}, 0, {}, {-5, 9, 0, 70000, 1}},
        {"time written high word first", 59912, {0x0001, 0x3880}, 0, {}, {-5, 7, 8, 80000, 1}},
        {"boolean written", 59914, {0}, 0, {}, {-5, 7, 8, 70000, 0}},
        {"free register after a boolean written", 59915, {0}, 0, {}, initial},
    };
    const CISP params[] = {param(Main::SHORT), param(Main::BYTE), param(Main::BIT3), param(Main::TIME),
                           param(Main::EDGE)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t k = 0; k < written.size(); ++k) {
            // The time is stored with its own type, the other four as plain integers whatever
            // their width.
            const u8 type = PA_Get_Type(params[k]) == PT_TIME32 ? PT_TIME32 : PT_I32;
            ASSERT_EQ(pa_write_long(written[k], type, params[k], WS_ENGINE, 1, CONN_INTERNAL), 0u) << k;
        }
        // An empty list of written registers selects the read half of the case, and only then do
        // count and read matter.
        if (c.written.empty()) {
            const Reply r = read(c.start, c.count);
            ASSERT_EQ(r.exception, 0);
            EXPECT_EQ(r.regs, c.read);
        } else {
            ASSERT_EQ(write(c.start, c.written).exception, 0);
        }
        Values now{};
        // All five values are compared after reads and writes alike, so a write that spilled into
        // a neighbouring parameter shows up.
        for (std::size_t k = 0; k < initial.size(); ++k) now[k] = PA_Get_Value(params[k]);
        EXPECT_EQ(now, c.after);
    }
}

// Whichever function reads cached registers, it reads them under the cache's lock, so the
// engine's refresh never lands half-way through a request.
TEST_F(RegisterMapTest, EveryReadFunctionHoldsTheCacheLockForCachedRegisters) {
    const u16 raw300 = static_cast<u16>(61440 + 2 * 300);
    struct Case {
        const char* what;
        u8 fc;
        std::vector<u16> data;
        std::size_t registers;
    };
    // The cases starting at 250 cover registers 250 to 301 and meet the cached ones only at 300.
    // Their lookups below 300 must hold the lock too, so it has to be taken before the first
    // register is looked up.
    const Case cases[] = {
        {"function 3", 3, {300, 3}, 3},
        {"function 4", 4, {300, 3}, 3},
        {"function 3 from below the cached registers", 3, {250, 52}, 52},
        {"function 4 on raw images", 4, {raw300, 2}, 2},
        {"function 103, area 0", 103, {0, 300, 3}, 3},
        {"function 103, area 0 from below the cached registers", 103, {0, 250, 52}, 52},
        {"function 103, area 0 on raw images", 103, {0, raw300, 2}, 2},
    };
    static constexpr UserTableHooks kTable{.has_permission = fx::permitted, .in_lockdown = probe_cache_lock};
    // Replaces the fixture's table for this test; the fixture's TearDown removes whichever table
    // is set.
    security_ports::set_user_table(&kTable);
    g_probed_cache = cache_.get();
    for (const Case& c : cases) {
        g_lookups = g_unlocked_lookups = 0;
        const Reply r = call(c.fc, words(c.data));
        EXPECT_EQ(r.exception, 0) << c.what;
        EXPECT_EQ(r.regs.size(), c.registers) << c.what;
        // Without this the next check would pass for a read that never asked the probe.
        EXPECT_GT(g_lookups, 0) << c.what;
        EXPECT_EQ(g_unlocked_lookups, 0) << c.what;
    }
    // The pointer is global and would otherwise outlast this test's cache.
    g_probed_cache = nullptr;
}

TEST_F(RegisterMapTest, IdentityAndUnmappedRegisters) {
    EXPECT_EQ(one(122), mbid::kTypeCode);
    EXPECT_EQ(one(65521), mbid::kTypeCode);
    EXPECT_EQ(one(65523), 0xFFFF);
    EXPECT_EQ(write(107, {1}).exception, MB_ILLEGAL_FUNCTION);
    // Register 5000 has no parameter: it reads as not available, and a block write across such
    // gaps need not fail.
    EXPECT_EQ(one(5000), 0x8000);
    EXPECT_EQ(write(5000, {1}).exception, 0);  // accepted without effect
}

TEST_F(RegisterMapTest, LockdownHidesParameters) {
    set_float(param(Main::FLOAT), 1.0f);
    // Taken before the lockdown, so register 300 has a value (100) to hide and its 0x8000 comes
    // from the lockdown rather than from an empty snapshot.
    refreshCache();
    g_lockdown = true;
    EXPECT_EQ(read(4200, 1).exception, MB_ILLEGAL_VALUE);
    EXPECT_EQ(write(4200, {1}).exception, MB_ILLEGAL_VALUE);
    EXPECT_EQ(one(300), 0x8000);  // a cached register reads not available instead
}

// A text is found from a register inside it (24580 is the fifth of the text at 24576), while a
// number needs its exact register. The result for "not found", -1, may be passed straight on and
// gives CISP_NONE.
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
