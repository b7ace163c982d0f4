/*
 * Keeps named queues in one chain and runs creation, attachment, reading and writing on them.
 * Attaching finds a queue by name, stores it in the handle and counts the user; a reader also gets
 * a record with its own position. write_q measures the room left by the slowest reader, and read_q
 * moves one reader forward. Where both locks are needed, the interface lock is taken before the
 * chain lock. A queue must be created before anyone attaches, and can be deleted only once its
 * attachment count is back to 0.
 */
#include "queues/broadcast_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "queue_locks.h"
#include "queue_ring.h"

namespace {

// Newest first; guarded by "QUEU".
BroadcastQueue* queue_chain = nullptr;

// The caller holds the chain lock. The key is padded with zeros and compared over all eight bytes
// without needing a terminator, so names that differ only after the eighth character find the same
// queue.
BroadcastQueue* findLocked(const QueueHandle* handle) {
    if (handle->name == nullptr) return handle->queue;
    char key[kQueueNameSignificant] = {};
    for (unsigned i = 0; i < kQueueNameSignificant && handle->name[i] != '\0'; ++i) key[i] = handle->name[i];
    for (BroadcastQueue* q = queue_chain; q != nullptr; q = q->next) {
        if (std::memcmp(q->name, key, kQueueNameSignificant) == 0) return q;
    }
    return nullptr;
}

// Resolves the handle (the result is stored into it) and counts one more attachment. The tasks
// that use a resolved handle read it without the lock: it is written only when it changes.
BroadcastQueue* attachLocked(QueueHandle* handle) {
    BroadcastQueue* q = findLocked(handle);
    // A name that is not found clears the handle's queue pointer.
    if (handle->queue != q) handle->queue = q;
    if (q != nullptr) ++q->attachCount;
    return q;
}

// Records are added at the front, so if an id is attached twice the newest record is found, here
// and in unlinkReader.
QueueReader* readerOf(BroadcastQueue& q, u32 id) {
    for (QueueReader* r = q.readers; r != nullptr; r = r->next) {
        if (r->id == id) return r;
    }
    return nullptr;
}

void unlinkReader(BroadcastQueue& q, u32 id) {
    // Walking the links rather than the records lets the first record be removed like the others.
    for (QueueReader** link = &q.readers; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id == id) {
            QueueReader* gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

}  // namespace

int create_queue(u32 size, QueueHandle* handle, u16 headroom, u32 creatorId) {
    if (size > kQueueMaxSize) {
        size = kQueueMaxSize;
        std::printf("QUEUE : Queue size has been limited\n");
    }
    InterfaceLockHold face(creatorId);
    auto* q = new (std::nothrow) BroadcastQueue{};
    if (q == nullptr) return QUEUE_NO_MEMORY;
    // The extra byte is never filled while a reader is attached: equal read and write positions
    // mean empty, so a full ring must stop one byte short. All size bytes remain usable.
    q->data.reset(new (std::nothrow) u8[size + 1]);
    if (!q->data) {
        delete q;
        return QUEUE_NO_MEMORY;
    }
    // A name of full length is stored without a terminator; a shorter one leaves the zeros that
    // findLocked compares against.
    for (unsigned i = 0; handle->name != nullptr && i < sizeof q->name && handle->name[i] != '\0'; ++i) {
        q->name[i] = handle->name[i];
    }
    q->capacity = size + 1;
    q->headroom = headroom;
    // The queue is complete before the chain lock is taken, so others see it only when ready.
    // Names are not tested for duplicates: a newer queue hides an older one of the same name.
    QueueChainLock chain;
    q->next = queue_chain;
    queue_chain = q;
    return QUEUE_OK;
}

BroadcastQueue* extract_queue_id(QueueHandle* handle) {
    QueueChainLock chain;
    return findLocked(handle);
}

int task_attach_to_read_queue(QueueHandle* handle, u32 readerId) {
    InterfaceLockHold face(readerId);
    QueueChainLock chain;
    BroadcastQueue* q = attachLocked(handle);
    if (q == nullptr) return QUEUE_NOT_FOUND;
    // Starting at the write position means the reader gets only messages written after it
    // attached.
    auto* reader = new (std::nothrow) QueueReader{q->readers, q->writePos, readerId};
    if (reader == nullptr) return QUEUE_NO_MEMORY;
    q->readers = reader;
    return QUEUE_OK;
}

int task_attach_to_write_queue(QueueHandle* handle, u32 writerId) {
    InterfaceLockHold face(writerId);
    QueueChainLock chain;
    return attachLocked(handle) == nullptr ? QUEUE_NOT_FOUND : QUEUE_OK;
}

int task_detach_queue(QueueHandle* handle, u32 id) {
    InterfaceLockHold face(id);
    QueueChainLock chain;
    BroadcastQueue* q = findLocked(handle);
    if (q == nullptr) return QUEUE_NOT_FOUND;
    // The test keeps the unsigned-style count from wrapping or going below 0 when detached more
    // often than attached.
    if (q->attachCount > 0) --q->attachCount;
    unlinkReader(*q, id);
    return QUEUE_OK;
}

int delete_queue(QueueHandle* handle, u32 id) {
    InterfaceLockHold face(id);
    BroadcastQueue* gone = nullptr;
    {
        QueueChainLock chain;
        BroadcastQueue* q = findLocked(handle);
        if (q == nullptr) return QUEUE_NOT_FOUND;
        if (q->attachCount != 0) return QUEUE_IN_USE;
        // The chain is searched by address, because a handle without a name supplies its pointer
        // unproven.
        for (BroadcastQueue** link = &queue_chain; *link != nullptr; link = &(*link)->next) {
            if (*link == q) {
                *link = q->next;
                gone = q;
                break;
            }
        }
        // A handle naming a queue outside the chain is not ours to free.
        if (gone == nullptr) return QUEUE_NOT_FOUND;
        while (gone->readers != nullptr) unlinkReader(*gone, gone->readers->id);
    }
    handle->queue = nullptr;
    // Already out of the chain, the queue can no longer be found by name, so it is freed after the
    // chain lock is released.
    delete gone;
    return QUEUE_OK;
}

int write_q(BroadcastQueue* queue, const void* data, u16 length, const void* overflow, u16 overflowLength,
            u32 /*writerId: not checked*/) {
    if (queue == nullptr) return QUEUE_NOT_FOUND;
    QueueChainLock chain;
    const u32 space = queue_ring::freeSpace(*queue);
    if (data == nullptr && length > 0) return QUEUE_OK;
    const u32 needed = length + 2u;
    // The two extra bytes are the length prefix, and the first test keeps the unsigned subtraction
    // from wrapping. With 20 bytes free and a headroom of 4, a message of 14 bytes fits (16
    // needed, 4 left), while one of 15 leaves 3 and is replaced.
    if (needed <= space && space - needed >= queue->headroom) {
        queue_ring::putMessage(*queue, data, length);
        queue_ring::notePeak(*queue, space, needed);
        return QUEUE_OK;
    }
    // The overflow message may use the headroom: a headroom of 2 is just enough for an empty
    // message.
    if ((overflow == nullptr && overflowLength > 0) || overflowLength + 2u > space) return QUEUE_FULL;
    queue_ring::putMessage(*queue, overflow, overflowLength);
    queue_ring::notePeak(*queue, space, overflowLength + 2u);
    return QUEUE_OVERFLOW;
}

u32 queue_peak_fill(BroadcastQueue* queue, bool restart) {
    if (queue == nullptr) return 0;
    QueueChainLock chain;
    const u32 peak = queue->peakFill;
    // The old mark is answered; the new one starts from what the slowest reader still has waiting.
    if (restart) queue->peakFill = queue_ring::backlog(*queue, queue_ring::freeSpace(*queue));
    return peak;
}

int read_q(BroadcastQueue* queue, void* buffer, u16 bufferSize, u16* got, u32 readerId) {
    if (queue == nullptr) return QUEUE_NOT_FOUND;
    QueueChainLock chain;
    QueueReader* reader = readerOf(*queue, readerId);
    // Equal positions mean this reader has read everything; *got is left untouched here.
    if (reader == nullptr || reader->readPos == queue->writePos) return QUEUE_EMPTY;
    const u16 length = queue_ring::takeMessage(*queue, reader->readPos, buffer, bufferSize);
    // takeMessage answers the full message length, so the copied count is worked out again. With a
    // NULL buffer a message that has bytes is skipped and reported as truncated.
    const u16 copied = buffer == nullptr ? 0 : std::min(length, bufferSize);
    if (got != nullptr) *got = copied;
    return copied < length ? QUEUE_TRUNCATED : QUEUE_OK;
}
