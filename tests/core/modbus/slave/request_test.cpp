// Function codes, exceptions, request checks and the private functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "access/connection.h"
#include "access/security_services.h"
#include "instrument/instrument.h"
#include "param/param_access.h"
#include "param/write.h"
#include "slave/factory_mode.h"
#include "slave_fixture.h"

namespace mbt {
namespace {

using fx::Main;

class RequestTest : public SlaveTest {};

// An exception reply is 9 bytes long: seven of header, the function code with its top bit set (3
// becomes 0x83) and the exception code.
TEST_F(RequestTest, ExceptionsByRequest) {
    struct Case {
        const char* what;
        u8 fc;
        std::vector<u8> data;
        u8 exception;
    };
    // The data is what follows the function code; 0x1068 is register 4200. "Byte count 2N+1"
    // announces 3 bytes for one register and delivers them, while the next case announces 4 for
    // two registers and delivers 2. The last case announces 40 registers in 80 bytes and also
    // brings 2.
    const Case cases[] = {
        {"unknown function", 65, {0, 1}, MB_ILLEGAL_FUNCTION},
        {"read without count", 3, {0x10, 0x68}, MB_ILLEGAL_VALUE},
        {"read with extra bytes", 3, {0x10, 0x68, 0, 1, 0}, MB_ILLEGAL_VALUE},
        {"write to an identity register", 6, {0, 107, 0, 1}, MB_ILLEGAL_FUNCTION},
        {"byte count 2N+1", 16, {0x10, 0x68, 0, 1, 3, 0, 1, 0}, MB_ILLEGAL_VALUE},
        {"byte count beyond the data", 16, {0x10, 0x68, 0, 2, 4, 0, 1}, MB_ILLEGAL_VALUE},
        {"diagnostics sub-function 1", 8, {0, 1, 0, 0}, MB_ILLEGAL_FUNCTION},
        {"unknown read area", 103, {0, 0x55, 0, 0, 0, 1}, MB_ILLEGAL_ADDRESS},
        {"area 106 count past the data", 106, {0, 0xC1, 0, 0, 0, 40, 80, 1, 2}, MB_ILLEGAL_VALUE},
    };
    for (const Case& c : cases) {
        const Reply r = call(c.fc, c.data);
        EXPECT_EQ(r.function, c.fc | 0x80) << c.what;
        EXPECT_EQ(r.exception, c.exception) << c.what;
        EXPECT_EQ(r.bytes.size(), 9u) << c.what;
    }
}

TEST_F(RequestTest, AWrongByteCountWritesNothing) {
    // A known value other than the 9 in the request below, so a register written before the byte
    // count was checked would show.
    ASSERT_EQ(pa_write_uint8_conn(param(Main::BYTE), 5, WS_ENGINE, 0, CONN_INTERNAL), 0);
    // 0x106C is register 4204, the Byte parameter. The three bytes do arrive, so only the mismatch
    // with one register can refuse the request.
    EXPECT_EQ(call(16, {0x10, 0x6C, 0, 1, 3, 0, 9, 0}).exception, MB_ILLEGAL_VALUE);
    EXPECT_EQ(PA_Get_Value(param(Main::BYTE)), 5.0f);
}

// Asking for 126 gives no exception, just a shorter reply. 125 registers make a byte count of 250,
// and the header's length is 253: those bytes plus unit, function code and byte count.
TEST_F(RequestTest, ReadsAreCutAt125Registers) {
    const Reply r = read(4096, 126);
    ASSERT_EQ(r.exception, 0);
    EXPECT_EQ(r.regs.size(), 125u);
    EXPECT_EQ(r.bytes[8], 250);
    EXPECT_EQ(r.bytes[5], 253);
}

TEST_F(RequestTest, WritesEchoAndStatusesMapToExceptions) {
    Reply r = call(6, {0x10, 0x6C, 0, 7});
    EXPECT_EQ(r.exception, 0);
    // The reply repeats the request, transaction number included; its length of 6 counts unit,
    // function code, register and value.
    EXPECT_EQ(r.bytes, (std::vector<u8>{0x12, 0x34, 0, 0, 0, 6, 255, 6, 0x10, 0x6C, 0, 7}));
    EXPECT_EQ(PA_Get_Value(param(Main::BYTE)), 7.0f);
    EXPECT_EQ(write(4204, {101}).exception, MB_OUT_OF_RANGE);    // above the limit
    EXPECT_EQ(write(4206, {1}).exception, MB_ILLEGAL_FUNCTION);  // never alterable
}

// Bit3 keeps the shared rule: over a connection only a logged-in user with Full Configuration
// (permission 8) may write it, by register or by parameter address; anyone else gets exception 1
// and the value stays.
TEST_F(RequestTest, ParameterWritesOverAConnectionNeedFullConfiguration) {
    struct Request {
        const char* what;
        u8 fc;
        std::vector<u8> data;
    };
    // The same bit by three routes: 0x106B is register 4203, and function 107 names the parameter
    // by its four address bytes, followed by the register count, the byte count and the value.
    const Request requests[] = {
        {"function 6", 6, {0x10, 0x6B, 0, 1}},
        {"function 16", 16, {0x10, 0x6B, 0, 1, 2, 0, 1}},
        {"function 107", 107, {fx::kClass, 0, 0, Main::BIT3, 0, 1, 2, 0, 1}},
    };
    struct Holder {
        const char* what;
        // Pairs of user and permission number.
        std::set<std::pair<u16, u8>> permissions;
        u8 exception;
    };
    const Holder holders[] = {
        {"other rights only", {{kUser, 5}, {kUser, 9}}, MB_ILLEGAL_FUNCTION},
        {"no rights", {}, MB_ILLEGAL_FUNCTION},
        {"Full Configuration", {{kUser, 8}}, 0},
    };
    for (const Holder& h : holders) {
        for (const Request& rq : requests) {
            SCOPED_TRACE(std::string(h.what) + ", " + rq.what);
            // Cleared through the internal connection before each request, so a bit set by an
            // earlier request cannot pass for the result of this one.
            ASSERT_EQ(pa_write_uint8_conn(param(Main::BIT3), 0, WS_ENGINE, 0, CONN_INTERNAL), 0);
            fx::world().permissions = h.permissions;
            EXPECT_EQ(call(rq.fc, rq.data).exception, h.exception);
            EXPECT_EQ(PA_Get_Value(param(Main::BIT3)), h.exception == 0 ? 8.0f : 0.0f);  // set, it reads as its mask
        }
    }
}

// Sub-function 0 returns whatever follows it, here four bytes, so the header's length is 8.
TEST_F(RequestTest, DiagnosticsEchoesItsData) {
    const Reply r = call(8, {0, 0, 0xAB, 0xCD, 0x12, 0x34});
    EXPECT_EQ(r.exception, 0);
    EXPECT_EQ(r.bytes, (std::vector<u8>{0x12, 0x34, 0, 0, 0, 8, 255, 8, 0, 0, 0xAB, 0xCD, 0x12, 0x34}));
}

TEST_F(RequestTest, WritesFromAVanishedSlotAreRefused) {
    // Writes are judged by the connection named in the context; a slot nobody occupies has no user
    // to grant the right.
    ctx_.regs.connection = 9;  // never occupied
    EXPECT_EQ(write(4204, {3}).exception, MB_ILLEGAL_FUNCTION);
    EXPECT_EQ(call(6, {0x10, 0x6C, 0, 3}).exception, MB_ILLEGAL_FUNCTION);
    EXPECT_EQ(PA_Get_Value(param(Main::BYTE)), 0.0f);
    EXPECT_EQ(read(4204, 1).exception, 0);  // reads still work
}

// Only a write that changed stored data (by register or by parameter address) leaves its reply
// waiting for the commit; a refused or unchanged write, and a read, is answered at once. (The stand-in for the
// store's change count is the value itself.)
TEST_F(RequestTest, OnlyWritesThatChangedStoredDataWaitForTheCommit) {
    // The hook captures nothing, so it names the parameter through fx::at instead of the fixture's
    // param().
    ctx_.stored_changes = [] { return static_cast<u32>(PA_Get_Value(fx::at(0, 0, Main::BYTE))); };
    struct Case {
        const char* what;
        u8 fc;
        std::vector<u8> data;
        u8 exception;
        bool commit_due;
    };
    // The order matters: "the same value again" relies on the 9 written just before it, and the
    // last case on the 11. Function 107 sends two registers for the 8-bit value, which is taken
    // from the first of them.
    const Case cases[] = {
        {"a change by function 6", 6, {0x10, 0x6C, 0, 9}, 0, true},
        {"the same value again", 6, {0x10, 0x6C, 0, 9}, 0, false},
        {"refused above the limit", 6, {0x10, 0x6C, 0, 101}, MB_OUT_OF_RANGE, false},
        {"never alterable", 6, {0x10, 0x6E, 0, 1}, MB_ILLEGAL_FUNCTION, false},
        {"a change by function 16", 16, {0x10, 0x6C, 0, 1, 2, 0, 10}, 0, true},
        {"a read", 3, {0x10, 0x6C, 0, 1}, 0, false},
        {"a change by parameter address", 107, {fx::kClass, 0, 0, Main::BYTE, 0, 2, 4, 0, 11, 0, 0}, 0, true},
        {"the same value by parameter address", 107, {fx::kClass, 0, 0, Main::BYTE, 0, 2, 4, 0, 11, 0, 0}, 0, false},
    };
    for (const Case& c : cases) {
        // Preset to the opposite of what is expected, so each request has to set or clear the flag
        // itself; a value left from the previous request cannot pass.
        ctx_.commit_due = !c.commit_due;
        EXPECT_EQ(call(c.fc, c.data).exception, c.exception) << c.what;
        EXPECT_EQ(ctx_.commit_due, c.commit_due) << c.what;
    }
    // 11 is the last change; the refused writes before it left no trace.
    EXPECT_EQ(PA_Get_Value(param(Main::BYTE)), 11.0f);
}

// The cached registers show what a write changed at once, by whichever function it came and
// whichever function reads them, without waiting for the engine's next snapshot (none is taken
// while configuring); a request that changed no stored data leaves the snapshot as the last cycle
// took it. (The stand-in for the store's change count is the value itself.)
TEST_F(RequestTest, AWriteThatChangedStoredDataRefreshesTheCachedRegisters) {
    // Scaled by 100 before the cut to an integer, so that values differing only in their decimals
    // still count as a change.
    ctx_.stored_changes = [] { return static_cast<u32>(PA_Get_Value(fx::at(0, 0, Main::FLOAT)) * 100.0f); };
    constexpr u16 kCachedFloat = 300;  // the float at 2 decimal places, answered from the cache
    struct Case {
        const char* what;
        u8 fc;
        std::vector<u8> data;
        u16 cached;  // what the cached register reads afterwards
    };
    // Traced: 0x04D2 is 1234, stored as 12.34; 0x029A is 666, stored as 6.66; 0x40400000 is the
    // image of 3.0, which the cached register shows as 300.
    const Case cases[] = {
        {"function 6", 6, {0x10, 0x68, 0x04, 0xD2}, 1234},
        {"function 16", 16, {0x10, 0x68, 0, 1, 2, 0x02, 0x9A}, 666},
        {"function 107", 107, {fx::kClass, 0, 0, Main::FLOAT, 0, 2, 4, 0x40, 0x40, 0, 0}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No refreshCache() follows, so the new value can have reached the snapshot only through
        // the request itself.
        ASSERT_EQ(call(c.fc, c.data).exception, 0);
        EXPECT_EQ(read(kCachedFloat, 1, 4).regs, std::vector<u16>{c.cached});
        EXPECT_EQ(call(103, words({0, kCachedFloat, 1})).regs, std::vector<u16>{c.cached});
        EXPECT_EQ(read(kCachedFloat, 1).regs, std::vector<u16>{c.cached});
    }
    // A change the engine made in its cycle waits for that cycle's snapshot, whatever comes between.
    ASSERT_EQ(pa_write_float(PT_F32, param(Main::FLOAT), WS_ENGINE, 1, CONN_INTERNAL, 1.5f), 0u);
    // The store's change count now differs from what the last accepted write left. The request
    // must compare it from its own start to its own end; compared with the previous request, this
    // refused write would refresh the snapshot and show 150 too early.
    EXPECT_EQ(call(6, {0x10, 0x6C, 0, 101}).exception, MB_OUT_OF_RANGE);  // a refused write
    EXPECT_EQ(read(kCachedFloat, 1).regs, std::vector<u16>{300});
    refreshCache();
    EXPECT_EQ(read(kCachedFloat, 1).regs, std::vector<u16>{150});
}

TEST_F(RequestTest, ReadAndWriteByParameterAddress) {
    ASSERT_EQ(pa_write_float(PT_F32, param(Main::FLOAT), WS_ENGINE, 1, CONN_INTERNAL, 2.0f), 0u);
    Reply r = call(104, {fx::kClass, 0, 0, Main::FLOAT, 0, 4});
    // Four registers are asked for from Float on: its image 0x40000000 (2.0) fills the first two,
    // and the read runs on past the parameter without an exception.
    ASSERT_EQ(r.regs.size(), 4u);
    EXPECT_EQ(r.regs[0], 0x4000);  // Float's image
    EXPECT_EQ(r.regs[1], 0x0000);
    r = call(107, {fx::kClass, 0, 0, Main::FLOAT, 0, 2, 4, 0x40, 0x40, 0, 0});
    EXPECT_EQ(r.exception, 0);
    EXPECT_EQ(r.bytes.size(), 14u);
    EXPECT_EQ(PA_Get_Value(param(Main::FLOAT)), 3.0f);
    // A password parameter reads not available by address too.
    r = call(104, {fx::kClass, 0, 1, fx::PASSWORD, 0, 2});
    ASSERT_EQ(r.regs.size(), 2u);
    EXPECT_EQ(r.regs[0], 0x8000);
    // No parameter class 0x77 exists, and by address that is an error, unlike an unmapped
    // register, which accepts a write without effect.
    EXPECT_EQ(call(107, {0x77, 0, 0, 0, 0, 1, 2, 0, 1}).exception, MB_ILLEGAL_ADDRESS);
}

// The archive servers' user names read back by address as written; their passwords never do.
TEST_F(RequestTest, ArchiveUserNamesReadBackButTheirPasswordsDoNot) {
    struct Case {
        const char* what;
        CISP cisp;
        bool readable;
    };
    const Case cases[] = {
        {"Primary User", 0xEA000202u, true},
        {"Sec. User", 0xEA000205u, true},
        {"Primary Password", 0xEA000203u, false},
        {"Sec. Password", 0xEA000206u, false},
    };
    for (const Case& c : cases) {
        // The four address bytes go out highest first: 0xEA000202 is sent as EA, 00, 02, 02.
        const auto hi = static_cast<u8>(c.cisp >> 24), ci = static_cast<u8>(c.cisp >> 16);
        const auto sc = static_cast<u8>(c.cisp >> 8), pn = static_cast<u8>(c.cisp);
        // Writes "u2" and its closing zero, one character per register. The password writes must
        // succeed as well, otherwise the 0x8000 read below would prove nothing about a stored
        // password.
        ASSERT_EQ(call(107, {hi, ci, sc, pn, 0, 3, 6, 0, 'u', 0, '2', 0, 0}).exception, 0) << c.what;
        const Reply r = call(104, {hi, ci, sc, pn, 0, 3});
        ASSERT_EQ(r.regs.size(), 3u) << c.what;
        const std::vector<u16> text{'u', '2', 0}, withheld(3, 0x8000);
        EXPECT_EQ(r.regs, c.readable ? text : withheld) << c.what;
    }
}

TEST_F(RequestTest, TheSecurityStoreNeedsEditAccessPermissions) {
    // Full Configuration alone, which suffices for parameters, opens area 0xD0 neither for reading
    // nor for writing.
    fx::world().permissions = {{kUser, 8}};
    EXPECT_EQ(call(103, {0, 0xD0, 0, 0, 0, 1}).exception, MB_ILLEGAL_FUNCTION);
    EXPECT_EQ(call(106, {0, 0xD0, 0xFF, 0xFF, 0, 1, 2, 0xC0, 0x01}).exception, MB_ILLEGAL_FUNCTION);
}

TEST_F(RequestTest, ApplyingTheSecurityStoreNeedsAValidTableAndLogsEverybodyOut) {
    static bool valid = false;
    static int applied = 0;
    // Static like the two variables, because the table is used through its address and its hooks
    // capture nothing. The permission hook is named again since this table replaces the one in
    // force.
    static constexpr UserTableHooks kTable{
        .has_permission = fx::permitted,
        .staged_security_valid = [](void*) { return valid; },
        .apply_new_security_from_nvram = [](void*, int) { ++applied; },
    };
    security_ports::set_user_table(&kTable);
    // Area 0xD0, address 0xFFFF, one register holding 0xC001: a command to apply the staged table,
    // not data to be stored.
    const std::vector<u8> apply = {0, 0xD0, 0xFF, 0xFF, 0, 1, 2, 0xC0, 0x01};
    // Validity is asked before anything is applied, so the refusal leaves the count at 0.
    EXPECT_EQ(call(106, apply).exception, MB_ILLEGAL_VALUE);
    EXPECT_EQ(applied, 0);
    valid = true;
    EXPECT_EQ(call(106, apply).exception, 0);
    EXPECT_EQ(applied, 1);
    // The session that sent the command loses its user too; a client has to log in again after
    // applying.
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, USER_SESSION), 0);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 6);
    security_ports::set_user_table(nullptr);
}

