/*
 * Supplies network settings through optional callbacks and keeps a peer text and a response time
 * for each slot. A callback is asked anew at each call, and a default stands in while it is null.
 * Calls with a slot of NET_SLAVE_SLOTS or more change nothing, and such a response time reads as
 * 0.
 */
#include "slave/net_settings.h"

#include <array>
#include <atomic>

#include "kernel/spin_lock.h"
#include "safe/safestring.h"

namespace {

NetSettings g_settings;

struct SlaveDiagnostics {
    // The listener writes a slot's peer while the network block shows it.
    kernel::SpinLock peerLock;
    std::array<std::array<char, NET_PEER_TEXT>, NET_SLAVE_SLOTS> peer{};
    std::array<std::atomic<i32>, NET_SLAVE_SLOTS> response{};
    SlaveDiagnostics() {
        for (auto& p : peer) SafeStrncpy(p.data(), p.size(), "0.0.0.0", NET_PEER_TEXT);
    }
};

SlaveDiagnostics& diagnostics() {
    static SlaveDiagnostics d;
    return d;
}

}  // namespace

void net_set_settings(const NetSettings& settings) { g_settings = settings; }

u8 netGetUnitIDEnable() {
    return g_settings.unit_id_enable != nullptr ? g_settings.unit_id_enable() : static_cast<u8>(UNIT_ID_LOOSE);
}
u8 netGetUnitID() { return g_settings.unit_id != nullptr ? g_settings.unit_id() : 1; }
const char* netGetPreferedMasterIP() {
    return g_settings.preferred_master_ip != nullptr ? g_settings.preferred_master_ip() : "";
}
u8 network_get_modbus_time_format() {
    return g_settings.modbus_time_format != nullptr ? g_settings.modbus_time_format() : 1;
}

void net_set_slave_peer(u8 slot, const char* text) {
    if (slot >= NET_SLAVE_SLOTS) return;
    SlaveDiagnostics& d = diagnostics();
    kernel::SpinGuard hold(d.peerLock);
    SafeStrncpy(d.peer[slot].data(), d.peer[slot].size(), text, NET_PEER_TEXT);
}

void net_get_slave_peer(u8 slot, char* out, u8 capacity) {
    if (slot >= NET_SLAVE_SLOTS || capacity == 0) return;
    SlaveDiagnostics& d = diagnostics();
    // The text is copied out under the lock, so a reader never gets half of an address being
    // replaced.
    kernel::SpinGuard hold(d.peerLock);
    SafeStrncpy(out, capacity, d.peer[slot].data(), NET_PEER_TEXT);
}

void net_set_slave_response_time(u8 slot, i32 time) {
    // Each time is a single atomic value and needs no lock.
    if (slot < NET_SLAVE_SLOTS) diagnostics().response[slot].store(time);
}

i32 net_get_slave_response_time(u8 slot) { return slot < NET_SLAVE_SLOTS ? diagnostics().response[slot].load() : 0; }
