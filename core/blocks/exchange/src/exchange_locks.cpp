// Locks built on exchanges: one token message in an exchange of its own.
#include "exchange/exchange.h"
#include "exchange_table.h"
#include "tasks/preemption_lock.h"

xcb* g_queue_lock = nullptr;
xcb* g_interface_lock = nullptr;

namespace {

// The interface lock's owner (a kernel task id, 0 for other threads) and nesting depth; changed
// only under the preemption lock.
TASK_ID g_interfaceOwner = 0;
u32 g_interfaceDepth = 0;

}  // namespace

void initialise_x() {
    resetExchangeTable();
    {
        PreemptionLock locked;
        g_interfaceOwner = 0;
        g_interfaceDepth = 0;
    }
    g_queue_lock = create_lock("QUEU");
    g_interface_lock = create_lock("FACE");
}

xcb* create_lock(const char name[4]) {
    xcb* exchange = nullptr;
    if (create_x(name, &exchange) != EXCH_OK) return nullptr;
    if (unlock(exchange) != EXCH_OK) {  // the token
        delete_x(exchange);
        return nullptr;
    }
    return exchange;
}

int lock_if_free(xcb* exchangeLock) {
    ExchangeBuffer token;
    return request_x(exchangeLock, &token, 1, 0) == EXCH_OK ? 1 : 0;
}

int lock_interface(u32 /*taskId: the caller's name for itself; ownership follows the calling task*/) {
    const TASK_ID self = taskIdSelf();
    PreemptionLock locked;
    if (g_interfaceDepth > 0 && g_interfaceOwner == self) {
        ++g_interfaceDepth;
        return EXCH_OK;
    }
    const int result = lock(g_interface_lock);  // pends with the preemption lock given up
    if (result != EXCH_OK) return result;
    g_interfaceOwner = self;
    g_interfaceDepth = 1;
    return EXCH_OK;
}

int unlock_interface() {
    PreemptionLock locked;
    if (g_interfaceDepth == 0 || g_interfaceOwner != taskIdSelf()) return EXCH_ERROR;
    if (--g_interfaceDepth > 0) return EXCH_OK;
    g_interfaceOwner = 0;
    return unlock(g_interface_lock);
}
