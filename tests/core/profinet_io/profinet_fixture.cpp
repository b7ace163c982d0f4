#include "profinet_fixture.h"

#include <cstring>

#include "kernel/clock.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "testsupport/block_class.h"

namespace pn_test {
namespace {

Fake g_fake;
constexpr u8 kIoFirstClass = 0x8E;

CISP ioParam(u16 slot, u16 channel, u8 param) {
    return make_cisp(static_cast<u8>(kIoFirstClass + slot - 1), static_cast<u8>(channel), 1, param);
}

}  // namespace

Fake& fake() { return g_fake; }

std::string narrow(const char16be* text) {
    std::string s;
    for (; *text != 0; ++text) s.push_back(static_cast<char>(static_cast<u16>(*text)));
    return s;
}

ProfinetIO_ram_t* ProfinetTest::ram() {
    return reinterpret_cast<ProfinetIO_ram_t*>(exe_get_RAM_data(make_block_key(ProfinetIO_CLASS_ID, 0)));
}
ProfinetIO_nv_t* ProfinetTest::nv() {
    return reinterpret_cast<ProfinetIO_nv_t*>(exe_get_nv_data(make_block_key(ProfinetIO_CLASS_ID, 0)));
}

void ProfinetTest::SetUp() {
    ASSERT_TRUE(create_ParameterDBSem());
    g_fake = Fake{};
    pnd_ctrl::reset();
    profinet_reset_state();
    std::memset(ram(), 0, sizeof(ProfinetIO_ram_t));
    ProfinetHooks h;
    h.interface_address = [] { return g_fake.address; };
    h.network_mask_gateway = [](u32* mask, u32* gateway) {
        *mask = g_fake.mask;
        *gateway = g_fake.gateway;
    };
    h.dhcp_mode = [] { return g_fake.dhcp; };
    h.write_network_settings = [](const char* ip, const char* mask, const char* gateway, u8 flag) {
        g_fake.networkWrites.push_back(std::string(ip) + " " + mask + " " + gateway + " " + std::to_string(flag));
    };
    h.channel_alarm_active = [](u8 slot, u8 channel, u8 alarm) { return g_fake.alarm[slot][channel][alarm]; };
    h.expected_module = [](u8 slot) { return g_fake.codes[slot]; };
    h.type_code = [] { return static_cast<u16>(0x0123); };
    profinet_set_hooks(h);
    HW_setInterfaceName("veth-pn0");
    ProfinetIO_cold_start(0, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0);
}

void ProfinetTest::TearDown() {
    // The task ends on its exit event; its entries go with it.
    for (int n = 0; n < 3 && !DuaSetEvent(DUA_EVENT_EXIT); ++n) taskLoops(1);
    taskLoops(2);
    DuaReset();
    profinet_set_hooks(ProfinetHooks{});
    HW_setInterfaceName("");
}

void ProfinetTest::taskLoops(int count) {
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(static_cast<std::uint64_t>(count)));
}

void ProfinetTest::cycle(int count) {
    for (int n = 0; n < count; ++n) {
        semTake(g_ParameterDBSem, WAIT_FOREVER);
        ProfinetIO_device_execute();
        semGive(g_ParameterDBSem);
        taskLoops(1);
    }
}

void ProfinetTest::startDevice() {
    ProfinetIO_execute(0x01, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), nullptr, 0);
    for (int n = 0; n < 5 && g_DuaDeviceConfiguration.state.load() != DUA_RUNNING; ++n) cycle();
    ASSERT_EQ(g_DuaDeviceConfiguration.state.load(), DUA_RUNNING);
}

u32 ProfinetTest::openAr(const std::vector<pnd_ctrl::ExpectedModule>& expected) {
    const u8 mac[6] = {0x00, 0x1B, 0x1C, 0xAA, 0xBB, 0x0C};
    return pnd_ctrl::open_ar(0, "plc-1", mac, 0x0A000001, expected);
}

void ProfinetTest::setChannel(u16 slot, u16 channel, f32 value, u8 status) {
    testsupport::BlockRun io(static_cast<u8>(kIoFirstClass + slot - 1), static_cast<u8>(channel));
    ParamValue pv;
    pv.f32v = value;
    pv.status = status;
    io.set(ioParam(slot, 0, 5), pv);
    ParamValue st;
    st.byte = status;
    io.set(ioParam(slot, 0, 6), st);
}

f32 ProfinetTest::outputChannel(u16 slot, u16 channel) { return PA_Get_Value(ioParam(slot, channel, 7)); }

u8 ProfinetTest::outputStatus(u16 slot, u16 channel) {
    ParamValue v;
    get_parameter_value(ioParam(slot, channel, 7), &v);
    return v.status;
}

}  // namespace pn_test