// Entry takes two diagnostics words in a row over one connection: 0xFFFF arms, then the entry word
// opens the mode. Without permission 8 the same two words have no effect.
TEST_F(RequestTest, FactoryModeNeedsFullConfigurationAndTheEntryWord) {
    // Sends one word as diagnostics data, high byte first. The reply is not looked at, since the
    // state afterwards is what counts.
    const auto diag = [this](u16 d) { call(8, {0, 0, static_cast<u8>(d >> 8), static_cast<u8>(d)}); };
    fx::world().permissions.clear();
    diag(0xFFFF);
    diag(kFactoryEntryDefault);
    EXPECT_FALSE(mb_factory_comms_authorised());
    fx::world().permissions = {{kUser, 8}};
    diag(0xFFFF);
    diag(1234);  // a wrong word disarms
    EXPECT_EQ(mbslave::factory_mode(), FactoryMode::Off);
    // The entry word can be changed while running; 4711 then opens the mode and 4590 ends it.
    mbslave::set_factory_entry_word(4711);
    diag(0xFFFF);
    diag(4711);
    EXPECT_TRUE(mb_factory_comms_authorised());
    diag(4590);
    EXPECT_EQ(mbslave::factory_mode(), FactoryMode::Off);
    // The word belongs to the slave as a whole, not to this fixture, so later tests need the
    // default back.
    mbslave::set_factory_entry_word(kFactoryEntryDefault);
}

