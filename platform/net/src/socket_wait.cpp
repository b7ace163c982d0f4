#include "net/socket_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "kernel/clock.h"

namespace net {
namespace {

void signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

bool anyEvents(const pollfd* fds, nfds_t count) {
    return std::any_of(fds, fds + count, [](const pollfd& fd) { return fd.revents != 0; });
}

constexpr std::uint64_t kNsPerSecond = 1000000000ULL;

}  // namespace

SocketWait::SocketWait()
    : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      expired_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(wdCreate()) {}

SocketWait::~SocketWait() {
    if (timer_ != nullptr) {
        // Cancelled under the interrupt lock: its routine is not running when the descriptor closes.
        const int key = intLock();
        wdCancel(timer_);
        intUnlock(key);
        wdDelete(timer_);
    }
    if (wake_ >= 0) ::close(wake_);
    if (expired_ >= 0) ::close(expired_);
}

// Announced before the signal: the task in the wait then counts as running until it takes the
// wake-up, so the manual clock does not move on before it has.
void SocketWait::wake() {
    if (wake_ < 0) return;
    kernel::BlockingRegion::announceWake(this);
    signal(wake_);
}

void SocketWait::expire(std::intptr_t self) {
    auto* wait = reinterpret_cast<SocketWait*>(self);
    kernel::BlockingRegion::announceWake(wait);
    signal(wait->expired_);
}

SocketReady SocketWait::wait(int socket, short events, int timeoutTicks) {
    pollfd fd{socket, events, 0};
    return waitAny(&fd, 1, timeoutTicks);
}

// On the real clock a timed wait keeps its time-out in the poll itself, up to the tick boundary a
// kernel time-out would end it at: no timer to arm and cancel on the kernel's clock for each wait.
// The manual clock moves only when a test advances it, so there the time-out is a watchdog timer.
int SocketWait::pollAll(pollfd* all, nfds_t count, int timeoutTicks) {
    std::optional<std::uint64_t> deadline;
    if (timeoutTicks > 0) {
        deadline = kernel::clockRealDeadlineAfterTicks(timeoutTicks);
        if (!deadline) return pollTimed(all, count, timeoutTicks);
    }
    for (;;) {
        timespec left{};
        if (deadline) {
            const std::uint64_t now = kernel::clockNowNs();
            if (now >= *deadline) return 0;
            left.tv_sec = static_cast<time_t>((*deadline - now) / kNsPerSecond);
            left.tv_nsec = static_cast<long>((*deadline - now) % kNsPerSecond);
        }
        int n = 0;
        int error = 0;
        {
            // A delete of the task ends the wait like wake(): the caller's next kernel call ends it.
            kernel::BlockingRegion blocked([](void* self) { signal(static_cast<SocketWait*>(self)->wake_); }, this);
            n = ::ppoll(all, count + 2, timeoutTicks == WAIT_FOREVER ? nullptr : &left, nullptr);
            error = errno;  // leaving the region may change it
        }
        // The host's time-out has passed: the kernel's clock, never slower, is checked at the top.
        if (n == 0 && deadline) continue;
        // A time-out signal left behind (by a manual-clock wait that a change of the clock's rate
        // ended before its tick count was due) is dropped and the wait goes on.
        if (n > 0 && (all[count + 1].revents & POLLIN) != 0) {
            drain(expired_);
            all[count + 1].revents = 0;
            if (!anyEvents(all, count + 1)) continue;
        }
        if (n >= 0 || error != EINTR) return n;
    }
}

// The manual clock's timed wait: a watchdog timer signals the time-out descriptor.
int SocketWait::pollTimed(pollfd* all, nfds_t count, int timeoutTicks) {
    // The timer fires at the earliest timeoutTicks ticks after this count.
    const std::uint32_t armed = tickGet();
    const auto due = [&] { return tickGet() - armed >= static_cast<std::uint32_t>(timeoutTicks); };
    if (wdStart(timer_, timeoutTicks, expire, reinterpret_cast<std::intptr_t>(this)) != OK) return -1;
    int n = 0;
    {
        kernel::BlockingRegion blocked([](void* self) { signal(static_cast<SocketWait*>(self)->wake_); }, this);
        while ((n = ::poll(all, count + 2, -1)) < 0 && errno == EINTR) {
        }
    }
    wdCancel(timer_);
    // Not yet due, the timer was still queued and is gone, and never signalled. Once due, its
    // routine may be running: stopped under the interrupt lock (which every routine runs under)
    // before its signal is taken, so no late one ends the next wait. Only the waits that reach
    // their time-out take that lock, which every task shares.
    if (due()) {
        const int key = intLock();
        wdCancel(timer_);
        intUnlock(key);
        drain(expired_);
    }
    return n;
}

SocketReady SocketWait::waitAny(pollfd* fds, nfds_t count, int timeoutTicks) {
    if (!usable() || timeoutTicks < WAIT_FOREVER) return SocketReady::Failed;
    // Most waits are for one socket: no allocation for a few.
    constexpr nfds_t kInPlace = 4;
    pollfd inPlace[kInPlace + 2];
    std::vector<pollfd> many;
    pollfd* all = inPlace;
    if (count > kInPlace) {
        many.resize(count + 2);
        all = many.data();
    }
    std::copy(fds, fds + count, all);
    all[count] = {wake_, POLLIN, 0};
    all[count + 1] = {expired_, POLLIN, 0};
    const int n = pollAll(all, count, timeoutTicks);
    if (n < 0) return SocketReady::Failed;
    bool ready = false;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = all[i].revents;
        if ((fds[i].revents & POLLNVAL) != 0 && count == 1) return SocketReady::Failed;
        if ((fds[i].revents & (fds[i].events | POLLERR | POLLHUP)) != 0) ready = true;
    }
    if (ready) return SocketReady::Ready;
    if ((all[count].revents & POLLIN) != 0) {
        drain(wake_);
        return SocketReady::Woken;
    }
    return SocketReady::TimedOut;
}

SocketReady waitForSocket(int socket, short events, int timeoutTicks) {
    SocketWait wait;
    return wait.wait(socket, events, timeoutTicks);
}

}  // namespace net
