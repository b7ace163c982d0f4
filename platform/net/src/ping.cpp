#include "net/ping.h"

#include <netinet/in.h>
#include <unistd.h>

#include "tcp_connect.h"

namespace {
constexpr int kProbePort = 21;
}  // namespace

STATUS ping(const char* host, int numPackets, unsigned long) {
    sockaddr_in to{};
    if (!net::parseHostPort(host, kProbePort, &to)) return ERROR;
    for (int i = 0; i < numPackets; ++i) {
        const int s = net::tcpConnect(to, sysClkRateGet(), nullptr);
        if (s >= 0) {
            close(s);
            return OK;
        }
    }
    return ERROR;
}
