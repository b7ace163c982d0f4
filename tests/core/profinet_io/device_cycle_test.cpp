// The device cycle over the in-process stack: start and stop, re-plugging, values both ways,
// alarms, the LED, ARs, records and DCP requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/be.h"
#include "board/leds.h"
#include "model/data_types.h"
#include "param/rules.h"
#include "profinet_fixture.h"

namespace pn_test {
namespace {

using Calls = std::vector<std::string>;

// Matches a whole recorded line exactly and ignores its position and how often it occurs. Tests
// that use it show that a call was made, not when; where order matters the lists are compared
// directly.
bool has(const Calls& calls, const std::string& line) {
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// Gives the four bytes a float has on the wire: bit_cast keeps the bit pattern instead of
// converting the number, and store_be puts the high byte first. 21.5f is 0x41AC0000, so the result
// is 41 AC 00 00.
std::vector<u8> floatBytes(f32 v) {
    std::vector<u8> b(4);
    store_be(b.data(), std::bit_cast<u32>(v));
    return b;
}

// The index into codes is one less than the slot number, so codes[3] fits slot 4. Slots 2 and 3
// keep code 0 and must not appear in the call list, while slot 0 is plugged before any module.
TEST_F(ProfinetTest, StartsTheStackAndPlugsEverySlotInOrder) {
    fake().codes[0] = 1;  // AI2 in slot 1
    fake().codes[3] = 4;  // AO2 in slot 4
    startDevice();
    const Calls calls = pnd_ctrl::calls();
    const Calls expected = {
        "PND_Init",
        "PND_AddDevice fenlodax",
        "PND_AddInstance 1",
        "PND_PlugSubModule 0 1",
        "PND_PlugSubModule 0 32768",
        "PND_PlugSubModule 1 1",
        "PND_PlugSubModule 1 2",
        "PND_PlugSubModule 4 1",
        "PND_PlugSubModule 4 2",
    };
    // The comparison below copies the first expected.size() calls, so a shorter recording has to
    // end the test before that range is formed.
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<long>(expected.size())), expected);
    // Then the four virtual slots, then LLDP.
    EXPECT_EQ(calls[expected.size()], "PND_PlugSubModule 17 1");
    EXPECT_EQ(calls.back(), "WSE_LLDP_SetPortConfig_Req 1 2");
    // Two submodules in slot 0, two each in slots 1 and 4, and 64 in the four virtual slots
    // together.
    EXPECT_EQ(pnd_ctrl::plugged().size(), 2u + 2u + 2u + 64u);
    const PndDeviceParams d = pnd_ctrl::device();
    EXPECT_STREQ(d.deviceType, "fenlodax");
    EXPECT_STREQ(d.orderPrefix, "PROFINET_");
    EXPECT_STREQ(d.interfaceName, "veth-pn0");
    EXPECT_EQ(d.deviceId, 0x0123);
    EXPECT_EQ(d.vendorId, DUA_VENDOR_ID);
    // Addresses are plain numbers with the first octet in the top byte: 0x0A000002 is 10.0.0.2.
    EXPECT_EQ(d.ip, 0x0A000002u);
    EXPECT_EQ(d.mask, 0xFFFFFF00u);
    EXPECT_EQ(d.gateway, 0x0A000001u);
}

// The empty name has to be set before the execute call. The cycles that follow give the device the
// chance to start, and the empty call list shows that not even PND_Init was reached.
TEST_F(ProfinetTest, NoInterfaceMeansNoTask) {
    HW_setInterfaceName("");
    ProfinetIO_execute(0x01, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), nullptr, 0);
    cycle(3);
    EXPECT_TRUE(pnd_ctrl::calls().empty());
    EXPECT_EQ(g_DuaDeviceConfiguration.state.load(), DUA_STOPPED);
}

