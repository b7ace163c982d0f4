// The exchange table and the message operations, on the kernel's message queues.
#include "exchange/exchange.h"

#include <climits>
#include <cstring>
#include <functional>

#include "exchange_table.h"
#include "tasks/preemption_lock.h"

namespace {

xcb g_table[kExchangeSlots];
bool g_initialised = false;

// Refuses NULL and any pointer that is not one of the table's slots.
bool inTable(const xcb* exchange) {
    const std::less<const xcb*> before;
    return exchange != nullptr && !before(exchange, g_table) && before(exchange, g_table + kExchangeSlots);
}

int waitTicks(u8 noWait, u32 timeout) {
    if (noWait != 0) return NO_WAIT;
    if (timeout == 0) return WAIT_FOREVER;
    return timeout > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(timeout);
}

// After a message went in: its receiver's other wake-up, when it named one.
int sent(xcb* exchange) {
    if (SEM_ID notify = exchange->notify.load()) semGive(notify);
    return EXCH_OK;
}

int receiveFailure(int error) {
    switch (error) {
        case S_objLib_OBJ_UNAVAILABLE: return EXCH_EMPTY;
        case S_objLib_OBJ_DELETED: return EXCH_DELETED;
        case S_objLib_OBJ_TIMEOUT: return EXCH_TIMEOUT;
        default: return EXCH_ERROR;
    }
}

}  // namespace

void resetExchangeTable() {
    PreemptionLock locked;
    for (auto& slot : g_table) {
        slot.in_use = 0;
        std::memset(slot.name, 0, sizeof slot.name);
        slot.queue.store(nullptr);
        slot.notify.store(nullptr);
    }
    g_initialised = true;
}

int create_x(const char name[4], xcb** result) {
    if (result != nullptr) *result = nullptr;
    if (name == nullptr || result == nullptr) return EXCH_NO_SLOT;
    PreemptionLock locked;
    if (!g_initialised) return EXCH_NO_SLOT;
    for (auto& slot : g_table) {
        if (slot.in_use != 0) continue;
        MSG_Q_ID queue = msgQCreate(kExchangeDepth, sizeof(ExchangeMessage), MSG_Q_FIFO);
        if (queue == nullptr) return EXCH_NO_SLOT;
        std::memcpy(slot.name, name, sizeof slot.name);
        slot.queue.store(queue, std::memory_order_release);
        slot.in_use = 1;
        *result = &slot;
        return EXCH_OK;
    }
    return EXCH_NO_SLOT;
}

int attach_x(const char name[4], xcb** result) {
    if (result == nullptr) return EXCH_NOT_FOUND;
    *result = nullptr;
    if (name == nullptr) return EXCH_NOT_FOUND;
    PreemptionLock locked;
    if (!g_initialised) return EXCH_NOT_FOUND;
    for (auto& slot : g_table) {
        if (slot.in_use != 0 && std::memcmp(slot.name, name, sizeof slot.name) == 0) {
            *result = &slot;
            return EXCH_OK;
        }
    }
    return EXCH_NOT_FOUND;
}

void delete_x(xcb* exchange) {
    if (!inTable(exchange)) return;
    PreemptionLock locked;
    if (exchange->in_use == 0) return;
    exchange->in_use = 0;
    exchange->notify.store(nullptr);
    msgQDelete(exchange->queue.exchange(nullptr));
}

void exchange::notify_on_send(xcb* exchange, SEM_ID semaphore) {
    if (inTable(exchange)) exchange->notify.store(semaphore);
}

// No lock on the message path: the queue is read once, and a queue deleted meanwhile refuses its
// old id (the kernel never takes it for a later queue), which reads as a free slot.
int send_x(xcb* exchange, const ExchangeBuffer* buffer) {
    if (!inTable(exchange) || buffer == nullptr) return EXCH_ERROR;
    MSG_Q_ID queue = exchange->queue.load(std::memory_order_acquire);
    if (queue == nullptr) return EXCH_ERROR;
    if (msgQSend(queue, reinterpret_cast<const char*>(&buffer->message), sizeof buffer->message, NO_WAIT,
                 MSG_PRI_NORMAL) == OK) {
        return sent(exchange);
    }
    const int error = errnoGet();
    return error == S_objLib_OBJ_UNAVAILABLE || error == S_objLib_OBJ_TIMEOUT ? EXCH_FULL : EXCH_ERROR;
}

int exchange::send_waiting(xcb* exchange, const ExchangeBuffer* buffer, u32 timeout) {
    if (!inTable(exchange) || buffer == nullptr) return EXCH_ERROR;
    MSG_Q_ID queue = exchange->queue.load(std::memory_order_acquire);
    if (queue == nullptr) return EXCH_ERROR;
    if (msgQSend(queue, reinterpret_cast<const char*>(&buffer->message), sizeof buffer->message, waitTicks(0, timeout),
                 MSG_PRI_NORMAL) == OK) {
        return sent(exchange);
    }
    switch (errnoGet()) {
        case S_objLib_OBJ_TIMEOUT: return EXCH_FULL;
        case S_objLib_OBJ_DELETED: return EXCH_DELETED;
        default: return EXCH_ERROR;
    }
}

int request_x(xcb* exchange, ExchangeBuffer* buffer, u8 noWait, u32 timeout) {
    if (!inTable(exchange) || buffer == nullptr) return EXCH_ERROR;
    MSG_Q_ID queue = exchange->queue.load(std::memory_order_acquire);
    if (queue == nullptr) return EXCH_ERROR;
    // A deletion while this receive waits is reported to it (EXCH_DELETED). A failed receive
    // leaves the message as it was.
    const int n = msgQReceive(queue, reinterpret_cast<char*>(&buffer->message), sizeof buffer->message,
                              waitTicks(noWait, timeout));
    return n == ERROR ? receiveFailure(errnoGet()) : EXCH_OK;
}
