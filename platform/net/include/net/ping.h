#pragma once
// Reachability of a host: the one check every caller makes before it talks to a peer (the archiver,
// the ping task, the Modbus master, the auto-install). One ICMP echo request, over a datagram ICMP
// socket or, where those are not allowed, a raw one; where neither can be made, a TCP connect to the
// caller's service stands in for it, and a refused connect is an answer as much as an accepted one.
// A destination this instrument may not reach (net/destination.h) is never sent anything.
#include "kernel/kernel.h"

// Error numbers of a failed ping, read with errnoGet(); EINVAL (22) for a host text or port that is
// not one.
constexpr int S_pingLib_NOT_INITIALIZED = 0x630001;  // no socket for a probe could be made
constexpr int S_pingLib_TIMEOUT = 0x630002;          // no answer within a second

// One probe of host: "a.b.c.d", or "a.b.c.d:port", whose port then replaces `port` (1 to 65535).
// Names are not resolved. OK when the host answered within one second of the kernel clock; else
// ERROR with errno EINVAL, S_pingLib_TIMEOUT, S_pingLib_NOT_INITIALIZED, ENETUNREACH for a
// destination outside the reachable networks (nothing sent), or the network's own error
// (EHOSTUNREACH, ...).
STATUS ping(const char* host, int port);

namespace net {

// Tests: with false the probe skips ICMP and goes straight to the TCP connect.
void pingAllowIcmp(bool allow);

}  // namespace net
