#pragma once
// A look at several sockets at once, without waiting: for tasks that are paced by something else
// (the EtherNet/IP stack runs its rounds on the engine's wake-up) and serve whatever is ready.
#include <poll.h>

namespace net {

// Fills each entry's revents; the number of entries with events, or -1.
int pollSocketsNow(pollfd* fds, nfds_t count);

}  // namespace net