// What the factory commands reach outside the slave.
struct FactoryWitness {
    // Static because the hooks capture nothing and can reach only variables of static lifetime.
    static inline int zeroed_macs = 0;
    static inline int led_switches = 0;
    static inline int engine_bit = -1;  // last value given, -1 never
    // Also resets the counters, so fetching the hooks starts a new observation.
    static FactoryHooks hooks() {
        zeroed_macs = led_switches = 0;
        engine_bit = -1;
        FactoryHooks h;
        h.zero_mac_address = [] { ++zeroed_macs; };
        h.leds_all = [](bool) { ++led_switches; };
        h.engine_factory_bit = [](bool set) { engine_bit = set ? 1 : 0; };
        return h;
    }
    // Adds g_cstart_pending to the hook counters, as no hook reports it; the fixture must zero it
    // before each test.
    static bool untouched() {
        return zeroed_macs == 0 && led_switches == 0 && engine_bit == -1 && g_cstart_pending == 0;
    }
};

// Connection A (slot 7) has a Full Configuration user logged in; connection B (slot 8) never
// logged in.
class FactoryModeTest : public RequestTest {
protected:
    static constexpr u8 kOther = 8;
    void SetUp() override {
        RequestTest::SetUp();
        // User 2 holds the same right as the first user, so a refusal on the other connection
        // cannot be due to a missing permission.
        fx::world().permissions = {{kUser, 8}, {2, 8}};
        ASSERT_TRUE(connectionSlotOccupy(kOther));
        mbslave::set_factory_hooks(FactoryWitness::hooks());
        g_cstart_pending = 0;
    }
    void TearDown() override {
        // The hooks go before the reset, so ending a mode that is still active no longer reaches
        // the counters.
        mbslave::set_factory_hooks(FactoryHooks{});
        mbslave::factory_reset();
        g_cstart_pending = 0;
        RequestTest::TearDown();
    }
    // Sends the word as if it came over the given slot, then puts the usual slot back. The reply
    // is normal even for a command that is ignored, so tests have to judge by the mode and the
    // witness.
    void diag(u8 slot, u16 d) {
        ctx_.regs.connection = slot;
        EXPECT_EQ(call(8, {0, 0, static_cast<u8>(d >> 8), static_cast<u8>(d)}).exception, 0);
        ctx_.regs.connection = kSlot;
    }
    // Both words must come from the same slot. Success is not checked here; callers check the mode
    // themselves.
    void enter(u8 slot) {
        diag(slot, factory_cmd::kArm);
        diag(slot, kFactoryEntryDefault);
    }
};