TEST_F(ProfinetTest, AcceptedDeviceNameRestartsWithIt) {
    startDevice();
    // Drops the calls of the first start, so that the front of the list below is the first call of
    // the restart.
    pnd_ctrl::clear_calls();
    const char16_t name[] = u"line-7";
    // All 32 characters of the stored name are written, zeros after the text, so nothing of a
    // longer earlier name remains. The test on n also keeps the read inside the seven-element
    // literal.
    for (int n = 0; n < 32; ++n) nv()->device[n] = n < 6 ? name[n] : 0;
    EXPECT_EQ(ProfinetIO_Effects(0, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 2, 0), 1);
    cycle(4);
    const Calls calls = pnd_ctrl::calls();
    ASSERT_FALSE(calls.empty());
    // Only the stop has its place checked; the pull, the exit and the renamed device are looked
    // for anywhere in the list.
    EXPECT_EQ(calls.front(), "PND_Stop");
    EXPECT_TRUE(has(calls, "PND_PullSubModule 0 1"));
    EXPECT_TRUE(has(calls, "PND_Exit"));
    EXPECT_TRUE(has(calls, "PND_AddDevice line-7"));
    EXPECT_EQ(g_DuaDeviceConfiguration.state.load(), DUA_RUNNING);
}

// Refusal is complete when ProfinetIO_Effects returns: no cycle runs before the stored name is
// compared. Since the old name is put back each time, every bad name is tried from the same
// starting point.
TEST_F(ProfinetTest, RefusedDeviceNameIsRestored) {
    for (const char16_t* bad : {u"-bad", u"xport-1", u"..", u"end-"}) {
        std::u16string text(bad);
        for (std::size_t n = 0; n < 32; ++n) nv()->device[n] = n < text.size() ? text[n] : 0;
        EXPECT_EQ(ProfinetIO_Effects(0, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 2, 0), 0);
        EXPECT_EQ(narrow(nv()->device), "fenlodax");
    }
}

// One change of module in slot 3. The text in what becomes part of the test's name, so it must be
// unique and hold only letters, digits or underscores; calls is the complete list expected, in
// order.
struct ReplugCase {
    const char* what;
    u8 before;
    u8 after;
    std::vector<std::string> calls;
    size_t pluggedInSlot3;
};

class Replug : public ProfinetTest, public ::testing::WithParamInterface<ReplugCase> {};

TEST_P(Replug, OnlyTheChangedSlotIsPulledAndPlugged) {
    const ReplugCase& c = GetParam();
    // Slot 1 is fitted only as a witness: its module stays the same, so a pull or plug there would
    // make the exact comparison of calls fail.
    fake().codes[0] = 1;
    fake().codes[2] = c.before;
    startDevice();
    pnd_ctrl::clear_calls();
    fake().codes[2] = c.after;
    cycle(3);
    EXPECT_EQ(pnd_ctrl::calls(), c.calls);
    size_t inSlot3 = 0;
    for (const auto& m : pnd_ctrl::plugged()) inSlot3 += m.slot == 3 ? 1 : 0;
    EXPECT_EQ(inSlot3, c.pluggedInSlot3);
    // The request must have been used up, not merely acted on, or it would still be pending for
    // later cycles.
    EXPECT_EQ(g_DuaDeviceConfiguration.plugRequest.load(), DUA_PLUG_NONE);
    // Slot 1 still answers.
    EXPECT_TRUE(DuaValidateIndexes(1, 2));
}

// Pulls come before plugs, even in the last case, where both modules have subslots 1 and 2: equal
// numbers do not let the old submodules stay. The first case has nothing to pull and the second
// nothing to plug.
INSTANTIATE_TEST_SUITE_P(
    Slots, Replug,
    ::testing::Values(
        ReplugCase{"EmptyToAi2", 0, 1, {"PND_PlugSubModule 3 1", "PND_PlugSubModule 3 2"}, 2},
        ReplugCase{"Ai3ToEmpty", 2, 0, {"PND_PullSubModule 3 1", "PND_PullSubModule 3 2", "PND_PullSubModule 3 3"}, 0},
        ReplugCase{"Ai2ToAo2",
                   1,
                   4,
                   {"PND_PullSubModule 3 1", "PND_PullSubModule 3 2", "PND_PlugSubModule 3 1", "PND_PlugSubModule 3 2"},
                   2}),
    [](const auto& info) { return std::string(info.param.what); });

