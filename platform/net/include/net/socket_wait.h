#pragma once
// The one wait for a socket outside the kernel. It ends when the socket is ready, when its time-out
// on the kernel's clock has passed, or when another thread wakes it. On the real clock the poll
// keeps the time-out itself, up to the tick boundary where a kernel time-out would end; on the
// manual test clock it is a kernel watchdog timer signalling an event descriptor, so the wait ends
// exactly when a test advances time past it. The wait is marked as blocked outside the kernel, so
// it never holds that clock up. A delete of the waiting task ends the wait as wake() does.
#include <poll.h>

#include "kernel/kernel.h"

namespace net {

enum class SocketReady {
    Ready,     // the socket has the events asked for, an error or a hang-up (the next call reports which)
    TimedOut,  // the time-out passed first
    Woken,     // wake() or a delete of the task ended it
    Failed,    // the socket is not open, or no event descriptor or timer could be made
};

class SocketWait {
public:
    SocketWait();
    ~SocketWait();
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;

    // False when the event descriptors or the timer could not be made: every wait then fails.
    bool usable() const { return wake_ >= 0 && expired_ >= 0 && timer_ != nullptr; }
    // Ends the current wait, or the next one when none is under way; from any thread.
    void wake();
    // Waits for events (POLLIN, POLLOUT) on socket, at most timeoutTicks system-clock ticks
    // (NO_WAIT: only looks, WAIT_FOREVER: no time-out). A negative socket is not waited for: only
    // the time-out or a wake ends the wait.
    SocketReady wait(int socket, short events, int timeoutTicks);
    // The same over several sockets: Ready when any entry has events (each entry's revents filled).
    SocketReady waitAny(pollfd* fds, nfds_t count, int timeoutTicks);

private:
    static void expire(std::intptr_t self);
    // Polls `all` (count sockets, then the wake and time-out descriptors) until an event or the
    // time-out: poll's result.
    int pollAll(pollfd* all, nfds_t count, int timeoutTicks);
    int pollTimed(pollfd* all, nfds_t count, int timeoutTicks);

    int wake_;
    int expired_;
    WDOG_ID timer_;
};

// One wait that no other thread needs to end.
SocketReady waitForSocket(int socket, short events, int timeoutTicks);

}  // namespace net
