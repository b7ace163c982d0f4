#pragma once
// The 48-byte SNTP message: the client request and the checks and time of a server reply.
#include <array>

#include "base/types.h"
#include "sntp/sntp_client.h"

inline constexpr std::size_t kSntpPacketBytes = 48;
using SntpPacket = std::array<u8, kSntpPacketBytes>;

// A version 4 client request carrying the 64-bit transmit stamp the reply must echo.
SntpPacket sntp_make_request(u64 transmit_stamp);

// True for a reply to that request: at least 48 bytes, server mode, clock synchronised, stratum 1
// to 15, originate stamp = our transmit stamp, transmit stamp set. Fills time from the transmit
// stamp (NTP era 0 for stamps with the top bit set, else era 1, i.e. after 2036-02-07).
bool sntp_parse_reply(const u8* bytes, std::size_t length, u64 transmit_stamp, SntpTime* time);

// The 64-bit NTP stamp of a time (for servers in tests).
u64 sntp_stamp_of(const SntpTime& time);
