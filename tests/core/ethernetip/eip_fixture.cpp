/*
 * Brings the block into the same known state before each test and collects what it does to the
 * outside. SetUp zeroes the block's two data areas, installs hooks and a configuration, and starts
 * the stack as a server last, so that the start already finds them in place. TearDown resets the
 * state while those hooks still stand, then puts default ones back. LED changes reach the tests
 * through one shared list, and vendor requests go straight to the object without a socket.
 */
#include "eip_fixture.h"

#include <cstring>

#include "model/instances.h"

namespace eipcore {
namespace {

std::vector<std::string> g_leds;

}  // namespace

void EipTest::SetUp() {
    mbt::SlaveTest::SetUp();
    g_leds.clear();
    std::memset(ram(), 0, sizeof(EthernetIP_ram_t));
    std::memset(nv(), 0, sizeof(EthernetIP_nv_t));
    // Zeroed references are set to CISP_NONE, the value for no parameter, so that only what a test
    // maps is copied.
    for (be32& ref : nv()->input_ref) ref = CISP_NONE;
    for (be32& ref : nv()->output_ref) ref = CISP_NONE;
    EthernetIPHooks hooks;
    hooks.mac_address = [] { return kMac; };
    hooks.network_info = [](u32 words[3]) {
        words[0] = 0xC0A86F05;
        words[1] = 0xFFFFFF00;
        words[2] = 0xC0A86F01;
    };
    hooks.dhcp_selected = [] { return false; };
    hooks.set_led = [](int led, int state) {
        g_leds.push_back("led " + std::to_string(led) + " " + std::to_string(state));
    };
    hooks.register_read = [](u16 reg, u16* value) {
        static SlaveContext ctx;
        return directModbusR(ctx, reg, value) == MB_OK;
    };
    hooks.register_write = [](u16 reg, u16 value) {
        static SlaveContext ctx;
        return directModbusW(ctx, reg, value) == MB_OK;
    };
    ethernetip_set_hooks(hooks);
    EthernetIPConfig config;
    config.encap_port = 0;  // any free port
    config.io_port = 0;
    config.broadcast_port = 0;
    ethernetip_set_config(config);
    eips_init(EIP_MODE_SERVER);
}

void EipTest::TearDown() {
    ethernetip_reset_state();
    ethernetip_set_hooks(EthernetIPHooks{});
    mbt::SlaveTest::TearDown();
}

EthernetIP_ram_t* EipTest::ram() {
    return reinterpret_cast<EthernetIP_ram_t*>(exe_get_RAM_data(make_block_key(EthernetIP_CLASS_ID, 0)));
}

EthernetIP_nv_t* EipTest::nv() {
    return reinterpret_cast<EthernetIP_nv_t*>(exe_get_nv_data(make_block_key(EthernetIP_CLASS_ID, 0)));
}

std::vector<std::string>& EipTest::leds() { return g_leds; }

EipTest::Answer EipTest::vendor(u8 service, const std::vector<u8>& path, const std::vector<u8>& data) {
    std::vector<u8> out(256);
    EipsCipRequest req;
    req.service = service;
    // The request only points to the path and data, so the caller's vectors must outlive the call,
    // as they do here.
    req.path = path.data();
    req.path_bytes = static_cast<u16>(path.size());
    req.data = data.data();
    req.data_len = static_cast<u16>(data.size());
    EipsCipReply reply;
    reply.data = out.data();
    reply.data_room = static_cast<u16>(out.size());
    Answer a;
    a.result = eips_userobj_procVendSpecObject(req, reply);
    a.general = reply.general;
    a.data.assign(out.begin(), out.begin() + reply.data_len);
    return a;
}

}  // namespace eipcore
