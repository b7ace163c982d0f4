// The system hooks the kit calls (LED states, reset, incarnation), the stack's start and round as
// the block drives them, and the data-cache flag shared with the engine.
#include <atomic>
#include <random>

#include "ethernetip/eip_client.h"
#include "ethernetip/ethernetip.h"
#include "kernel/kernel.h"
#include "systime/system_ticks.h"

namespace {

// Connects the kit to the rest of the program. eips_init takes the I/O port from the stored
// config, so ethernetip_set_config has to run before it, and passes the kit a table of function
// pointers through which it calls back. From then on each eips_execute serves the sockets and
// tells the kit how many milliseconds have passed. The LED bytes are shared state: the clients
// write them through the update functions, and the I/O client also reads one back to steer its
// reconnecting.
constexpr int kLockPollTicks = 2;

EthernetIPHooks g_hooks;
EthernetIPConfig g_config;

struct Leds {
    // The tag bytes are not LED states: tag_read and tag_write take either the tag client's own
    // codes or the general status of a controller's reply.
    u8 ns = eip::LED_OFFLINE, io = eip::LED_OFFLINE, tag = 0, tag_read = 0, tag_write = 0;
};
Leds g_leds;
u8 g_mode = EIP_MODE_SERVER;
f64 g_last_ticks = 0.0;
std::atomic_flag g_cache_flag = ATOMIC_FLAG_INIT;

bool is_vendor_class(u16 cls) { return cls == 0x70 || cls == 0x71 || cls == 0xA2; }

EipsUserHooks kit_hooks() {
    EipsUserHooks h;
    h.userobj_init = eips_userobj_init;
    h.userobj_process = eips_userobj_process;
    h.get_asm_ptr = eips_userobj_getAsmPtr;
    h.asm_data_wrote = eips_userobj_asmDataWrote;
    h.cfg_asm_process = eips_userobj_cfg_asm_process;
    h.proc_vend_spec_object = eips_userobj_procVendSpecObject;
    h.is_vendor_class = is_vendor_class;
    h.identity_all = eips_userobj_identity_all;
    h.identity_name = eips_userobj_identity_name;
    h.list_identity = eips_userobj_list_identity;
    h.tcpip_get = eips_usersock_getTCPObj_attr;
    h.tcpip_set = eips_usersock_setTCPObj_attr;
    h.ethlink_get = eips_usersock_getEthLinkObj_attr;
    h.ethlink_set = eips_usersock_setEthLinkObj_attr;
    h.reset = [](u8 type) { return eips_usersys_reset(type); };
    h.send_tcp = eips_usersock_sendTCPData;
    h.send_udp = eips_usersock_sendUDPData;
    h.send_io = eips_usersock_sendIOMessage;
    h.tcp_close = eips_usersock_tcpClose;
    h.peer_address = eips_usersock_getSockInfo_sin_addr;
    h.ns_led = eips_usersys_nsLedUpdate;
    h.connect = eips_usersock_connect;
    // The group is joined on the UDP I/O socket, which the lambda obtains first because the hook
    // passes nothing but the group.
    h.join_multicast = [](u32 group) { return eips_usersock_joinMulitcast(eips_usersock_openUDPIOSocket(), group); };
    h.client_init = eipc_usersys_init;
    h.client_process = eipc_usersys_process;
    h.ucmm_state_changed = eipc_usersys_UCMMStateChanged;
    h.io_state_changed = eipc_usersys_IOStateChanged;
    h.new_consume_data = eipc_usersys_newConsumeData;
    h.ucmm_response = eipc_usersys_UCMMResponse;
    h.tag_response = eipc_usersys_TagResponse;
    return h;
}

}  // namespace

void ethernetip_set_hooks(const EthernetIPHooks& hooks) { g_hooks = hooks; }
void ethernetip_set_config(const EthernetIPConfig& config) { g_config = config; }
const EthernetIPHooks& ethernetip_hooks() { return g_hooks; }
const EthernetIPConfig& ethernetip_config() { return g_config; }

void eips_usersys_init() {}
void eips_usersys_process() {}

// Both reset types are accepted and nothing is done: the instrument restarts only on its own terms.
int eips_usersys_reset(u8 type) { return type <= 1 ? 0 : -2; }

// Closes the sockets and returns to the caller; nothing restarts here.
void eips_usersys_noreturn_reboot() { eips_usersock_close_all_sockets(); }
void eips_usersys_fatalError() {}

// The number is drawn anew at each call and not kept, so a caller that needs the same one twice
// must store it.
u32 eips_usersys_getIncarnationID() {
    std::random_device rd;
    return rd();
}

void eips_usersys_ledTest() {}
u8 eips_usersys_get_nsLed() { return g_leds.ns; }
u8 eips_usersys_get_ioLed() { return g_leds.io; }
u8 eips_usersys_get_tagLed() { return g_leds.tag; }
u8 eips_usersys_get_tagReadLed() { return g_leds.tag_read; }
u8 eips_usersys_get_tagWriteLed() { return g_leds.tag_write; }
void eips_usersys_nsLedUpdate(u8 state) { g_leds.ns = state; }
void eips_usersys_ioLedUpdate(u8 state) { g_leds.io = state; }
void eips_usersys_tagLedUpdate(u8 state) { g_leds.tag = state; }
void eips_usersys_tagReadLedUpdate(u8 state) { g_leds.tag_read = state; }
void eips_usersys_tagWriteLedUpdate(u8 state) { g_leds.tag_write = state; }

void eips_init(u8 mode) {
    // Stored before the kit starts, because eipc_common_init picks the active client by this mode.
    // The LED bytes are cleared early too, or the states set by the clients' start would be wiped.
    g_mode = mode;
    g_last_ticks = get_elapsed_ticks();
    g_leds = Leds{};
    eips_usersock_init();
    EipsKitConfig kit;
    kit.io_port = g_config.io_port;
    kit.originator_serial = eips_userobj_getSerialNumber();
    eips_rtasys_init(kit_hooks(), kit);
}

void eips_execute() {
    const f64 ticks = get_elapsed_ticks();
    // A clock that stepped back counts from zero.
    const f64 elapsed = ticks >= g_last_ticks ? ticks - g_last_ticks : 0.0;
    g_last_ticks = ticks;
    eips_usersock_process();
    // Adding 0.5 before the cast rounds to the nearest millisecond, where plain truncation would
    // lose time round after round.
    eips_rtasys_process(static_cast<u32>(elapsed * eip::kMsPerTick + 0.5));
}

u8 eips_get_mode() { return g_mode; }
bool eips_is_server_mode() { return g_mode == EIP_MODE_SERVER; }
u8 eips_get_server_status() { return g_leds.ns; }

bool eips_takeDataCacheLock(bool wait) {
    // test_and_set returns the previous value, so false means the flag was free and is now ours.
    // It keeps no owner: a task that takes it twice with wait set blocks itself.
    while (g_cache_flag.test_and_set()) {
        if (!wait) return false;
        taskDelay(kLockPollTicks);
    }
    return true;
}

// Call this only after eips_takeDataCacheLock returned true; otherwise it releases another task's
// hold.
void eips_giveDataCacheLock() { g_cache_flag.clear(); }
