/*
 * Builds the SNTP request, and checks a reply and converts its transmit stamp to Unix time and
 * back. The random stamp placed in the request must return in the reply's originate field, which
 * ties the two together. A rejected reply leaves the caller's time untouched.
 */
#include "sntp/sntp_packet.h"

#include "base/be.h"

namespace {

constexpr u8 kVersion = 4;
constexpr u8 kModeClient = 3;
constexpr u8 kModeServer = 4;
constexpr u8 kLeapUnsynchronised = 3;
constexpr u8 kMaxStratum = 15;
constexpr std::size_t kOriginateOffset = 24;
constexpr std::size_t kTransmitOffset = 40;
constexpr u64 kUnixEpochInEra0 = 2208988800u;  // 1900-01-01 to 1970-01-01
constexpr u64 kEraSeconds = u64{1} << 32;
constexpr f64 kNanosPerFraction = 1e9 / 4294967296.0;

}  // namespace

SntpPacket sntp_make_request(u64 transmit_stamp) {
    SntpPacket p{};
    // Version 4 and mode 3 give 4 * 8 + 3 = 0x23, with the leap bits 0.
    p[0] = static_cast<u8>(kVersion << 3 | kModeClient);
    store_be<u64>(p.data() + kTransmitOffset, transmit_stamp);
    return p;
}

bool sntp_parse_reply(const u8* bytes, std::size_t length, u64 transmit_stamp, SntpTime* time) {
    if (bytes == nullptr || length < kSntpPacketBytes) return false;
    const u8 leap = bytes[0] >> 6;
    const u8 mode = bytes[0] & 0x07;
    const u8 stratum = bytes[1];
    if (leap == kLeapUnsynchronised || mode != kModeServer || stratum == 0 || stratum > kMaxStratum) return false;
    if (load_be<u64>(bytes + kOriginateOffset) != transmit_stamp) return false;
    const u32 seconds = load_be<u32>(bytes + kTransmitOffset);
    const u32 fraction = load_be<u32>(bytes + kTransmitOffset + 4);
    if (seconds == 0 && fraction == 0) return false;
    // Stamp seconds 0 count as 4294967296, which becomes Unix second 2085978496, in 2036.
    const u64 since_1900 = (seconds & 0x80000000u) != 0 ? seconds : seconds + kEraSeconds;
    time->seconds = static_cast<u32>(since_1900 - kUnixEpochInEra0);
    // Truncation keeps the largest fraction at 999,999,999; a fraction of 0x80000000 gives
    // 500,000,000.
    time->nanoseconds = static_cast<i32>(fraction * kNanosPerFraction);
    return true;
}

u64 sntp_stamp_of(const SntpTime& time) {
    // The modulo drops the era: Unix second 2085978496 becomes stamp second 0.
    const u64 seconds = (time.seconds + kUnixEpochInEra0) % kEraSeconds;
    const u64 fraction = static_cast<u64>(time.nanoseconds / kNanosPerFraction);
    return seconds << 32 | (fraction & 0xFFFFFFFFu);
}
