// Message queues: bounded FIFO of byte messages (urgent ones go to the head). A waiting receiver gets
// a message handed straight to it; a waiting sender's message moves into the queue as room appears.
#include "kernel_state.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

using namespace kernel::detail;

struct MessageQueue {
    int maxMsgs = 0;
    unsigned maxLength = 0;
    std::deque<std::vector<char>> messages;
    WaitQueue receivers;
    WaitQueue senders;
};

namespace {

std::set<MessageQueue*>& liveQueues() {
    static auto* live = new std::set<MessageQueue*>;
    return *live;
}

bool valid(MSG_Q_ID q) {
    if (q != nullptr && liveQueues().count(q) != 0) return true;
    setErrno(S_objLib_OBJ_ID_ERROR);
    return false;
}

void enqueue(MessageQueue& q, const char* data, unsigned size, bool urgent) {
    std::vector<char> message(data, data + size);
    if (urgent) {
        q.messages.push_front(std::move(message));
    } else {
        q.messages.push_back(std::move(message));
    }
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
    for (MessageQueue* q : liveQueues()) {
        wakeAll(q->receivers);
        wakeAll(q->senders);
        delete q;
    }
    liveQueues().clear();
}

}  // namespace kernel::detail

MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options) {
    if (maxMsgs <= 0 || maxMsgLength < 0 || (options & ~MSG_Q_PRIORITY) != 0) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return nullptr;
    }
    Lock lk(kernelState().m);
    auto* q = new MessageQueue;
    q->maxMsgs = maxMsgs;
    q->maxLength = static_cast<unsigned>(maxMsgLength);
    liveQueues().insert(q);
    return q;
}

STATUS msgQSend(MSG_Q_ID q, const char* buffer, unsigned nBytes, int timeout, int priority) {
    Lock lk(kernelState().m);
    if (!valid(q)) return ERROR;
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
    if (static_cast<int>(q->messages.size()) < q->maxMsgs) {
        enqueue(*q, buffer, nBytes, urgent);
        return OK;
    }
    Waiter w(&currentCtx());
    w.sendData = buffer;
    w.size = nBytes;
    w.urgent = urgent;
    return wait(lk, w, q->senders, timeout);
}

int msgQReceive(MSG_Q_ID q, char* buffer, unsigned maxNBytes, int timeout) {
    Lock lk(kernelState().m);
    if (!valid(q)) return ERROR;
    if (buffer == nullptr && maxNBytes != 0) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return ERROR;
    }
    if (!admitCall(timeout)) return ERROR;
    if (!q->messages.empty()) {
        const std::vector<char>& message = q->messages.front();
        const int n = copyOut(message.data(), message.size(), buffer, maxNBytes);
        q->messages.pop_front();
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

int msgQNumMsgs(MSG_Q_ID q) {
    Lock lk(kernelState().m);
    if (!valid(q)) return ERROR;
    return static_cast<int>(q->messages.size());
}

STATUS msgQDelete(MSG_Q_ID q) {
    Lock lk(kernelState().m);
    if (inInterrupt()) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return ERROR;
    }
    if (!valid(q)) return ERROR;
    wakeAll(q->receivers);
    wakeAll(q->senders);
    liveQueues().erase(q);
    delete q;
    return OK;
}
