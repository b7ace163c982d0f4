// Opening a device's TCP connection to its slave, bounded by the device's time-out.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "access/own_bridges.h"
#include "kernel/clock.h"
#include "master/mc_device.h"
#include "net/destination.h"
#include "shell/console_out.h"
#include "systime/time_conversion.h"

namespace {

// The 121st failure gives up, so there are at most 120 delays between attempts.
constexpr int kSocketRetries = 121;
constexpr int kBufferBytes = 1024;

void setOption(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

// A dotted address is converted without a lookup. Names are resolved to IPv4 only, and the first
// result is used.
bool resolve(const char* host, in_addr* address) {
    if (inet_pton(AF_INET, host, address) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = 0;
    {
        kernel::BlockingRegion resolving;
        rc = getaddrinfo(host, nullptr, &hints, &found);
    }
    if (rc != 0 || found == nullptr) return false;
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

// Returns a connected, non-blocking descriptor, or -1 with the reason in status_ and nothing left
// open. transact calls it with the pool socket locked, so no other task opens the same one.
int mc_deviceRunnable::open(const char* host, u32 timeoutMs) {
    shell::consolePrintf("mc_deviceRunnable::open %s\r\n", host);
    int s = -1;
    for (int failures = 0; (s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0;) {
        if (++failures >= kSocketRetries) {
            status_.store(MC_NO_SOCKETS);
            shell::consolePrintf("mc_deviceRunnable::open - Socket Failed\r\n");
            return -1;
        }
        shell::consolePrintf("mc_deviceRunnable::open - Retrying Socket\r\n");
        taskDelay(static_cast<int>(get_ticks_per_second()));
    }
    setOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
    setOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(s, SOL_SOCKET, SO_SNDBUF, kBufferBytes);
    setOption(s, SOL_SOCKET, SO_RCVBUF, kBufferBytes);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s_port.load());
    // Here a plain close is enough, as the socket is not yet registered with own_bridges.
    if (!resolve(host, &a.sin_addr)) {
        status_.store(MC_UNKNOWN_HOST);
        shell::consolePrintf("mc_deviceRunnable::open - Unknown host %s\r\n", host);
        ::close(s);
        return -1;
    }
    // The instrument polling itself: its slave knows the connection for its own by the socket,
    // registered before it connects, and routes it as it routes the web's and the serial bridge's.
    if (mc_localHost(host)) own_bridges::add(s);
    bool connected = net::connectTo(s, a) == 0;
    if (!connected && errno == EINPROGRESS) {
        // Rounded up so that the wait is not shorter than asked: at 60 ticks a second, 510 ms
        // gives 30600, plus 999 is 31599, so 31 ticks. A result of 0 is raised to 1.
        const int ticks = static_cast<int>((u64{timeoutMs} * static_cast<u64>(sysClkRateGet()) + 999) / 1000);
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also makes the socket writable, so SO_ERROR has to confirm success.
        // Waiting on wait_ lets requestStop cut the connect short.
        connected = wait_.wait(s, POLLOUT, ticks > 0 ? ticks : 1) == net::SocketReady::Ready &&
                    getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
        status_.store(MC_CONNECT_FAIL);
        shell::consolePrintf("mc_deviceRunnable::open - Connect Failed %s\r\n", host);
        // From here on the close must also take the descriptor out of own_bridges, or a later
        // socket with the same number would pass for registered.
        mc_closeDescriptor(s);
        return -1;
    }
    return s;
}
