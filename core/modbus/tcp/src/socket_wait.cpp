#include "mbtcp/socket_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "kernel/clock.h"

namespace mbtcp {

namespace {

void signal_event(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

}  // namespace

SocketWait::SocketWait() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), timer_(wdCreate()) {
    if (ready()) wdStart(timer_, sysClkRateGet(), periodic, reinterpret_cast<std::intptr_t>(this));
}

SocketWait::~SocketWait() {
    if (timer_ != nullptr) {
        // Under the interrupt lock the routine is not running, so it cannot re-arm after this.
        const int key = intLock();
        wdCancel(timer_);
        intUnlock(key);
        wdDelete(timer_);
    }
    if (event_ >= 0) close(event_);
}

void SocketWait::periodic(std::intptr_t self) {
    auto* w = reinterpret_cast<SocketWait*>(self);
    signal_event(w->event_);
    wdStart(w->timer_, sysClkRateGet(), periodic, self);
}

void SocketWait::wake() {
    if (event_ >= 0) signal_event(event_);
}

bool SocketWait::until_ready(int socket, short events) {
    pollfd fds[2] = {{socket, events, 0}, {event_, POLLIN, 0}};
    int n = 0;
    {
        kernel::BlockingRegion blocked;
        n = poll(fds, 2, -1);
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = read(event_, &count, sizeof count);
        taskDelay(0);  // where a deletion of the task takes effect
    }
    return n > 0 && (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace mbtcp
