// A Modbus/TCP request from the network through the slave's request path (decode, rights check,
// register map, reply) on the instrument's own register map.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "slave_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MB_DataCache& cache = fuzzslave::cache();
    if (size == 0) return 0;
    // The first byte picks the connection: an occupied slot, the EtherNet/IP number or a free slot.
    static constexpr u8 kConnections[] = {fuzzslave::kOccupied, CONNECTION_SLOT_EIP, 2};
    SlaveContext ctx;
    ctx.regs.cache = &cache;
    ctx.regs.connection = kConnections[data[0] % 3];
    u8 request[MB_REQUEST_ROOM];
    const std::size_t n = std::min(size - 1, sizeof request);
    std::memcpy(request, data + 1, n);
    u8 reply[MB_REPLY_ROOM];
    const std::size_t len = processTransaction(ctx, request, n, reply);
    if (len < 9 || len > MB_REPLY_ROOM || reply[5] + 6u != len) __builtin_trap();
    return 0;
}
