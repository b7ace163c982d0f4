// A frame from the link as a DCP request: answered or refused, never read past its end; a reply
// stays within an Ethernet frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "profinet/dcp.h"

namespace {

u8 answer(const char*, u16, u8 permanent) { return permanent; }

const PndCallbacks kCallbacks{
    .dcp_device_name = answer,
    .dcp_device_ip = [](u32, u32, u32, u8 permanent) { return permanent; },
    .dcp_blink = [] { return static_cast<u8>(1); },
    .dcp_factory_reset = [] { return static_cast<u8>(1); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dcp::Identity id{
        {0x02, 0, 0, 0, 0, 0x01}, "fenlodax", "fenlodax", 0x0E51, 0x0001, 1, 0x0A000002, 0xFFFFFF00, 0};
    std::vector<u8> reply;
    dcp::Changes changes;
    if (dcp::handle(data, size, id, &kCallbacks, &reply, &changes) && reply.size() > 1514) std::abort();
    return 0;
}
