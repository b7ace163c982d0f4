#pragma once
// A unicast SNTP client (RFC 4330) over UDP. The answer is accepted only from the server asked, as
// a server-mode reply that echoes the request's transmit time stamp and names a stratum (not a
// kiss-o'-death) with the clock synchronised. SNTP carries no authentication: a host that can
// answer in the server's place can still set the instrument's clock.
#include "base/types.h"
#include "kernel/kernel.h"

struct SntpTime {
    u32 seconds;      // since 1970-01-01 00:00:00 UTC
    i32 nanoseconds;  // fraction of the second, 0 .. 999,999,999
};

inline constexpr u16 kSntpDefaultPort = 123;

// The server's UDP port (123 unless set; tests and board settings move it).
void sntp_client_set_port(u16 port);
u16 sntp_client_port();

// Asks the server (a dotted address or a host name) for the time, waiting at most timeout system
// clock ticks. OK with the time, ERROR when the name does not resolve, the server refuses or does
// not answer validly in time.
STATUS sntpcTimeGet(const char* server, int timeout_ticks, SntpTime* result);
