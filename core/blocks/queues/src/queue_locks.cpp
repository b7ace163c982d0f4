#include "queue_locks.h"

#include "exchange/exchange.h"

QueueChainLock::QueueChainLock() : held_(lock(g_queue_lock) == 0) {}

QueueChainLock::~QueueChainLock() {
    if (held_) unlock(g_queue_lock);
}

InterfaceLockHold::InterfaceLockHold(u32 id) { lock_interface(id); }

InterfaceLockHold::~InterfaceLockHold() { unlock_interface(); }
