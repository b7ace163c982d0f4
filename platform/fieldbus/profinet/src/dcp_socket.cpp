// The DCP responder on the host interface: a raw socket bound to EtherType 0x8892, served by a
// kernel task that answers each request from the device the stack holds.
#include <cstring>

#include "kernel/task_table.h"
#include "net/packet_socket.h"
#include "pnd_state.h"
#include "profinet/dcp.h"

using namespace pnd_detail;

namespace {

net::PacketSocket g_socket;
const u8* g_mac = nullptr;  // the board's MAC, filled during start-up

dcp::Identity identity() {
    std::lock_guard<StackLock> g(state().lock);
    const State& s = state();
    dcp::Identity id{
        {},          s.stationName, s.deviceType,    s.params.vendorId, s.params.deviceId, s.params.instance,
        s.params.ip, s.params.mask, s.params.gateway};
    if (g_mac != nullptr) std::memcpy(id.mac, g_mac, 6);
    return id;
}

void keep(const dcp::Changes& c) {
    std::lock_guard<StackLock> g(state().lock);
    State& s = state();
    if (c.name) s.stationName = c.stationName;
    if (c.factoryReset) s.stationName = "fenlodax";
    s.params.stationName = s.stationName.c_str();
    if (c.address) {
        s.params.ip = c.ip;
        s.params.mask = c.mask;
        s.params.gateway = c.gateway;
    }
}

// The wait is one a delete of the task ends (a stop of the instrument), not a bare receive.
void serve(std::intptr_t) {
    u8 frame[1536];
    std::vector<u8> reply;
    net::SocketWait wait;
    for (;;) {
        const std::size_t n = g_socket.receive(wait, frame, sizeof frame);
        dcp::Changes changes;
        if (!dcp::handle(frame, n, identity(), callbacks(), &reply, &changes)) continue;
        keep(changes);
        g_socket.send(reply.data(), reply.size());
    }
}

}  // namespace

void HW_setMacAddress(const u8* mac) { g_mac = mac; }

const u8* pnd_detail::deviceMac() { return g_mac; }

bool pnd_dcp_start() {
    if (g_socket.isOpen()) return true;
    std::string why;
    if (!g_socket.open(HW_getInterfaceName(), dcp::kEtherType, &why)) return false;
    if (taskSpawn(task_table::kProfinetDcp, serve, 0) == ERROR) {
        g_socket.close();
        return false;
    }
    return true;
}
