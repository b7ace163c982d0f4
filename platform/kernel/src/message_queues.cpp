// Message queues: bounded FIFO of byte messages (urgent ones go to the head). A waiting receiver gets
// a message handed straight to it; a waiting sender's message moves into the queue as room appears.
// The queue's room (maxMsgs messages of maxMsgLength bytes) is allocated when it is created, so
// sending and receiving allocate nothing.
#include "kernel_state.h"
#include "object_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

using namespace kernel::detail;

struct MessageQueue {
    int maxMsgs = 0;
    unsigned maxLength = 0;
    std::vector<char> room;         // maxMsgs slots of maxLength bytes
    std::vector<unsigned> lengths;  // per slot
    int head = 0;                   // slot of the oldest message
    int count = 0;
    WaitQueue receivers;
    WaitQueue senders;

    char* slot(int k) { return room.data() + static_cast<std::size_t>(k) * maxLength; }
};

namespace {

ObjectTable<MessageQueue>& table() {
    static auto* t = new ObjectTable<MessageQueue>;
    return *t;
}

std::uintptr_t idOf(MSG_Q_ID q) { return reinterpret_cast<std::uintptr_t>(q); }

// The queue an id names, or nullptr with S_objLib_OBJ_ID_ERROR.
MessageQueue* find(MSG_Q_ID id) {
    std::uint32_t generation = 0;
    MessageQueue* q = table().find(idOf(id), &generation);
    if (q == nullptr) setErrno(S_objLib_OBJ_ID_ERROR);
    return q;
}

void enqueue(MessageQueue& q, const char* data, unsigned size, bool urgent) {
    int k = 0;
    if (urgent) {
        q.head = (q.head + q.maxMsgs - 1) % q.maxMsgs;
        k = q.head;
    } else {
        k = (q.head + q.count) % q.maxMsgs;
    }
    if (size != 0) std::memcpy(q.slot(k), data, size);
    q.lengths[static_cast<std::size_t>(k)] = size;
    ++q.count;
}

// A message longer than the buffer is cut to it.
int copyOut(const char* data, std::size_t size, char* buffer, unsigned maxBytes) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(size, maxBytes));
    if (n != 0) std::memcpy(buffer, data, n);
    return static_cast<int>(n);
}

// From interrupt level only NO_WAIT calls are allowed; a task being deleted unwinds here.
bool admitCall(int timeout) {
    if (inInterrupt() && timeout != NO_WAIT) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return false;
    }
    if (timeout != NO_WAIT) unwindIfDeleted(currentCtx());
    return true;
}

// Blocks the caller in `queue`; the result of the wait as a STATUS.
STATUS wait(Lock& lk, Waiter& w, WaitQueue& queue, int timeout) {
    if (timeout == NO_WAIT) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    if (w.ctx->unwinding) {
        setErrno(S_objLib_OBJ_DELETED);
        return ERROR;
    }
    ensureStarted(lk);
    return finishWait(*w.ctx, blockOn(lk, w, &queue, deadlineAfterTicks(timeout)));
}

void wakeAll(WaitQueue& queue) {
    while (!queue.empty()) wake(*queue.front(), WakeReason::ObjectDeleted);
}

}  // namespace

namespace kernel::detail {

void destroyAllMessageQueues() {
    table().forEachLive([](MessageQueue& q, std::uintptr_t id) {
        wakeAll(q.receivers);
        wakeAll(q.senders);
        q.room = {};
        q.lengths = {};
        table().destroy(id);
    });
}

}  // namespace kernel::detail

MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options) {
    if (maxMsgs <= 0 || maxMsgLength < 0 || (options & ~MSG_Q_PRIORITY) != 0) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return nullptr;
    }
    Lock lk(kernelState().m);
    std::uintptr_t id = 0;
    auto* slot = table().create(&id);
    if (slot == nullptr) {
        setErrno(S_memLib_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    MessageQueue& q = slot->object;
    q.maxMsgs = maxMsgs;
    q.maxLength = static_cast<unsigned>(maxMsgLength);
    try {
        q.room.assign(static_cast<std::size_t>(maxMsgs) * q.maxLength, 0);
        q.lengths.assign(static_cast<std::size_t>(maxMsgs), 0);
    } catch (const std::bad_alloc&) {
        q.room = {};
        table().destroy(id);
        setErrno(S_memLib_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    q.head = 0;
    q.count = 0;
    return reinterpret_cast<MSG_Q_ID>(id);
}

STATUS msgQSend(MSG_Q_ID id, const char* buffer, unsigned nBytes, int timeout, int priority) {
    Lock lk(kernelState().m);
    MessageQueue* q = find(id);
    if (q == nullptr) return ERROR;
    if (nBytes > q->maxLength || (buffer == nullptr && nBytes != 0)) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return ERROR;
    }
    if (!admitCall(timeout)) return ERROR;
    const bool urgent = priority == MSG_PRI_URGENT;
    if (!q->receivers.empty()) {
        Waiter* receiver = q->receivers.front();
        receiver->received = copyOut(buffer, nBytes, receiver->receiveBuffer, receiver->size);
        wake(*receiver, WakeReason::Granted);
        return OK;
    }
    if (q->count < q->maxMsgs) {
        enqueue(*q, buffer, nBytes, urgent);
        return OK;
    }
    Waiter w(&currentCtx());
    w.sendData = buffer;
    w.size = nBytes;
    w.urgent = urgent;
    return wait(lk, w, q->senders, timeout);
}

int msgQReceive(MSG_Q_ID id, char* buffer, unsigned maxNBytes, int timeout) {
    Lock lk(kernelState().m);
    MessageQueue* q = find(id);
    if (q == nullptr) return ERROR;
    if (buffer == nullptr && maxNBytes != 0) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return ERROR;
    }
    if (!admitCall(timeout)) return ERROR;
    if (q->count > 0) {
        const int n = copyOut(q->slot(q->head), q->lengths[static_cast<std::size_t>(q->head)], buffer, maxNBytes);
        q->head = (q->head + 1) % q->maxMsgs;
        --q->count;
        if (!q->senders.empty()) {
            Waiter* sender = q->senders.front();
            enqueue(*q, sender->sendData, sender->size, sender->urgent);
            wake(*sender, WakeReason::Granted);
        }
        return n;
    }
    Waiter w(&currentCtx());
    w.receiveBuffer = buffer;
    w.size = maxNBytes;
    if (wait(lk, w, q->receivers, timeout) != OK) return ERROR;
    return w.received;
}

int msgQNumMsgs(MSG_Q_ID id) {
    Lock lk(kernelState().m);
    MessageQueue* q = find(id);
    if (q == nullptr) return ERROR;
    return q->count;
}

STATUS msgQDelete(MSG_Q_ID id) {
    Lock lk(kernelState().m);
    if (inInterrupt()) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return ERROR;
    }
    MessageQueue* q = find(id);
    if (q == nullptr) return ERROR;
    wakeAll(q->receivers);
    wakeAll(q->senders);
    q->room = {};
    q->lengths = {};
    table().destroy(idOf(id));
    return OK;
}
