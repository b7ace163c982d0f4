// The DCP responder on the host interface: a raw socket bound to EtherType 0x8892, served by a
// kernel task that answers each request from the device the stack holds.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kernel/task_table.h"
#include "net/socket_wait.h"
#include "pnd_state.h"
#include "profinet/dcp.h"

using namespace pnd_detail;

namespace {

int g_socket = -1;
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
        const ssize_t n = wait.wait(g_socket, POLLIN, WAIT_FOREVER) == net::SocketReady::Ready
                              ? ::recv(g_socket, frame, sizeof frame, MSG_DONTWAIT)
                              : -1;
        if (n <= 0) {
            taskDelay(1);
            continue;
        }
        dcp::Changes changes;
        if (!dcp::handle(frame, static_cast<std::size_t>(n), identity(), callbacks(), &reply, &changes)) continue;
        keep(changes);
        ::send(g_socket, reply.data(), reply.size(), 0);
    }
}

}  // namespace

void HW_setMacAddress(const u8* mac) { g_mac = mac; }

const u8* pnd_detail::deviceMac() { return g_mac; }

bool pnd_dcp_start() {
    if (g_socket >= 0) return true;
    const char* name = HW_getInterfaceName();
    const unsigned index = name[0] != '\0' ? if_nametoindex(name) : 0;
    if (index == 0) return false;
    const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(dcp::kEtherType));
    if (fd < 0) return false;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(dcp::kEtherType);
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    g_socket = fd;
    if (taskSpawn(task_table::kProfinetDcp, serve, 0) == ERROR) {
        ::close(fd);
        g_socket = -1;
        return false;
    }
    return true;
}
