#pragma once
// The byte ring behind a broadcast queue. Callers hold the queue lock.
#include <memory>

#include "base/types.h"
#include "queues/broadcast_queue.h"

struct QueueReader {
    QueueReader* next;
    u32 readPos;
    u32 id;
};

struct BroadcastQueue {
    BroadcastQueue* next;
    char name[kQueueNameSignificant + 1];
    u32 writePos;
    QueueReader* readers;
    u32 capacity;  // size + 1
    u16 attachCount;
    u16 headroom;
    std::unique_ptr<u8[]> data;
};

namespace queue_ring {

// Bytes the writer may use without passing the slowest reader (the capacity with no reader).
u32 freeSpace(const BroadcastQueue& q);

// Appends one length-prefixed message at the write position.
void putMessage(BroadcastQueue& q, const void* bytes, u16 length);

// Takes the message at pos: copies at most bufferSize bytes, moves pos past the whole message and
// answers the message's full length.
u16 takeMessage(const BroadcastQueue& q, u32& pos, void* buffer, u16 bufferSize);

}  // namespace queue_ring
