#include "mbtcp/socket_wait.h"

#include "kernel/kernel.h"

namespace mbtcp {

bool SocketWait::until_ready(int socket, short events, int timeoutTicks) {
    const net::SocketReady r = wait_.wait(socket, events, timeoutTicks);
    if (r == net::SocketReady::Ready) return true;
    if (r != net::SocketReady::Failed) taskDelay(0);  // where a deletion of the task takes effect
    return false;
}

}  // namespace mbtcp
