#pragma once
// Waiting for a socket outside the kernel, where deleting the task (the instrument stopping) does
// not reach it: the wait also ends when asked (wake) and, on its own, once a second. After every
// wait the task makes one kernel call, so a pending deletion ends it there within a second.
#include <poll.h>

#include "tasks/timer_event.h"

namespace mbtcp {

class SocketWait {
public:
    SocketWait();

    bool ready() const { return event_.ready(); }
    // Ends the current or next wait; from any thread.
    void wake();
    // Waits until the socket is ready for the poll events (true), or until a wake or the periodic
    // check (false). Does not return when the calling task is being deleted.
    bool until_ready(int socket, short events);
    bool readable(int socket) { return until_ready(socket, POLLIN); }
    bool writable(int socket) { return until_ready(socket, POLLOUT); }

private:
    tasks::TimerEvent event_;  // signalled once a second
};

}  // namespace mbtcp
