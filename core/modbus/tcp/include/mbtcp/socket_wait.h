#pragma once
// A Modbus task's wait for its socket. Deleting the task (the instrument stopping) does not reach
// a wait outside the kernel: the wait also ends when asked (wake) and, on its own, after a second.
// After a wait that the socket did not end, the task makes one kernel call, so a pending deletion
// ends it there within a second.
#include "net/socket_wait.h"

namespace mbtcp {

class SocketWait {
public:
    bool ready() const { return wait_.usable(); }
    // Ends the current or next wait; from any thread.
    void wake() { wait_.wake(); }
    // Waits until the socket is ready for the poll events (true), or until a wake or the second
    // has passed (false). Does not return when the calling task is being deleted.
    bool until_ready(int socket, short events);
    bool readable(int socket) { return until_ready(socket, POLLIN); }
    bool writable(int socket) { return until_ready(socket, POLLOUT); }

private:
    net::SocketWait wait_;
};

}  // namespace mbtcp