// A re-plug needs the event word, which holds one event at a time. If it is occupied, the changed
// module code must neither overwrite the event nor be forgotten.
TEST_F(ProfinetTest, ReplugWaitsForTheEventWord) {
    fake().codes[2] = 1;
    startDevice();
    ASSERT_TRUE(DuaSetEvent(DUA_EVENT_ABORT));  // the word is taken this cycle
    fake().codes[2] = 4;
    // Runs the device's half of a cycle by hand, under the parameter database semaphore. The task
    // gets no turn here, so the abort event is still in the word when it is read back.
    semTake(g_ParameterDBSem, WAIT_FOREVER);
    ProfinetIO_device_execute();
    semGive(g_ParameterDBSem);
    EXPECT_EQ(DuaGetEvent(), DUA_EVENT_ABORT);
    // The slot keeps its old entries until the re-plug is taken.
    EXPECT_EQ(DuaEntryAt(3, 1)->direction, DUA_DIRECTION_INPUT);
    // One pass of the task takes the abort and frees the word. The calls made up to then are
    // cleared, so the plug found below belongs to the delayed re-plug.
    taskLoops(1);
    pnd_ctrl::clear_calls();
    cycle(2);
    EXPECT_TRUE(has(pnd_ctrl::calls(), "PND_PlugSubModule 3 1"));
    EXPECT_EQ(DuaEntryAt(3, 1)->direction, DUA_DIRECTION_OUTPUT);
}

// Follows one AR from opening to closing. The controller's details, the answer of
// ProfinetIO_AvailAlt and the LED must all appear with the connection and all go back when it
// closes.
TEST_F(ProfinetTest, ArShowsTheControllerAndConnects) {
    startDevice();
    const u32 ar = openAr();
    ASSERT_NE(ar, 0u);
    cycle(2);
    EXPECT_EQ(ram()->connection, 3);
    EXPECT_EQ(narrow(ram()->name), "plc-1");
    EXPECT_EQ(narrow(ram()->mac), "00:1B:1C:AA:BB:0C");
    EXPECT_EQ(narrow(ram()->ip_address), "10.0.0.1");
    EXPECT_EQ(ram()->type, 0);
    EXPECT_EQ(ProfinetIO_AvailAlt(1, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 2, CONN_INTERNAL), 1);
    cycle(1);
    EXPECT_EQ(sysQuillmereGetLedState(PROFINET_LED), LED_ON);
    pnd_ctrl::close_ar(ar);
    cycle(2);
    EXPECT_EQ(ram()->connection, 0);
    EXPECT_EQ(narrow(ram()->name), "");
    EXPECT_EQ(sysQuillmereGetLedState(PROFINET_LED), LED_OFF);
    EXPECT_EQ(ProfinetIO_AvailAlt(1, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 2, CONN_INTERNAL), 0);
}

// Two ARs can be open at once, and a handle of 0 means refused. The last open succeeds only
// because releasing the second one made its place usable again.
TEST_F(ProfinetTest, ThirdArIsRefused) {
    startDevice();
    EXPECT_NE(openAr(), 0u);
    const u32 second = openAr();
    EXPECT_NE(second, 0u);
    EXPECT_EQ(openAr(), 0u);
    pnd_ctrl::release_ar(second);
    EXPECT_NE(openAr(), 0u);
}

TEST_F(ProfinetTest, ChannelValueReachesItsSlotAsBigEndianFloat) {
    fake().codes[0] = 1;
    startDevice();
    // Channels count from 0 and subslots from 1, so channel 1 is read back from subslot 2 and
    // channel 0 from subslot 1.
    setChannel(1, 1, 21.5f, 0);
    setChannel(1, 0, 3.0f, 4);  // H/W Error
    ASSERT_NE(openAr(), 0u);
    cycle(9);
    std::vector<u8> data;
    u8 iops = 0;
    ASSERT_TRUE(pnd_ctrl::read_input(1, 2, &data, &iops));
    EXPECT_EQ(data, floatBytes(21.5f));
    EXPECT_EQ(iops, DUA_IOPS_GOOD);
    ASSERT_TRUE(pnd_ctrl::read_input(1, 1, &data, &iops));
    // A channel in error still sends its value; only the provider status beside it tells the
    // controller not to use it.
    EXPECT_EQ(data, floatBytes(3.0f));
    EXPECT_EQ(iops, 0);
    // Virtual channels have no data yet: bad provider status.
    ASSERT_TRUE(pnd_ctrl::read_input(17, 1, &data, &iops));
    EXPECT_EQ(iops, 0);
}