TEST_F(FactoryModeTest, OnlyTheEnteringConnectionDrivesIt) {
    diag(kSlot, factory_cmd::kArm);
    diag(kOther, 1234);  // would disarm, were it A's
    diag(kOther, factory_cmd::kArm);
    // Neither the wrong word nor the second arming from the other connection changed the first
    // one's entry.
    EXPECT_EQ(mbslave::factory_mode(), FactoryMode::Armed);
    diag(kOther, kFactoryEntryDefault);
    EXPECT_EQ(mbslave::factory_mode(), FactoryMode::Armed);
    diag(kSlot, kFactoryEntryDefault);
    ASSERT_TRUE(mb_factory_comms_authorised());
    // Each command is sent from the connection that did not enter. The mode is checked after every
    // one, so the command that ended it would be named.
    for (u16 command : {factory_cmd::kZeroMac, factory_cmd::kLedsOn, factory_cmd::kLedsOff, factory_cmd::kClearMemory,
                        factory_cmd::kEnter, factory_cmd::kLeave, factory_cmd::kArm}) {
        diag(kOther, command);
        EXPECT_TRUE(FactoryWitness::untouched()) << command;
        EXPECT_TRUE(mb_factory_comms_authorised()) << command;
    }
    // Another connection's user with the same right does not drive it either.
    connectionSetUser(kOther, USER_SESSION, 2);
    connectionSetUserLoggedIn(kOther, USER_SESSION);
    diag(kOther, factory_cmd::kLedsOn);
    diag(kOther, factory_cmd::kLeave);
    EXPECT_TRUE(FactoryWitness::untouched());
    EXPECT_TRUE(mb_factory_comms_authorised());
    // The counterpart: from the entering connection the same command reaches the hook, so the
    // untouched witness above was not a matter of hooks that are never called.
    diag(kSlot, factory_cmd::kLedsOn);
    EXPECT_EQ(FactoryWitness::led_switches, 1);
    diag(kSlot, factory_cmd::kLeave);
    EXPECT_EQ(mbslave::factory_mode(), FactoryMode::Off);
}

