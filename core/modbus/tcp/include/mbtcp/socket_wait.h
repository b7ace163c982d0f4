#pragma once
// A Modbus task's wait for its socket. It ends when the socket is ready, when asked (wake), when
// the calling task is being deleted (the wait is a blocking region with a wake routine), or after
// a time-out where the caller gives one. An unbounded wait sets no timer, so a request that is
// already on its way costs one poll and nothing on the kernel's clock.
#include "net/socket_wait.h"

namespace mbtcp {

class SocketWait {
public:
    bool ready() const { return wait_.usable(); }
    // Ends the current or next wait; from any thread.
    void wake() { wait_.wake(); }
    // Waits until the socket is ready for the poll events (true), or until a wake or the time-out
    // (system-clock ticks, WAIT_FOREVER for none) has passed (false). Does not return when the
    // calling task is being deleted.
    bool until_ready(int socket, short events, int timeoutTicks);
    bool readable(int socket, int timeoutTicks = WAIT_FOREVER) { return until_ready(socket, POLLIN, timeoutTicks); }
    bool writable(int socket, int timeoutTicks = WAIT_FOREVER) { return until_ready(socket, POLLOUT, timeoutTicks); }

private:
    net::SocketWait wait_;
};

}  // namespace mbtcp