TEST_F(ProfinetTest, ControllerValueTakenOnlyWithPermitWrites) {
    struct Case {
        u8 permit;
        std::vector<u8> data;
        u8 iops;
        f32 value;
        u8 status;
    } const cases[] = {
        {1, {0x42, 0x28, 0x00, 0x00}, DUA_IOPS_GOOD, 42.0f, 0},
        {1, {0x40, 0x00, 0x00, 0x00}, 0, 42.0f, DUA_OUTPUT_BAD},  // bad provider: value kept
        {0, {0x3F, 0x80, 0x00, 0x00}, DUA_IOPS_GOOD, 42.0f, DUA_OUTPUT_BAD},
    };
    fake().codes[0] = 4;  // AO2
    startDevice();
    ASSERT_NE(openAr(), 0u);
    cycle(2);
    // The cases share one entry and depend on their order. The first stores 42.0 (0x42280000); the
    // next two send 2.0 and 1.0, which must leave 42.0 in place and change only the status.
    for (const Case& c : cases) {
        nv()->permit_writes = c.permit;
        pnd_ctrl::write_output(1, 1, c.data, c.iops);
        cycle(8);
        EXPECT_EQ(DuaEntryAt(1, 1)->value.load(), c.value);
        EXPECT_EQ(DuaEntryAt(1, 1)->status.load(), c.status);
    }
}

TEST_F(ProfinetTest, OneByteOutputsTakeOneOrZero) {
    fake().codes[0] = 5;  // relays, 1-byte submodules
    startDevice();
    ASSERT_NE(openAr(), 0u);
    cycle(2);
    // Any byte other than zero counts as on: 0x3F gives 1.0, not 63.0.
    for (u8 byte : {0x00, 0x01, 0x3F, 0xFF}) {
        pnd_ctrl::write_output(1, 3, {byte}, DUA_IOPS_GOOD);
        cycle(8);
        EXPECT_EQ(DuaEntryAt(1, 3)->value.load(), byte != 0 ? 1.0f : 0.0f) << int(byte);
    }
}

// An alarm is sent when its condition becomes active, not for as long as it lasts. Each of a
// channel's two alarms is followed separately, and each must clear before it can be sent again.
TEST_F(ProfinetTest, OneProcessAlarmPerActivation) {
    fake().codes[0] = 3;  // AI4
    startDevice();
    ASSERT_NE(openAr(), 0u);
    cycle(2);
    fake().alarm[1][2][0] = true;
    // The condition holds for all 30 cycles, far longer than one report needs, so a repeated alarm
    // would show in the count.
    cycle(30);
    ASSERT_EQ(pnd_ctrl::alarms().size(), 1u);
    const pnd_ctrl::Alarm a = pnd_ctrl::alarms()[0];
    EXPECT_EQ(a.slot, 1);
    // Channel index 2 is reported as subslot 3.
    EXPECT_EQ(a.subslot, 3);
    EXPECT_EQ(a.usi, 0x8000);
    EXPECT_EQ(a.data, (std::vector<u8>{0x80, 0x00, 0xEE, 0x00, 0x10, 0x00}));
    fake().alarm[1][2][1] = true;  // the channel's second alarm is its own activation
    cycle(8);
    EXPECT_EQ(pnd_ctrl::alarms().size(), 2u);
    // These cycles let the device see both alarms inactive. The total of 3 afterwards also shows
    // that clearing sends nothing: one for each first activation and one for the renewed one.
    fake().alarm[1][2][0] = false;
    fake().alarm[1][2][1] = false;
    cycle(8);
    fake().alarm[1][2][0] = true;
    cycle(8);
    EXPECT_EQ(pnd_ctrl::alarms().size(), 3u);
}

