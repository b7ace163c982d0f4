// Per-thread wake-up words on the host's futex.
#include "wake_signal.h"

#include "kernel/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    if (cell.sleeping.load()) syscall(SYS_futex, &cell.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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

void flushMarkedWakes() {
    tlsMarked.held = false;
    signalMarkedWakes();
}

bool hasMarkedWakes() { return tlsMarked.count != 0; }

void sleepUntilMarked(WakeCell& cell, std::uint32_t seen) {
    // The flag is set before the word is read and the waker reads it after changing the word, so
    // one of the two always sees the other; the futex itself re-checks the word.
    cell.sleeping.store(true);
    while (cell.word.load() == seen) {
        syscall(SYS_futex, &cell.word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    cell.sleeping.store(false, std::memory_order_relaxed);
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
