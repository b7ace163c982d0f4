#pragma once
// Host texts and TCP connects shared by the FTP client and the reachability probe.
#include <netinet/in.h>

namespace net {

// "a.b.c.d" or "a.b.c.d:port" (defaultPort without); false for anything else.
bool parseHostPort(const char* host, int defaultPort, sockaddr_in* out);
// A non-blocking connect, its completion waited for at most timeoutTicks on the kernel clock. The
// connected socket, or -1 with the connect's error in *error (ETIMEDOUT when the time ran out).
int tcpConnect(const sockaddr_in& to, int timeoutTicks, int* error);

}  // namespace net
