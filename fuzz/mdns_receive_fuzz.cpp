// A datagram from the link as task BONJ hands it to the multicast DNS core, to a core that
// advertises a service (so queries and conflicts meet records).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libmdnsd_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static void* d = [] {
        void* daemon = qm_mdnsd_new(1000);
        qm_mdnsd_set_address(daemon, 0x0100000A);
        void* a = qm_mdnsd_unique(daemon, "fenlodax-5A.local.", QM_MDNS_TYPE_A, 120, nullptr, nullptr);
        qm_mdnsd_set_ip(daemon, a, 0x0100000A);
        void* srv = qm_mdnsd_unique(daemon, "fenlodax-5A._modbus._tcp.local.", QM_MDNS_TYPE_SRV, 120, nullptr, nullptr);
        qm_mdnsd_set_srv(daemon, srv, 502, "fenlodax-5A.local.");
        return daemon;
    }();
    if (size > 8952) return 0;  // the receive buffer's size
    qm_mdnsd_in(d, data, size, 0x0200000A, 0xE914);
    std::uint8_t out[8952];
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    for (int k = 0; k < 4 && qm_mdnsd_out(d, out, sizeof out, &address, &port) != 0; ++k) {
    }
    return 0;
}
