#pragma once
// Scoped holds of the two exchange locks the queues use.
#include "base/types.h"
#include "exchange/exchange.h"

// The "QUEU" lock over the queue chain and every data area (not recursive).
class QueueChainLock {
public:
    QueueChainLock() : held_(lock(g_queue_lock) == EXCH_OK) {}
    ~QueueChainLock() {
        if (held_) unlock(g_queue_lock);
    }
    QueueChainLock(const QueueChainLock&) = delete;
    QueueChainLock& operator=(const QueueChainLock&) = delete;

private:
    bool held_;
};

// The recursive "FACE" interface lock, keyed by the caller's id.
class InterfaceLockHold {
public:
    explicit InterfaceLockHold(u32 id);
    ~InterfaceLockHold();
    InterfaceLockHold(const InterfaceLockHold&) = delete;
    InterfaceLockHold& operator=(const InterfaceLockHold&) = delete;
};
