// A datagram from the link as task BONJ hands it to the multicast DNS core, to a core that
// advertises a service under a host name (so queries, probes and conflicting claims meet records),
// then the core's next turn, which renames what lost its name and sends what is due.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dnssd/mdns_core.h"
#include "libmdnsd_shim.h"

namespace {

mDNS* core() {
    static mDNS m{};
    static NetworkInterfaceInfo link{nullptr, 0x0A000001, 0xFFFFFF00, 1, 1};
    static ServiceRecordSet modbus{};
    m.daemon = qm_mdnsd_new(1000);
    std::snprintf(m.nicelabel, sizeof m.nicelabel, "fenlodax-5A");
    std::snprintf(m.hostlabel, sizeof m.hostlabel, "fenlodax-5A");
    mDNS_SetFQDN(&m);
    mDNS_RegisterInterface(&m, &link);
    std::snprintf(modbus.instance, sizeof modbus.instance, "fenlodax-5A");
    std::snprintf(modbus.type, sizeof modbus.type, "_modbus._tcp");
    std::snprintf(modbus.domain, sizeof modbus.domain, "local");
    modbus.port = 502;
    modbus.txt[0] = 0;
    modbus.txtLength = 1;
    mDNS_RegisterService(&m, &modbus);
    return &m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static mDNS* m = core();
    if (size > 8952) return 0;  // the receive buffer's size
    mDNSCoreReceive(m, data, data + size, 0x0A000002, 5353, 0xE00000FB, 5353, nullptr);
    mDNS_Execute(m);
    return 0;
}