// The LED flashes in the loop's first 24 cycles, n = 0 to 23, and the 25th, n = 24, turns it off.
// The loop goes on to 40 to show that the flashing does not resume; with no AR open the LED
// returns to off.
TEST_F(ProfinetTest, BlinkFlashesLedFor25Cycles) {
    startDevice();
    cycle(1);
    ASSERT_EQ(pnd_ctrl::dcp_blink(), 1);
    int flashing = 0;
    for (int n = 0; n < 40; ++n) {
        cycle(1);
        if (sysQuillmereGetLedState(PROFINET_LED) == LED_FLASHING) ++flashing;
        if (n == 24) EXPECT_EQ(sysQuillmereGetLedState(PROFINET_LED), LED_OFF);
    }
    EXPECT_EQ(flashing, 24);
    EXPECT_EQ(sysQuillmereGetLedState(PROFINET_LED), LED_OFF);
}

// module_state is indexed by slot number, unlike codes, so entry 1 belongs to codes[0]. The state
// follows the fitted module while the AR stays open: it returns to 0 once the expected module is
// in, without a reconnect.
TEST_F(ProfinetTest, ModuleMismatchShowsPlugWrongAndAnswersSubstitute) {
    fake().codes[0] = 1;
    startDevice();
    nv()->substitute = 0;
    ASSERT_NE(openAr({{1, 0x10400000}}), 0u);
    cycle(1);
    EXPECT_EQ(ram()->module_state[1], 10);
    fake().codes[0] = 3;  // the module the controller expects is fitted
    cycle(4);
    EXPECT_EQ(ram()->module_state[1], 0);
    // The answer to a mismatch is the substitute setting as it stands at the call: the same slot
    // and identifier give 0, then 1.
    EXPECT_EQ(ProfinetIO_config_mismatch(2, 1, 0x10200000), 0);
    nv()->substitute = 1;
    EXPECT_EQ(ProfinetIO_config_mismatch(2, 1, 0x10200000), 1);
}

// Each refused row differs from an accepted write in one respect, so its error code can be tied to
// that cause: 0xB4 for the API, 0xB6 for index 0xAFF0, 0xB0 for a wrong length or address.
TEST_F(ProfinetTest, RecordWrites) {
    fake().codes[0] = 4;  // AO2 in slot 1
    fake().codes[1] = 5;  // relays in slot 2
    startDevice();
    const u32 ar = openAr();
    struct Case {
        const char* what;
        u32 api;
        u16 index, slot, subslot;
        std::vector<u8> data;
        u8 error;
    } const cases[] = {
        {"good", 0, 1, 1, 1, {0x41, 0x20, 0, 0}, 0},
        {"api 1", 1, 1, 1, 1, {0x41, 0x20, 0, 0}, 0xB4},
        {"I&M0", 0, 0xAFF0, 1, 1, {0x41, 0x20, 0, 0}, 0xB6},
        {"short", 0, 1, 1, 1, {0x41, 0x20}, 0xB0},
        {"empty", 0, 1, 1, 1, {}, 0xB0},
        {"one byte", 0, 1, 2, 8, {0x01}, 0},
        {"no such subslot", 0, 1, 1, 3, {0x41, 0x20, 0, 0}, 0xB0},
        {"input slot", 0, 1, 0, 1, {0x41, 0x20, 0, 0}, 0xB0},
        {"past the table", 0, 1, 1, 32784, {0x41, 0x20, 0, 0}, 0xB0},
        {"slot 21", 0, 1, 21, 1, {0x41, 0x20, 0, 0}, 0xB0},
    };
    // Not connected yet: refused.
    EXPECT_EQ(pnd_ctrl::record_write(ar, 0, 1, 1, 1, {0x41, 0x20, 0, 0}).error, 0xB0);
    // An open handle is not enough for a write. After these cycles the AR is connected, and the
    // request refused just above is accepted as the first case.
    cycle(2);
    for (const Case& c : cases) {
        const pnd_ctrl::RecordResult r = pnd_ctrl::record_write(ar, c.api, c.index, c.slot, c.subslot, c.data);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.add1, 0);
        EXPECT_EQ(r.add2, 0);
    }
    // The four bytes 41 20 00 00 are 10.0 as a big-endian float; the relay's single byte 0x01 is
    // stored as 1.0.
    EXPECT_EQ(DuaEntryAt(1, 1)->value.load(), 10.0f);
    EXPECT_EQ(DuaEntryAt(2, 8)->value.load(), 1.0f);
}