TEST_F(FactoryModeTest, ItEndsWithTheEnteringConnectionOrItsLogin) {
    struct Case {
        const char* what;
        // A plain function pointer, so the events capture nothing and act on the connection table
        // alone; no request passes through the slave between the event and the check.
        void (*event)();
    };
    // The mode is bound to one particular login, not to the slot number or the user: even the same
    // user logging in again, on the same connection or on a new one in the same slot, ends it.
    const Case cases[] = {
        {"logged out", [] { connectionSetUser(kSlot, USER_SESSION, 0); }},
        {"another user logs in on it",
         [] {
             connectionSetUser(kSlot, USER_SESSION, 2);
             connectionSetUserLoggedIn(kSlot, USER_SESSION);
         }},
        {"the same user logs in again",
         [] {
             connectionSetUser(kSlot, USER_SESSION, kUser);
             connectionSetUserLoggedIn(kSlot, USER_SESSION);
         }},
        {"the connection closed", [] { connectionSlotRelease(kSlot); }},
        {"the slot taken by a new connection of the same user",
         [] {
             connectionSlotRelease(kSlot);
             ASSERT_TRUE(connectionSlotOccupy(kSlot));
             connectionSetUser(kSlot, USER_SESSION, kUser);
             connectionSetUserLoggedIn(kSlot, USER_SESSION);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case that closes the connection leaves the slot free, so it is taken again here.
        if (!connectionSlotOccupied(kSlot)) ASSERT_TRUE(connectionSlotOccupy(kSlot));
        connectionSetUser(kSlot, USER_SESSION, kUser);
        // The login comes before the entry; done after it, it would itself end the mode, as the
        // cases show.
        connectionSetUserLoggedIn(kSlot, USER_SESSION);
        mbslave::factory_reset();
        enter(kSlot);
        // The entry word opens the mode for the connection; this further command is what sets the
        // engine's bit, which has to be 1 here for the 0 below to mean anything.
        diag(kSlot, factory_cmd::kEnter);
        ASSERT_TRUE(mb_factory_comms_authorised());
        ASSERT_EQ(FactoryWitness::engine_bit, 1);
        c.event();
        EXPECT_FALSE(mb_factory_comms_authorised());
        EXPECT_EQ(mbslave::factory_mode(), FactoryMode::Off);
        EXPECT_EQ(FactoryWitness::engine_bit, 0);  // the engine leaves factory mode with it
        diag(kSlot, factory_cmd::kLedsOn);
        // The count was zeroed once in SetUp and must stay 0 through all the cases.
        EXPECT_EQ(FactoryWitness::led_switches, 0);
    }
    // An armed entry ends the same way: the entry word after a new login does not open it.
    mbslave::factory_reset();
    diag(kSlot, factory_cmd::kArm);
    connectionSetUser(kSlot, USER_SESSION, kUser);
    connectionSetUserLoggedIn(kSlot, USER_SESSION);
    diag(kSlot, kFactoryEntryDefault);
    EXPECT_FALSE(mb_factory_comms_authorised());
}

// A board with an erased MAC: takes one address unless told to fail.
struct FakeMacBoard {
    // Static for the same reason as in FactoryWitness; hooks() puts the board back to its erased
    // state.
    static inline std::array<u8, 6> mac{};
    static inline bool valid = false;
    static inline bool refuses = false;
    static inline int writes = 0;
    static FactoryHooks hooks() {
        mac = {};
        valid = refuses = false;
        writes = 0;
        FactoryHooks h;
        h.mac_address_valid = [] { return valid; };
        h.provision_mac_address = [](const u8 m[6]) {
            // Counted before the refusal, so writes tells how often the board was asked, while
            // valid tells whether it took an address.
            ++writes;
            if (refuses) return false;
            std::copy(m, m + 6, mac.begin());
            valid = true;
            return true;
        };
        return h;
    }
};

class MacProvisioningTest : public RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        mbslave::set_factory_hooks(FakeMacBoard::hooks());
    }
    void TearDown() override {
        mbslave::set_factory_hooks(FactoryHooks{});
        mbslave::factory_reset();
        RequestTest::TearDown();
    }
    // Grants Full Configuration first, as arming and entry need it. The permission stays granted
    // afterwards unless the test changes it.
    void enterFactoryMode() {
        fx::world().permissions = {{kUser, 8}};
        for (u16 d : {u16{0xFFFF}, kFactoryEntryDefault}) call(8, {0, 0, static_cast<u8>(d >> 8), static_cast<u8>(d)});
        ASSERT_TRUE(mb_factory_comms_authorised());
    }
};

