#pragma once
// Waking a blocked thread without making it block again on the kernel mutex.
//
// A waker marks the wake-up under the kernel mutex (the woken thread's word changes) and signals
// the thread only once it has released that mutex, so the woken thread finds the mutex free
// instead of waking only to wait for it. Each thread waits on its own word.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kernel::detail {

// Cells are never freed but recycled: a late signal to a cell that has changed hands is only a
// spurious wake-up, which every wait loop re-checks.
struct WakeCell {
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> sleeping{false};
    // A thread that also sleeps on a timer waits on this event descriptor instead of the futex
    // (-1: the futex); set once, before the cell is first used.
    int eventFd = -1;
};

WakeCell* acquireWakeCell();
void releaseWakeCell(WakeCell* cell);

// Under the kernel mutex: marks the wake-up now and signals it when the caller releases the mutex.
void markWake(WakeCell& cell);
// Signals every wake-up this thread has marked (at the latest before it waits on anything),
// unless it holds them.
void signalMarkedWakes();
// The executor holds the wake-ups its routines mark while it runs the events of one batch, so the
// tasks they wake do not contend with it for the kernel mutex meanwhile; a full list is still
// signalled at once.
void holdMarkedWakes();
// Signals every wake-up marked so far and goes on holding the ones marked after.
void signalHeldWakes();
// Stops holding and signals every wake-up marked so far; before the thread waits on anything.
void flushMarkedWakes();
// Stops holding: the wake-ups marked so far are signalled when the kernel mutex is next released.
void stopHoldingMarkedWakes();
// Whether this thread has marked wake-ups it has not signalled yet.
bool hasMarkedWakes();
// Without the kernel mutex: sleeps until the word no longer holds `seen` (or spuriously).
void sleepUntilMarked(WakeCell& cell, std::uint32_t seen);
// As sleepUntilMarked, and returns at the host's monotonic time `until` at the latest; false when
// that time came with the word unchanged.
bool sleepUntilMarkedOr(WakeCell& cell, std::uint32_t seen, std::chrono::steady_clock::time_point until);

// Gives a cell an event descriptor to be signalled on; false when the host refused one.
bool attachEventDescriptor(WakeCell& cell);
// For a cell with an event descriptor: as sleepUntilMarked, and returns once the timer descriptor
// `timerFd` has expired, false when it did with the word unchanged.
bool sleepUntilMarkedOrTimer(WakeCell& cell, std::uint32_t seen, int timerFd);

// A timer on the host's monotonic clock that any thread may move without waking its sleeper.
class HostTimer {
public:
    HostTimer();
    HostTimer(const HostTimer&) = delete;
    HostTimer& operator=(const HostTimer&) = delete;
    int fd() const { return fd_; }
    void armAt(std::chrono::steady_clock::time_point at);
    void disarm();

private:
    int fd_;
};

// The kernel mutex held: releasing it signals the wake-ups made while it was held.
class Lock : public std::unique_lock<std::mutex> {
public:
    explicit Lock(std::mutex& m) : std::unique_lock<std::mutex>(m) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
        if (owns_lock()) unlock();
    }
    void unlock() {
        std::unique_lock<std::mutex>::unlock();
        signalMarkedWakes();
    }
};

}  // namespace kernel::detail
