#pragma once
// A lock for a few bytes copied at once between tasks, plain threads and interrupt level alike,
// where a semaphore's lifetime (created before the kernel, kept past its shutdown) does not fit.
// Holders never block while they hold it.
#include <atomic>

namespace kernel {

class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// Holds the lock for its scope.
class SpinGuard {
public:
    explicit SpinGuard(SpinLock& lock) : lock_(lock) { lock_.lock(); }
    ~SpinGuard() { lock_.unlock(); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    SpinLock& lock_;
};

}  // namespace kernel