// Reads are served under API 1 and refused with 0xB4 under API 0, the reverse of the writes. All
// the accepted indexes return the same four bytes, 40 20 00 00 for 2.5, and the refused addresses
// include a third subslot on a two-channel module and an empty slot.
TEST_F(ProfinetTest, RecordReads) {
    fake().codes[0] = 1;
    startDevice();
    setChannel(1, 0, 2.5f, 0);
    const u32 ar = openAr();
    cycle(3);
    struct Case {
        u32 api;
        u16 index, slot, subslot;
        u8 error;
    } const cases[] = {
        {1, 0x800A, 1, 1, 0},    {1, 0x8013, 1, 1, 0},    {1, 0xC00B, 1, 1, 0},     {1, 0xE010, 1, 1, 0},
        {1, 0xF00C, 1, 1, 0},    {1, 0xF80C, 1, 1, 0},    {1, 0xF831, 1, 1, 0},     {1, 0x1234, 1, 1, 0xB0},
        {1, 0x8014, 1, 1, 0xB0}, {1, 0x800D, 1, 1, 0xB0}, {1, 0xF810, 1, 1, 0xB0},  {1, 0xD00A, 1, 1, 0xB0},
        {0, 0x800A, 1, 1, 0xB4}, {1, 0x800A, 1, 3, 0xB0}, {1, 0x800A, 21, 1, 0xB0}, {1, 0x800A, 2, 1, 0xB0},
    };
    for (const Case& c : cases) {
        const pnd_ctrl::RecordResult r = pnd_ctrl::record_read(ar, c.api, c.index, c.slot, c.subslot);
        EXPECT_EQ(r.error, c.error) << std::hex << c.index << " " << c.slot << "/" << c.subslot;
        // Data is compared only for accepted reads; for a refused one the error code is all that
        // is checked.
        if (c.error == 0) EXPECT_EQ(r.data, floatBytes(2.5f));
    }
}

// The last argument decides whether the name is stored: with 0 it reaches stationName while the
// stored name stays, with 1 the stored name changes too.
TEST_F(ProfinetTest, DcpStationName) {
    startDevice();
    EXPECT_EQ(pnd_ctrl::dcp_set_name("line-7", 0), 1);
    EXPECT_EQ(narrow(nv()->device), "fenlodax");
    EXPECT_STREQ(g_DuaDeviceConfiguration.stationName, "line-7");
    EXPECT_EQ(pnd_ctrl::dcp_set_name("line-7", 1), 1);
    EXPECT_EQ(narrow(nv()->device), "line-7");
    // The last name needs its explicit length of 3, as a plain literal would end at the zero byte
    // and become "a". Refused names leave the stored one as it was.
    for (const std::string& bad :
         {std::string("-bad"), std::string("port-1"), std::string(32, 'n'), std::string("a\0b", 3)}) {
        EXPECT_EQ(pnd_ctrl::dcp_set_name(bad, 1), 0) << bad;
        EXPECT_EQ(narrow(nv()->device), "line-7");
    }
}

