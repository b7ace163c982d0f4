// The controller side of the in-process stack.
#include <cstring>
#include <string>

#include "pnd_state.h"

using namespace pnd_detail;

namespace pnd_ctrl {

// Plays the remote controller against the device in the same process: it starts connections,
// writes and reads cyclic data, sends records and DCP requests, and feeds in LLDP neighbours.
// Requests reach the device through the callback table registered with PND_Init, and a missing
// table or entry gives an empty or zero answer. Cyclic data passes through the shared State
// instead, which the device-side calls fill and read. Functions that need both copy what they need
// under the lock and release it before the callback runs.
void reset() {
    std::lock_guard<StackLock> g(state().lock);
    State& s = state();
    s.callbacks = nullptr;
    // nextAr is not set back, so AR numbers handed out after a reset do not repeat earlier ones.
    s.added = false;
    s.submodules.clear();
    s.ars.clear();
    s.alarms.clear();
    s.calls.clear();
    s.inputApduStatus = 0x35;
    captureOpen("");
    for (LldpPort& port : s.lldp) port = LldpPort{};
}

std::vector<std::string> calls() {
    std::lock_guard<StackLock> g(state().lock);
    return state().calls;
}

void clear_calls() {
    std::lock_guard<StackLock> g(state().lock);
    state().calls.clear();
}

bool device_added() {
    std::lock_guard<StackLock> g(state().lock);
    return state().added;
}

// The struct is a copy, but its text pointers still point into State's strings, so they hold only
// until PND_AddDevice or an accepted dcp_set_name changes those.
PndDeviceParams device() {
    std::lock_guard<StackLock> g(state().lock);
    return state().params;
}

// The map is ordered by key, so the list comes out by slot, then by subslot.
std::vector<Submodule> plugged() {
    std::lock_guard<StackLock> g(state().lock);
    std::vector<Submodule> out;
    for (const auto& [k, m] : state().submodules) out.push_back(m.info);
    return out;
}

// Calls ar_opened, then ar_check for each module that differs, then application_ready_cnf. Returns
// the new AR number, or 0 when no callback can answer or the device refuses.
u32 open_ar(u8 type, const std::string& name, const u8 (&mac)[6], u32 ip, const std::vector<ExpectedModule>& expected) {
    const PndCallbacks* cb = callbacks();
    if (cb == nullptr || cb->ar_opened == nullptr) return 0;
    u32 ar;
    {
        // The number is drawn before the callback because info carries it; a refused connection
        // uses it up.
        std::lock_guard<StackLock> g(state().lock);
        ar = state().nextAr++;
    }
    PndArInfo info{ar, type, {}, name.data(), static_cast<u16>(name.size()), ip};
    for (int n = 0; n < 6; ++n) info.mac[n] = mac[n];
    void* context = nullptr;
    if (cb->ar_opened(info, &context) == 0) return 0;
    {
        std::lock_guard<StackLock> g(state().lock);
        // The AR is entered only once the device has accepted it, so calls made from inside
        // ar_opened do not find it yet.
        ArState& a = state().ars[ar];
        a.userContext = context;
        std::memcpy(a.controllerMac, mac, sizeof a.controllerMac);
    }
    for (const ExpectedModule& e : expected) {
        u32 actual = 0;
        {
            std::lock_guard<StackLock> g(state().lock);
            // Finds the slot's first submodule, whatever its subslot. For slot 3 the search starts
            // at 0x30000 and may stop at 0x30001; with slot 3 empty it lands on a later slot,
            // hence the slot comparison.
            auto it = state().submodules.lower_bound(key(e.slot, 0));
            if (it != state().submodules.end() && it->second.info.slot == e.slot) actual = it->second.info.moduleIdent;
        }
        // An empty slot counts as ident 0. A difference is only reported; the connection still
        // goes on to completion.
        if (actual != e.moduleIdent && cb->ar_check != nullptr) cb->ar_check(context, e.slot, 1, e.moduleIdent);
    }
    if (cb->application_ready_cnf != nullptr) cb->application_ready_cnf(context, 1);
    return ar;
}

namespace {

// Finds and removes the AR under one lock, so of two callers ending the same AR only one gets its
// context. On null the callers send no indication.
void* takeAr(u32 ar) {
    std::lock_guard<StackLock> g(state().lock);
    auto it = state().ars.find(ar);
    if (it == state().ars.end()) return nullptr;
    void* context = it->second.userContext;
    state().ars.erase(it);
    return context;
}

// Leaves the AR in place. The record functions pass the result on unchecked, so an unknown AR
// reaches the device as a null context.
void* arContext(u32 ar) {
    std::lock_guard<StackLock> g(state().lock);
    auto it = state().ars.find(ar);
    return it == state().ars.end() ? nullptr : it->second.userContext;
}

}  // namespace

// The AR is already gone from State when release_ind runs.
void release_ar(u32 ar) {
    void* context = takeAr(ar);
    const PndCallbacks* cb = callbacks();
    if (context != nullptr && cb != nullptr && cb->release_ind != nullptr) cb->release_ind(context);
}

// Ends the AR as release_ar does but reports it through ar_closed_ind; PND_ArAbort comes through
// here too.
void close_ar(u32 ar) {
    void* context = takeAr(ar);
    const PndCallbacks* cb = callbacks();
    if (context != nullptr && cb != nullptr && cb->ar_closed_ind != nullptr) cb->ar_closed_ind(context);
}

void set_input_apdu_status(u8 status) {
    std::lock_guard<StackLock> g(state().lock);
    state().inputApduStatus = status;
}

void write_output(u16 slot, u16 subslot, const std::vector<u8>& data, u8 iops) {
    {
        std::lock_guard<StackLock> g(state().lock);
        auto it = state().submodules.find(key(slot, subslot));
        // Nothing is stored or indicated for a submodule that is not plugged.
        if (it == state().submodules.end()) return;
        it->second.fromController = data;
        it->second.controllerIops = iops;
    }
    // Signalled after the data is stored and the lock released, so the device can fetch it with
    // PND_Get_Input from within the callback.
    const PndCallbacks* cb = callbacks();
    if (cb != nullptr && cb->new_input_ind != nullptr) cb->new_input_ind();
}

bool read_input(u16 slot, u16 subslot, std::vector<u8>* data, u8* iops) {
    std::lock_guard<StackLock> g(state().lock);
    auto it = state().submodules.find(key(slot, subslot));
    // Until PND_Set_Output has run for this submodule there is nothing to read, and the caller's
    // data and iops stay untouched.
    if (it == state().submodules.end() || !it->second.sent) return false;
    *data = it->second.toController;
    *iops = it->second.deviceIops;
    return true;
}

std::vector<Alarm> alarms() {
    std::lock_guard<StackLock> g(state().lock);
    return state().alarms;
}

void clear_alarms() {
    std::lock_guard<StackLock> g(state().lock);
    state().alarms.clear();
}

RecordResult record_write(u32 ar, u32 api, u16 index, u16 slot, u16 subslot, const std::vector<u8>& data) {
    RecordResult r;
    const PndCallbacks* cb = callbacks();
    if (cb == nullptr || cb->write_ind == nullptr) return r;
    cb->write_ind(arContext(ar), api, index, slot, subslot, static_cast<u16>(data.size()), data.data(), &r.error,
                  &r.add1, &r.add2);
    return r;
}

RecordResult record_read(u32 ar, u32 api, u16 index, u16 slot, u16 subslot) {
    RecordResult r;
    const PndCallbacks* cb = callbacks();
    if (cb == nullptr || cb->read_ind == nullptr) return r;
    u8 buffer[64] = {};
    // Goes in as the room in buffer and comes back as the number of bytes to copy, which is used
    // only when the error is 0.
    u16 length = sizeof buffer;
    cb->read_ind(arContext(ar), api, index, slot, subslot, &length, buffer, &r.error, &r.add1, &r.add2);
    if (r.error == 0) r.data.assign(buffer, buffer + length);
    return r;
}

u8 dcp_set_name(const std::string& name, u8 permanent) {
    const PndCallbacks* cb = callbacks();
    if (cb == nullptr || cb->dcp_device_name == nullptr) return 0;
    const u8 answer = cb->dcp_device_name(name.data(), static_cast<u16>(name.size()), permanent);
    if (answer != 0) {
        std::lock_guard<StackLock> g(state().lock);
        state().stationName = name;
        // Assigning the string may move its text, so the pointer in params has to be taken again.
        state().params.stationName = state().stationName.c_str();
    }
    return answer;
}

u8 dcp_set_ip(u32 ip, u32 mask, u32 gateway, u8 permanent) {
    const PndCallbacks* cb = callbacks();
    if (cb == nullptr || cb->dcp_device_ip == nullptr) return 0;
    const u8 answer = cb->dcp_device_ip(ip, mask, gateway, permanent);
    // A refused request leaves all three stored values as they were.
    if (answer != 0) {
        std::lock_guard<StackLock> g(state().lock);
        state().params.ip = ip;
        state().params.mask = mask;
        state().params.gateway = gateway;
    }
    return answer;
}

u8 dcp_blink() {
    const PndCallbacks* cb = callbacks();
    return cb != nullptr && cb->dcp_blink != nullptr ? cb->dcp_blink() : 0;
}

u8 dcp_factory_reset() {
    const PndCallbacks* cb = callbacks();
    return cb != nullptr && cb->dcp_factory_reset != nullptr ? cb->dcp_factory_reset() : 0;
}

bool capture_rt(const std::string& path) {
    // The capture file is replaced under the same lock that the frame writers hold, so it cannot
    // change in the middle of a frame.
    std::lock_guard<StackLock> g(state().lock);
    return captureOpen(path);
}

void lldp_learn_peer(u16 port, const std::string& chassisId, const std::string& portId, const u8 (&mac)[6], u16 ttl) {
    std::lock_guard<StackLock> g(state().lock);
    // Ports count from 1 while the array counts from 0; with kLldpPorts at 1, only port 1 is
    // accepted.
    if (port < 1 || port > kLldpPorts) return;
    // The zeroed struct and the size - 1 copies keep both IDs terminated; longer IDs are cut.
    LldpPeerData peer{};
    std::strncpy(peer.chassisId, chassisId.c_str(), sizeof peer.chassisId - 1);
    std::strncpy(peer.portId, portId.c_str(), sizeof peer.portId - 1);
    std::memcpy(peer.mac, mac, sizeof peer.mac);
    peer.ttl = ttl;
    // A neighbour learned twice is listed twice.
    state().lldp[port - 1].peers.push_back(peer);
}

PortReport port_data_real(u16 port) {
    PortReport r;
    const PndCallbacks* cb = callbacks();
    if (cb == nullptr) return r;
    if (cb->get_chassis_id != nullptr) {
        char id[240];
        // The callback's return value is the length, so id needs no terminator.
        r.chassisId.assign(id, cb->get_chassis_id(id, sizeof id));
    }
    r.portAnswered = cb->get_port_data != nullptr && cb->get_port_data(port, &r.port) != 0;
    LldpPeerData peer{};
    // Asks for neighbours 0, 1, 2 and so on until the device answers 0.
    for (u16 n = 0; cb->get_peer_data != nullptr && cb->get_peer_data(port, n, &peer) != 0; ++n)
        r.peers.push_back(peer);
    return r;
}

}  // namespace pnd_ctrl
