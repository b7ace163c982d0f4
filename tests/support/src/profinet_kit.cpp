/*
 * Runs the PROFINET block for tests, with hooks that answer from one shared Fake instead of real
 * settings. A test calls install() first, changes the values in fake(), brings the device up with
 * startDevice(), opens a connection with openAr(), steps time with cycle() or taskLoops(), and
 * calls uninstall() last. The default hooks read the Fake at each call, so a change shows without
 * reinstalling.
 */
#include "testsupport/profinet_kit.h"

#include <cstring>

#include "kernel/clock.h"
#include "model/instances.h"
#include "param/rules.h"

namespace pn_kit {

namespace {
Fake g_fake;
}  // namespace

Fake& fake() { return g_fake; }

ProfinetIO_ram_t* ram() {
    return reinterpret_cast<ProfinetIO_ram_t*>(exe_get_RAM_data(make_block_key(ProfinetIO_CLASS_ID, 0)));
}

ProfinetIO_nv_t* nv() {
    return reinterpret_cast<ProfinetIO_nv_t*>(exe_get_nv_data(make_block_key(ProfinetIO_CLASS_ID, 0)));
}

// Returns false, with nothing reset, if the semaphore can't be created. The Fake is replaced here,
// so values set in it before this call are lost.
bool install(void (*channels)(ProfinetHooks* hooks)) {
    if (!create_ParameterDBSem()) return false;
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
    // Runs after the defaults are filled in, so the caller's function can replace any of them.
    if (channels != nullptr) channels(&h);
    profinet_set_hooks(h);
    HW_setInterfaceName("veth-pn0");
    ProfinetIO_cold_start(0, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0);
    return true;
}

void uninstall() {
    // The task ends on its exit event; its entries go with it.
    for (int n = 0; n < 3 && !DuaSetEvent(DUA_EVENT_EXIT); ++n) taskLoops(1);
    taskLoops(2);
    DuaReset();
    profinet_set_hooks(ProfinetHooks{});
    HW_setInterfaceName("");
    kernel::joinEndedTasks();  // no later spawn may come to join the ended task's thread
}

bool taskLoops(int count) { return kernel::clockAdvanceSysTicks(static_cast<std::uint64_t>(count)); }

bool cycle(int count) {
    for (int n = 0; n < count; ++n) {
        // The block executes with the parameter semaphore held; it is given back before the clock
        // moves, so tasks that take it can run in that tick.
        semTake(g_ParameterDBSem, WAIT_FOREVER);
        ProfinetIO_device_execute();
        semGive(g_ParameterDBSem);
        if (!taskLoops(1)) return false;
    }
    return true;
}

bool startDevice() {
    ProfinetIO_execute(0x01, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), nullptr, 0);
    // Gives up after five cycles; the return value tells whether the running state was reached.
    for (int n = 0; n < 5 && g_DuaDeviceConfiguration.state.load() != DUA_RUNNING; ++n) cycle();
    return g_DuaDeviceConfiguration.state.load() == DUA_RUNNING;
}

u32 openAr(const std::vector<pnd_ctrl::ExpectedModule>& expected) {
    const u8 mac[6] = {0x00, 0x1B, 0x1C, 0xAA, 0xBB, 0x0C};
    return pnd_ctrl::open_ar(0, "plc-1", mac, 0x0A000001, expected);
}

}  // namespace pn_kit