TEST_F(ProfinetTest, DcpIpSettings) {
    startDevice();
    // The mask 0xFF00FF00 has a gap in its ones and is refused before anything is written to the
    // network settings.
    EXPECT_EQ(pnd_ctrl::dcp_set_ip(0x0A000005, 0xFF00FF00, 0, 1), 0);
    EXPECT_TRUE(fake().networkWrites.empty());
    EXPECT_EQ(pnd_ctrl::dcp_set_ip(0x0A000005, 0xFFFFFF00, 0x0A000001, 0), 1);
    EXPECT_EQ(pnd_ctrl::dcp_set_ip(0x0A000006, 0xFFFF0000, 0, 1), 1);
    // With DHCP on, even a well-formed address is refused. The list below holds just the two
    // accepted requests, which shows that this one wrote nothing.
    fake().dhcp = true;
    EXPECT_EQ(pnd_ctrl::dcp_set_ip(0x0A000007, 0xFFFFFF00, 0, 1), 0);
    EXPECT_EQ(fake().networkWrites, (Calls{"10.0.0.5 255.255.255.0 10.0.0.1 4", "10.0.0.6 255.255.0.0 0.0.0.0 0"}));
}

TEST_F(ProfinetTest, DcpFactoryResetRenamesAndReaddresses) {
    startDevice();
    // Stores another name first, so that the reset has something to undo. The single network write
    // expected below also shows that setting a name does not touch the address.
    ASSERT_EQ(pnd_ctrl::dcp_set_name("line-7", 1), 1);
    EXPECT_EQ(pnd_ctrl::dcp_factory_reset(), 1);
    EXPECT_EQ(narrow(nv()->device), "fenlodax");
    EXPECT_EQ(fake().networkWrites, (Calls{"192.168.111.222 255.255.255.0 0.0.0.0 0"}));
}

TEST_F(ProfinetTest, AddressChangeRestartsTheDevice) {
    startDevice();
    pnd_ctrl::clear_calls();
    // The callback takes no address, so the new one must be in place before it is called. The
    // restarted device then reports 10.0.0.9.
    fake().address = 0x0A000009;
    ProfinetIO_ip_changed_callback();
    cycle(4);
    EXPECT_TRUE(has(pnd_ctrl::calls(), "PND_Stop"));
    EXPECT_EQ(pnd_ctrl::device().ip, 0x0A000009u);
    EXPECT_EQ(g_DuaDeviceConfiguration.state.load(), DUA_RUNNING);
}

// A controller reading the port finds the station name as chassis, the port the device set up,
// a 100 Mbit/s full-duplex copper link, and the neighbour learnt there; the device has no port 2.
TEST_F(ProfinetTest, PortDataAnswersFromTheLldpStore) {
    startDevice();
    const u8 switchMac[6] = {0x00, 0x0E, 0x8C, 0x01, 0x02, 0x03};
    pnd_ctrl::lldp_learn_peer(1, "switch-a", "port-003", switchMac, 20);
    // A name set without storing it is enough: the chassis identifier follows the name in use, not
    // the stored one.
    ASSERT_EQ(pnd_ctrl::dcp_set_name("line-7", 0), 1);
    const pnd_ctrl::PortReport r = pnd_ctrl::port_data_real(1);
    EXPECT_EQ(r.chassisId, "line-7");
    ASSERT_TRUE(r.portAnswered);
    EXPECT_STREQ(r.port.lldp.portId, "port-001");
    EXPECT_STREQ(r.port.lldp.portDescription, "PROF port:1");
    EXPECT_EQ(r.port.mauType, 16);
    EXPECT_EQ(r.port.rtClass3Status, 0);
    EXPECT_EQ(r.port.mediaType, 1);
    EXPECT_EQ(r.port.linkState, 1);
    // The entry is indexed just below, so a missing neighbour must end the test here.
    ASSERT_EQ(r.peers.size(), 1u);
    EXPECT_STREQ(r.peers[0].chassisId, "switch-a");
    EXPECT_STREQ(r.peers[0].portId, "port-003");
    EXPECT_EQ(r.peers[0].mac[5], 0x03);
    // Ports count from 1, so 0 is as unknown as 2, and neither may return the neighbour learnt on
    // port 1.
    for (const u16 port : {0, 2}) {
        const pnd_ctrl::PortReport none = pnd_ctrl::port_data_real(port);
        EXPECT_FALSE(none.portAnswered) << port;
        EXPECT_TRUE(none.peers.empty()) << port;
    }
}

}  // namespace
}  // namespace pn_test
