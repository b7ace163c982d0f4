// The serial settings block: cold start, availability by protocol, rights, the data-bit forcing
// and port re-initialisation of its line-settings effect, and the accessors' bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "access/connection.h"
#include "access/rights.h"
#include "access/security_services.h"
#include "blockgen/qv_comms.h"
#include "comms/comms.h"
#include "kernel/clock.h"
#include "model/data_types.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "testsupport/param_hooks.h"

namespace {

using namespace qv_comms_param;

constexpr u8 kSlot = 8;
constexpr u16 kUser = 5;
constexpr u8 kEngineerLevel = 3;

// Counts calls of the hook that SetUp installs; the hook captures nothing, so the count has to
// live at file scope.
int g_reinitialised = 0;
bool g_full_configuration = false;

class CommsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        // Zeroed first, so that the non-zero values found after the cold start, such as 1000 for
        // the timeout, must have been written by it.
        std::memset(nv(), 0, qv_comms_NV_BYTES);
        testsupport::set_nv_commit(nullptr);
        testsupport::set_instrument_mode([](void*) -> u8 { return 2; });  // configuration: settings are writable
        g_reinitialised = 0;
        comms_set_serial_reinitialise([] { ++g_reinitialised; });
        qv_comms_cold_start(0, nullptr, nv(), 0);
    }
    void TearDown() override {
        comms_set_serial_reinitialise(nullptr);
        testsupport::set_instrument_mode(nullptr);
        kernel::clockShutdown();
    }
    static u8* nv() { return qv_commsGetNonVolConfigData(); }
    static qv_comms_nv_t* record() { return reinterpret_cast<qv_comms_nv_t*>(nv()); }
    // The value goes in as a float whatever the parameter's stored type. The default connection is
    // the internal one; a slot number sends the same write through an occupied connection.
    static u32 write(CISP cisp, f32 value, u8 connection = CONN_INTERNAL) {
        return pa_write_float(PT_F32, cisp, WS_COMMS, 0, connection, value);
    }
    static bool shown(CISP cisp) { return isAvailable(cisp, kEngineerLevel, WS_COMMS, CONN_INTERNAL); }
};

