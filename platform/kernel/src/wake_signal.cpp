// Per-thread wake-up words on the host's futex.
#include "wake_signal.h"

#include "kernel/clock.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <vector>

namespace kernel::detail {

namespace {

struct CellPool {
    std::mutex m;
    std::deque<WakeCell> cells;  // stable addresses
    std::vector<WakeCell*> spare;
};

CellPool& pool() {
    static auto* p = new CellPool;  // never destroyed: threads may end after main returns
    return *p;
}

void signal(WakeCell& cell) {
    if (!cell.sleeping.load()) return;
    if (cell.eventFd < 0) {
        syscall(SYS_futex, &cell.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(cell.eventFd, &one, sizeof one);
}

// Waits until one of the descriptors is readable and drains it; the index of the first readable.
int pollAndDrain(pollfd* fds, int count) {
    while (poll(fds, static_cast<nfds_t>(count), -1) < 0 && errno == EINTR) {
    }
    int first = -1;
    for (int i = 0; i < count; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = read(fds[i].fd, &value, sizeof value);
        if (first < 0) first = i;
    }
    return first;
}

// Wake-ups marked by this thread while it held the kernel mutex. A full list signals at once,
// which is only slower.
struct Marked {
    static constexpr int kCapacity = 16;
    WakeCell* cells[kCapacity];
    int count = 0;
    bool held = false;
};
thread_local Marked tlsMarked;

}  // namespace

WakeCell* acquireWakeCell() {
    CellPool& p = pool();
    std::lock_guard lock(p.m);
    if (!p.spare.empty()) {
        WakeCell* cell = p.spare.back();
        p.spare.pop_back();
        return cell;
    }
    return &p.cells.emplace_back();
}

void releaseWakeCell(WakeCell* cell) {
    CellPool& p = pool();
    std::lock_guard lock(p.m);
    p.spare.push_back(cell);
}

void markWake(WakeCell& cell) {
    cell.word.fetch_add(1);
    Marked& marked = tlsMarked;
    if (marked.count == Marked::kCapacity) {
        signal(cell);
        return;
    }
    marked.cells[marked.count++] = &cell;
}

void signalMarkedWakes() {
    Marked& marked = tlsMarked;
    if (marked.held) return;
    for (int i = 0; i < marked.count; ++i) signal(*marked.cells[i]);
    marked.count = 0;
}

void holdMarkedWakes() { tlsMarked.held = true; }

void signalHeldWakes() {
    Marked& marked = tlsMarked;
    const bool held = marked.held;
    marked.held = false;
    signalMarkedWakes();
    marked.held = held;
}

void stopHoldingMarkedWakes() { tlsMarked.held = false; }

void flushMarkedWakes() {
    tlsMarked.held = false;
    signalMarkedWakes();
}

bool hasMarkedWakes() { return tlsMarked.count != 0; }

void sleepUntilMarked(WakeCell& cell, std::uint32_t seen) {
    // The flag is set before the word is read and the waker reads it after changing the word, so
    // one of the two always sees the other; the futex itself re-checks the word.
    if (cell.eventFd >= 0) {
        sleepUntilMarkedOrTimer(cell, seen, -1);  // poll ignores the negative descriptor
        return;
    }
    cell.sleeping.store(true);
    while (cell.word.load() == seen) {
        syscall(SYS_futex, &cell.word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    cell.sleeping.store(false, std::memory_order_relaxed);
}

bool sleepUntilMarkedOrTimer(WakeCell& cell, std::uint32_t seen, int timerFd) {
    cell.sleeping.store(true);
    bool marked = true;
    while (cell.word.load() == seen) {
        pollfd fds[2] = {{cell.eventFd, POLLIN, 0}, {timerFd, POLLIN, 0}};
        if (pollAndDrain(fds, 2) == 1) {
            marked = cell.word.load() != seen;
            break;
        }
    }
    cell.sleeping.store(false, std::memory_order_relaxed);
    return marked;
}

bool attachEventDescriptor(WakeCell& cell) {
    cell.eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return cell.eventFd >= 0;
}

HostTimer::HostTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

void HostTimer::armAt(std::chrono::steady_clock::time_point at) {
    // The steady clock is the monotonic clock; a time at or before its zero would disarm.
    const auto sinceBoot =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    itimerspec spec{};
    spec.it_value = timespec{static_cast<time_t>(sinceBoot / 1000000000), static_cast<long>(sinceBoot % 1000000000)};
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void HostTimer::disarm() {
    const itimerspec spec{};
    timerfd_settime(fd_, 0, &spec, nullptr);
}

bool sleepUntilMarkedOr(WakeCell& cell, std::uint32_t seen, std::chrono::steady_clock::time_point until) {
    // The bitset wait takes an absolute time on the monotonic clock, the steady clock's own.
    const auto sinceBoot = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(sinceBoot / 1000000000), static_cast<long>(sinceBoot % 1000000000)};
    cell.sleeping.store(true);
    bool marked = true;
    while (cell.word.load() == seen) {
        if (syscall(SYS_futex, &cell.word, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY) !=
                0 &&
            errno == ETIMEDOUT) {
            marked = cell.word.load() != seen;
            break;
        }
    }
    cell.sleeping.store(false, std::memory_order_relaxed);
    return marked;
}

}  // namespace kernel::detail

namespace kernel {

WakeOnBlocking::WakeOnBlocking() { detail::holdMarkedWakes(); }
WakeOnBlocking::~WakeOnBlocking() { detail::flushMarkedWakes(); }

}  // namespace kernel