TEST_F(MacProvisioningTest, AnErasedBoardTakesOneAddressInFactoryMode) {
    enterFactoryMode();
    // Three registers carry the six bytes, high byte of each first, in one request. 24550 is
    // 0x5FE6, which the reply repeats with the count of 3.
    const Reply r = write(24550, {0x0011, 0x2233, 0x1234});
    EXPECT_EQ(r.exception, 0);
    EXPECT_EQ(r.bytes, (std::vector<u8>{0x12, 0x34, 0, 0, 0, 6, 255, 16, 0x5F, 0xE6, 0, 3}));
    EXPECT_EQ(FakeMacBoard::mac, (std::array<u8, 6>{0x00, 0x11, 0x22, 0x33, 0x12, 0x34}));
    // Once set, further addresses are ignored with a normal reply.
    EXPECT_EQ(write(24544, {0x0A0B, 0x0C0D, 0x0E0F}).exception, 0);
    // Still 1, so the second block, sent to the other start register 24544, never got as far as
    // the board.
    EXPECT_EQ(FakeMacBoard::writes, 1);
    EXPECT_EQ(FakeMacBoard::mac[0], 0x00);
    EXPECT_EQ(read(24544, 3).regs, (std::vector<u16>{0x8000, 0x8000, 0x8000}));
}

