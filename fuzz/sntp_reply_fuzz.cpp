// A datagram from the network as an SNTP reply.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sntp/sntp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    u64 stamp = 0;
    if (size >= 8) std::memcpy(&stamp, data, 8);  // sometimes the echoed stamp matches
    SntpTime time{};
    if (sntp_parse_reply(data, size, stamp, &time)) (void)sntp_stamp_of(time);
    return 0;
}
