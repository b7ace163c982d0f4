#include "mbtcp/socket_wait.h"

#include "kernel/clock.h"

namespace mbtcp {

SocketWait::SocketWait() {
    if (ready()) event_.start(sysClkRateGet(), sysClkRateGet);
}

void SocketWait::wake() { event_.signal(); }

bool SocketWait::until_ready(int socket, short events) {
    pollfd fds[2] = {{socket, events, 0}, {event_.fd(), POLLIN, 0}};
    int n = 0;
    {
        kernel::BlockingRegion blocked;
        n = poll(fds, 2, -1);
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        event_.drain();
        taskDelay(0);  // where a deletion of the task takes effect
    }
    return n > 0 && (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace mbtcp