TEST_F(MacProvisioningTest, RefusedRequestsWriteNoAddress) {
    struct Case {
        const char* what;
        bool factory;    // the sub-mode is active
        bool permitted;  // the connection's user holds Full Configuration
        bool refuses;    // the board does not take the address
        u8 fc;
        std::vector<u8> data;
        u8 exception;
    };
    // Start register 0x5FE0 (24544), three registers, six bytes; the address itself begins at
    // index 5, where the cases below overwrite it.
    const std::vector<u8> mac_at_24544 = {0x5F, 0xE0, 0, 3, 6, 0, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Returns a copy with some bytes replaced from a given index. Placed at 5, four bytes of 0xFF
    // or of 0 cover the first two registers only: the address counts as erased or zero although
    // its last two bytes are still 0x44, 0x55.
    const auto with = [](std::vector<u8> d, std::size_t at, std::vector<u8> bytes) {
        std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
        return d;
    };
    // The block from below starts at 0x5FDF (24543) and would cover 24543 to 24545: overlapping
    // the address registers is enough for a refusal.
    const Case cases[] = {
        {"outside factory mode", false, true, false, 16, mac_at_24544, MB_ILLEGAL_FUNCTION},
        {"factory mode, user without the right", true, false, false, 16, mac_at_24544, MB_ILLEGAL_FUNCTION},
        {"single register write", true, true, false, 6, {0x5F, 0xE0, 0x00, 0x11}, MB_ILLEGAL_FUNCTION},
        {"block reaching in from below", true, true, false, 16, with(mac_at_24544, 0, {0x5F, 0xDF}),
         MB_ILLEGAL_FUNCTION},
        {"two registers only", true, true, false, 16, {0x5F, 0xE0, 0, 2, 4, 0, 0x11, 0x22, 0x33}, MB_ILLEGAL_VALUE},
        {"address reading as erased", true, true, false, 16, with(mac_at_24544, 5, {0xFF, 0xFF, 0xFF, 0xFF}),
         MB_ILLEGAL_VALUE},
        {"address reading as zero", true, true, false, 16, with(mac_at_24544, 5, {0, 0, 0, 0}), MB_ILLEGAL_VALUE},
        {"board refuses the write", true, true, true, 16, mac_at_24544, MB_DEVICE_FAILURE},
    };
    for (const Case& c : cases) {
        // Resets the board, including its refusal flag, so this has to come before the flag is set
        // for the case.
        mbslave::set_factory_hooks(FakeMacBoard::hooks());
        mbslave::factory_reset();
        if (c.factory) enterFactoryMode();
        // Withdrawn only after the entry, which needs the right. That is how a case can have the
        // mode active and a user without permission: the right is checked again at the write.
        fx::world().permissions.clear();
        if (c.permitted) fx::world().permissions = {{kUser, 8}};
        FakeMacBoard::refuses = c.refuses;
        EXPECT_EQ(call(c.fc, c.data).exception, c.exception) << c.what;
        // Holds for every case, the refusing board included, so no exception is reported after an
        // address was taken.
        EXPECT_FALSE(FakeMacBoard::valid) << c.what;
    }
    // Direct register access never reaches them either.
    SlaveContext direct;
    EXPECT_EQ(directModbusW(direct, 24546, 0x1122), MB_ILLEGAL_FUNCTION);
}

}  // namespace
}  // namespace mbt