TEST_F(CommsTest, ColdStartIsAModbusSlaveAt38400EightNoneOne) {
    const struct {
        CISP cisp;
        f32 value;
    } cases[] = {
        {S0_Protocol, 0},         {S0_Baud, 6},
        {S0_Parity, 0},           {S0_Stop_Bits, 0},
        {S0_Timeout, 1000},       {S0_Data_Bits, 1},
        {S0_First_Start_Char, 0}, {S0_Second_Start_Char, 0},
        {S0_First_End_Char, 13},  {S0_Second_End_Char, 10},
        {S0_Group_1, 0},          {S0_Group_30, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(PA_Get_Value(c.cisp), c.value) << std::hex << c.cisp;
    EXPECT_EQ(commsGetBaud(), 6);
    EXPECT_EQ(commsGetTimeout(), 1000);
    EXPECT_EQ(commsGetFirstEndChar(), 13);
    EXPECT_EQ(commsGetSecondEndChar(), 10);
    // Stored big-endian at the record's binding offsets.
    EXPECT_EQ(nv()[4], 0x03);
    // The timeout of 1000 is 0x03E8, so its high byte 0x03 sits at offset 4 and its low byte 0xE8
    // at offset 5.
    EXPECT_EQ(nv()[5], 0xE8);
    EXPECT_EQ(nv()[9], 13);
}

TEST_F(CommsTest, FramingDataBitsAndGroupsAreOfferedOnlyWithAsciiInput) {
    const CISP ascii_only[] = {S0_Data_Bits, S0_First_Start_Char, S0_Second_End_Char, S0_Group_1, S0_Group_30};
    const CISP always[] = {S0_Protocol, S0_Baud, S0_Parity, S0_Stop_Bits, S0_Timeout};
    for (u8 protocol : {COMMS_MODBUS_SLAVE, COMMS_MODBUS_MASTER, COMMS_ASCII_INPUT}) {
        // Set straight in the record, so no write effect runs and availability alone is judged for
        // the protocol.
        record()->protocol = protocol;
        for (CISP c : ascii_only) EXPECT_EQ(shown(c), protocol == COMMS_ASCII_INPUT) << int{protocol} << std::hex << c;
        for (CISP c : always) EXPECT_TRUE(shown(c)) << int{protocol} << std::hex << c;
    }
}

TEST_F(CommsTest, LeavingAsciiInputForcesEightDataBitsAndReopensThePort) {
    // Data Bits is refused under Modbus, so the protocol has to change first; these two writes
    // give the two re-initialisations expected below.
    ASSERT_EQ(write(S0_Protocol, COMMS_ASCII_INPUT), WRITE_OK);
    ASSERT_EQ(write(S0_Data_Bits, 0), WRITE_OK);  // seven bits are for the ASCII input
    EXPECT_EQ(commsGetDataBits(), 0);
    EXPECT_EQ(g_reinitialised, 2);

    // This one write changes two settings, protocol and data bits, yet the count goes up by one,
    // from 2 to 3.
    ASSERT_EQ(write(S0_Protocol, COMMS_MODBUS_SLAVE), WRITE_OK);
    EXPECT_EQ(commsGetDataBits(), 1);
    EXPECT_EQ(g_reinitialised, 3);
    // Data Bits itself is not offered to a Modbus port.
    EXPECT_EQ(write(S0_Data_Bits, 0), WRITE_NOT_ALTERABLE);
    EXPECT_EQ(commsGetDataBits(), 1);
}

TEST_F(CommsTest, OnlyLineSettingsReopenThePort) {
    ASSERT_EQ(write(S0_Protocol, COMMS_ASCII_INPUT), WRITE_OK);
    // Drops the count from the protocol write above, leaving the four writes of the loop to give
    // exactly 4.
    g_reinitialised = 0;
    // The value 1 suits all four settings; 0 would not, since baud refuses it.
    for (CISP c : {S0_Baud, S0_Parity, S0_Stop_Bits, S0_Timeout}) ASSERT_EQ(write(c, 1), WRITE_OK) << std::hex << c;
    EXPECT_EQ(g_reinitialised, 4);
    for (CISP c : {S0_First_Start_Char, S0_Second_End_Char, S0_Group_7}) ASSERT_EQ(write(c, 1), WRITE_OK);
    EXPECT_EQ(g_reinitialised, 4);
    // The accessor's index counts from 0, so S0_Group_7 is read back at index 6.
    EXPECT_EQ(commsGetMessageGroup(6), 1);
    EXPECT_EQ(commsGetBaud(), 1);
}

TEST_F(CommsTest, BaudHasNoCodeZero) { EXPECT_EQ(write(S0_Baud, 0), WRITE_INVALID); }

// The same session writes twice and just the permission answer changes between, so the refusal
// comes from the missing right. The refused write leaves baud at its cold-start code 6.
TEST_F(CommsTest, ConnectionWritesNeedFullConfiguration) {
    connectionTableOpen();
    ASSERT_TRUE(connectionSlotOccupy(kSlot));
    connectionSetUser(kSlot, USER_SESSION, kUser);
    connectionSetUserLoggedIn(kSlot, USER_SESSION);
    // Captures nothing and reads g_full_configuration when asked, so flipping the flag changes the
    // answer without replacing the table.
    static constexpr UserTableHooks kTable{.has_permission = [](void*, u16 user, u8 p) {
        return user == kUser && p == PERMISSION_FULL_CONFIGURATION && g_full_configuration;
    }};
    security_ports::set_user_table(&kTable);
    connectionSetWriting(kSlot, true);
    g_full_configuration = false;
    EXPECT_EQ(write(S0_Baud, 3, kSlot), WRITE_NOT_ALTERABLE);
    EXPECT_EQ(commsGetBaud(), 6);
    g_full_configuration = true;
    EXPECT_EQ(write(S0_Baud, 3, kSlot), WRITE_OK);
    EXPECT_EQ(commsGetBaud(), 3);
    security_ports::set_user_table(nullptr);
    connectionTableClose();
}

TEST_F(CommsTest, MessageGroupsStopAtTheThirtiethGroup) {
    std::memset(record()->message_group, 1, sizeof record()->message_group);
    // Zero here would hide an overrun: index 30 must give 0 although the byte behind the last
    // group holds 1.
    record()->spare = 1;  // the spare byte after the groups is no group
    EXPECT_EQ(commsGetMessageGroup(0), 1);
    EXPECT_EQ(commsGetMessageGroup(29), 1);
    for (u8 index : {u8{30}, u8{31}, u8{255}}) EXPECT_EQ(commsGetMessageGroup(index), 0) << int{index};
}

}  // namespace
