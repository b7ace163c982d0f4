/*
 * Polls sockets without waiting, repeating the call when a signal interrupts it.
 */
#include "net/socket_poll.h"

#include <cerrno>

namespace net {

int pollSocketsNow(pollfd* fds, nfds_t count) {
    int n = 0;
    while ((n = ::poll(fds, count, 0)) < 0 && errno == EINTR) {
    }
    return n;
}

}  // namespace net
