// Message queues: bounded FIFO of byte messages (urgent ones go to the head). A waiting receiver gets
// a message handed straight to it; a waiting sender's message moves into the queue as room appears.
// The queue's room (maxMsgs messages of maxMsgLength bytes) is allocated when it is created, so
// sending and receiving allocate nothing.
//
// A send into room or a receive of a queued message, with nobody waiting on the queue, takes only
// the queue's own ring lock (the fast path). Everything that queues, wakes, creates or deletes takes
// the kernel mutex and then the ring lock. `waiting` is set, under both, before a caller blocks, so a
// fast path that finds it clear cannot miss a waiter; a stale `waiting` only sends the next caller
// the slow way, which clears it.
#include "kernel_state.h"
#include "object_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

using namespace kernel::detail;

// Named, not file-local: MessageQueue, declared in the kernel's header, holds one.
namespace kernel::detail {

// Held for a few copies at most; a holder preempted by the host is waited out by yielding.
class RingLock {
public:
    void lock() {
        for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
            if (spins >= 64) std::this_thread::yield();
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace kernel::detail

struct MessageQueue {
    RingLock ringLock;
    bool waiting = false;  // a sender or receiver may be queued (ring lock)
    int maxMsgs = 0;
    unsigned maxLength = 0;
    std::vector<char> room;         // maxMsgs slots of maxLength bytes
    std::vector<unsigned> lengths;  // per slot
    int head = 0;                   // slot of the oldest message
    int count = 0;
    WaitQueue receivers;
    WaitQueue senders;

    char* slot(int k) { return room.data() + static_cast<std::size_t>(k) * maxLength; }
    // The slot n after k (n <= maxMsgs), without a division on the fast path.
    int nextSlot(int k, int n) const { return k + n >= maxMsgs ? k + n - maxMsgs : k + n; }
};

namespace {

ObjectTable<MessageQueue>& queueTable() {
    static auto* t = new ObjectTable<MessageQueue>;
    return *t;
}

std::uintptr_t idOf(MSG_Q_ID q) { return reinterpret_cast<std::uintptr_t>(q); }

// The queue an id names, or nullptr with S_objLib_OBJ_ID_ERROR.
MessageQueue* find(MSG_Q_ID id) {
    std::uint32_t generation = 0;
    MessageQueue* q = queueTable().find(idOf(id), &generation);
    if (q == nullptr) setErrno(S_objLib_OBJ_ID_ERROR);
    return q;
}

// The ring lock of the queue an id names, held for the scope; live() is false (and nothing held)
// when the id names no queue, also when it was deleted while the lock was being taken.
class RingHold {
public:
    explicit RingHold(MSG_Q_ID id) {
        auto* slot = queueTable().findSlot(idOf(id));
        if (slot == nullptr) return;
        slot->object.ringLock.lock();
        if (!ObjectTable<MessageQueue>::stillNames(*slot, idOf(id))) {
            slot->object.ringLock.unlock();
            return;
        }
        q_ = &slot->object;
    }
    // For a queue found under the kernel mutex (it cannot be deleted meanwhile).
    explicit RingHold(MessageQueue& q) : q_(&q) { q_->ringLock.lock(); }
    ~RingHold() {
        if (q_ != nullptr) q_->ringLock.unlock();
    }
    RingHold(const RingHold&) = delete;
    RingHold& operator=(const RingHold&) = delete;
    MessageQueue* live() const { return q_; }
    void release() {
        if (q_ != nullptr) q_->ringLock.unlock();
        q_ = nullptr;
    }

private:
    MessageQueue* q_ = nullptr;
};

void noteWaiters(MessageQueue& q) { q.waiting = !q.receivers.empty() || !q.senders.empty(); }

// Messages are mostly a few machine words: those are copied inline, without a library call.
void copyBytes(char* to, const char* from, std::size_t n) {
    if (n >= 16 && n <= 32) {  // two overlapping 16-byte moves
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n != 0) {
        std::memcpy(to, from, n);
    }
}

void enqueue(MessageQueue& q, const char* data, unsigned size, bool urgent) {
    int k = 0;
    if (urgent) {
        q.head = (q.head == 0 ? q.maxMsgs : q.head) - 1;
        k = q.head;
    } else {
        k = q.nextSlot(q.head, q.count);
    }
    copyBytes(q.slot(k), data, size);
    q.lengths[static_cast<std::size_t>(k)] = size;
    ++q.count;
}

// A message longer than the buffer is cut to it.
int copyOut(const char* data, std::size_t size, char* buffer, unsigned maxBytes) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(size, maxBytes));
    copyBytes(buffer, data, n);
    return static_cast<int>(n);
}

// The oldest message into the buffer.
int dequeue(MessageQueue& q, char* buffer, unsigned maxBytes) {
    const int n = copyOut(q.slot(q.head), q.lengths[static_cast<std::size_t>(q.head)], buffer, maxBytes);
    q.head = q.nextSlot(q.head, 1);
    --q.count;
    return n;
}

bool lengthFits(const MessageQueue& q, const char* buffer, unsigned nBytes) {
    return nBytes <= q.maxLength && (buffer != nullptr || nBytes == 0);
}

// A call that cannot block, or one of a task that is not being deleted (it unwinds on the slow
// path, as before), may take a fast path.
bool mayGoFast(int timeout) {
    if (timeout == NO_WAIT) return true;
    return !inInterrupt() && !currentCtx().deleteRequested.load();
}

// Runs op on the queue an id names, under its ring lock, when nobody waits on it; false (op not
// run, or op answered false) when the call needs the slow path.
template <typename Op>
bool onQuietQueue(MSG_Q_ID id, Op op) {
    auto* slot = queueTable().findSlot(idOf(id));
    if (slot == nullptr) return false;
    MessageQueue& q = slot->object;
    q.ringLock.lock();
    const bool done = ObjectTable<MessageQueue>::stillNames(*slot, idOf(id)) && !q.waiting && op(q);
    q.ringLock.unlock();
    return done;
}

// From interrupt level only NO_WAIT calls are allowed; a task being deleted unwinds here.
bool admitCall(int timeout) {
    if (timeout != NO_WAIT && refusedAtInterruptLevel()) return false;
    if (timeout != NO_WAIT) unwindIfDeleted(currentCtx());
    return true;
}

// Blocks the caller in `queue` (the kernel mutex and the ring lock held; the ring lock is let go
// for the wait); the result of the wait as a STATUS.
STATUS waitInQueue(Lock& lk, RingHold& hold, MessageQueue& q, Waiter& w, WaitQueue& queue, int timeout) {
    if (timeout == NO_WAIT) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    if (w.ctx->unwinding) {
        setErrno(S_objLib_OBJ_DELETED);
        return ERROR;
    }
    q.waiting = true;
    hold.release();
    ensureStarted(lk);
    return finishWait(*w.ctx, blockOn(lk, w, &queue, deadlineAfterTicks(timeout)));
}

void wakeAll(WaitQueue& queue) {
    while (!queue.empty()) wake(*queue.front(), WakeReason::ObjectDeleted);
}

}  // namespace

namespace kernel::detail {

void destroyAllMessageQueues() {
    queueTable().forEachLive([](MessageQueue& q, std::uintptr_t id) {
        wakeAll(q.receivers);
        wakeAll(q.senders);
        RingHold hold(q);
        q.room = {};
        q.lengths = {};
        q.waiting = false;
        queueTable().destroy(id);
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
    auto* slot = newObjectSlot(queueTable(), lk, &id);
    if (slot == nullptr) return nullptr;
    MessageQueue& q = slot->object;
    q.maxMsgs = maxMsgs;
    q.maxLength = static_cast<unsigned>(maxMsgLength);
    try {
        q.room.assign(static_cast<std::size_t>(maxMsgs) * q.maxLength, 0);
        q.lengths.assign(static_cast<std::size_t>(maxMsgs), 0);
    } catch (const std::bad_alloc&) {
        q.room = {};
        queueTable().destroy(id);
        setErrno(S_memLib_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    q.head = 0;
    q.count = 0;
    q.waiting = false;
    return reinterpret_cast<MSG_Q_ID>(id);
}

namespace {

// The slow paths stay out of line so that the fast paths need no stack frame of their own.
[[gnu::noinline]] STATUS sendSlow(MSG_Q_ID id, const char* buffer, unsigned nBytes, int timeout, bool urgent) {
    Lock lk(kernelState().m);
    MessageQueue* q = find(id);
    if (q == nullptr) return ERROR;
    RingHold hold(*q);
    if (!lengthFits(*q, buffer, nBytes)) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return ERROR;
    }
    if (!admitCall(timeout)) return ERROR;
    if (!q->receivers.empty()) {
        Waiter* receiver = q->receivers.front();
        receiver->received = copyOut(buffer, nBytes, receiver->receiveBuffer, receiver->size);
        wake(*receiver, WakeReason::Granted);
        noteWaiters(*q);
        return OK;
    }
    if (q->count < q->maxMsgs) {
        enqueue(*q, buffer, nBytes, urgent);
        noteWaiters(*q);
        return OK;
    }
    Waiter w(&currentCtx());
    w.sendData = buffer;
    w.size = nBytes;
    w.urgent = urgent;
    return waitInQueue(lk, hold, *q, w, q->senders, timeout);
}

[[gnu::noinline]] int receiveSlow(MSG_Q_ID id, char* buffer, unsigned maxNBytes, int timeout) {
    Lock lk(kernelState().m);
    MessageQueue* q = find(id);
    if (q == nullptr) return ERROR;
    RingHold hold(*q);
    if (buffer == nullptr && maxNBytes != 0) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return ERROR;
    }
    if (!admitCall(timeout)) return ERROR;
    if (q->count > 0) {
        const int n = dequeue(*q, buffer, maxNBytes);
        if (!q->senders.empty()) {
            Waiter* sender = q->senders.front();
            enqueue(*q, sender->sendData, sender->size, sender->urgent);
            wake(*sender, WakeReason::Granted);
        }
        noteWaiters(*q);
        return n;
    }
    Waiter w(&currentCtx());
    w.receiveBuffer = buffer;
    w.size = maxNBytes;
    if (waitInQueue(lk, hold, *q, w, q->receivers, timeout) != OK) return ERROR;
    return w.received;
}

}  // namespace

STATUS msgQSend(MSG_Q_ID id, const char* buffer, unsigned nBytes, int timeout, int priority) {
    const bool urgent = priority == MSG_PRI_URGENT;
    const auto sendIntoRoom = [&](MessageQueue& q) {
        if (!lengthFits(q, buffer, nBytes) || q.count == q.maxMsgs) return false;
        enqueue(q, buffer, nBytes, urgent);
        return true;
    };
    if (mayGoFast(timeout) && onQuietQueue(id, sendIntoRoom)) return OK;
    return sendSlow(id, buffer, nBytes, timeout, urgent);
}

int msgQReceive(MSG_Q_ID id, char* buffer, unsigned maxNBytes, int timeout) {
    int n = 0;
    const auto receiveQueued = [&](MessageQueue& q) {
        if (q.count == 0) return false;
        n = dequeue(q, buffer, maxNBytes);
        return true;
    };
    if (mayGoFast(timeout) && (buffer != nullptr || maxNBytes == 0) && onQuietQueue(id, receiveQueued)) return n;
    return receiveSlow(id, buffer, maxNBytes, timeout);
}

int msgQNumMsgs(MSG_Q_ID id) {
    RingHold hold(id);
    if (hold.live() == nullptr) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    return hold.live()->count;
}

STATUS msgQDelete(MSG_Q_ID id) {
    Lock lk(kernelState().m);
    if (refusedAtInterruptLevel()) return ERROR;
    MessageQueue* q = find(id);
    if (q == nullptr) return ERROR;
    wakeAll(q->receivers);
    wakeAll(q->senders);
    RingHold hold(*q);
    q->room = {};
    q->lengths = {};
    q->waiting = false;
    queueTable().destroy(idOf(id));
    return OK;
}
