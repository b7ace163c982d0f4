// The stack's LLDP store: what the device says of its port, and the neighbours learnt there.
#include <cstring>
#include <string>

#include "pnd_state.h"

using namespace pnd_detail;

namespace {

// Copies a text into a fixed field, always terminated.
template <std::size_t N>
void copyText(char (&field)[N], const char* text) {
    // strncpy stops at N - 1 characters and fills a shorter text up with zeros, so a 32-byte port
    // ID holds at most 31 characters. A null text empties the field.
    std::strncpy(field, text != nullptr ? text : "", N - 1);
    field[N - 1] = '\0';
}

// Ports count from 1; 0 or a number above kLldpPorts gives null. The pointer leads into the shared
// state, so callers hold the lock for as long as they use it.
LldpPort* portAt(u16 port) { return port >= 1 && port <= kLldpPorts ? &state().lldp[port - 1] : nullptr; }

}  // namespace

int WSE_LLDP_SetDescription_Req(u32, u16 port, const char* portDescription, const char*, const char*) {
    log("WSE_LLDP_SetDescription_Req " + std::to_string(port) + " " +
        (portDescription != nullptr ? portDescription : ""));
    std::lock_guard<StackLock> g(state().lock);
    LldpPort* p = portAt(port);
    if (p == nullptr) return 0;
    copyText(p->data.portDescription, portDescription);
    return 1;
}

int WSE_LLDP_SetPortConfig_Req(u32, u16 port, u8 mode, u8 enable, u16 capability, const char* portId, u8 autoneg) {
    log("WSE_LLDP_SetPortConfig_Req " + std::to_string(port) + " " + std::to_string(mode));
    std::lock_guard<StackLock> g(state().lock);
    LldpPort* p = portAt(port);
    if (p == nullptr) return 0;
    // A null port ID keeps the one stored before, while the other settings are always overwritten.
    if (portId != nullptr) copyText(p->data.portId, portId);
    p->data.mode = mode;
    p->data.enable = enable;
    p->data.capability = capability;
    p->data.autoneg = autoneg;
    // Makes the port readable through lldpReadInternal_getPortData; a description alone does not.
    p->configured = true;
    return 1;
}

u16 lldpReadInternal_getChassiId(char* out, u16 capacity) {
    std::lock_guard<StackLock> g(state().lock);
    const std::string& name = state().stationName;
    // The ID is copied without a terminator, so a buffer of exactly the name's size is enough.
    if (!state().added || out == nullptr || capacity < name.size()) return 0;
    std::memcpy(out, name.data(), name.size());
    return static_cast<u16>(name.size());
}

bool lldpReadInternal_getPortData(u16 portIndex, LldpPortData* out) {
    std::lock_guard<StackLock> g(state().lock);
    // Readers count ports from 0. Index 65535 wraps to port 0 in the cast, which portAt rejects.
    const LldpPort* p = portAt(static_cast<u16>(portIndex + 1));
    if (p == nullptr || !p->configured || out == nullptr) return false;
    *out = p->data;
    return true;
}

u16 lldpReadInternal_getPortNbPeers(u16 portIndex) {
    std::lock_guard<StackLock> g(state().lock);
    const LldpPort* p = portAt(static_cast<u16>(portIndex + 1));
    return p != nullptr ? static_cast<u16>(p->peers.size()) : 0;
}

bool lldpReadInternal_getPeerData(u16 portIndex, u16 peer, LldpPeerData* out) {
    std::lock_guard<StackLock> g(state().lock);
    const LldpPort* p = portAt(static_cast<u16>(portIndex + 1));
    // The index is checked again because the lock is released between asking for the count and
    // reading a peer.
    if (p == nullptr || peer >= p->peers.size() || out == nullptr) return false;
    *out = p->peers[peer];
    return true;
}
