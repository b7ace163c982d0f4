/*
 * Ties the interface lock to a scope, taking it on construction and releasing it on destruction.
 */
#include "queue_locks.h"

#include "exchange/exchange.h"

InterfaceLockHold::InterfaceLockHold(u32 id) { lock_interface(id); }

InterfaceLockHold::~InterfaceLockHold() { unlock_interface(); }
