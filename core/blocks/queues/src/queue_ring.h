#pragma once
// The byte ring behind a broadcast queue, inline in the queue operations. Callers hold the queue
// lock.
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/be.h"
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
    u32 peakFill;  // high-water mark of the slowest reader's backlog, in bytes
    std::unique_ptr<u8[]> data;
};

namespace queue_ring {
namespace detail {

inline u32 advance(const BroadcastQueue& q, u32 pos, u32 n) {
    const u32 next = pos + n;
    return next >= q.capacity ? next - q.capacity : next;
}

inline void putBytes(BroadcastQueue& q, u32 pos, const u8* src, u32 n) {
    const u32 first = std::min(n, q.capacity - pos);
    std::memcpy(q.data.get() + pos, src, first);
    if (first < n) std::memcpy(q.data.get(), src + first, n - first);
}

inline void getBytes(const BroadcastQueue& q, u32 pos, u8* dst, u32 n) {
    const u32 first = std::min(n, q.capacity - pos);
    std::memcpy(dst, q.data.get() + pos, first);
    if (first < n) std::memcpy(dst + first, q.data.get(), n - first);
}

}  // namespace detail

// Bytes the writer may use without passing the slowest reader (the capacity with no reader).
inline u32 freeSpace(const BroadcastQueue& q) {
    if (q.readers == nullptr) return q.capacity;
    u32 smallest = q.capacity;
    for (const QueueReader* r = q.readers; r != nullptr; r = r->next) {
        const u32 space =
            r->readPos > q.writePos ? r->readPos - q.writePos - 1 : q.capacity - 1 - (q.writePos - r->readPos);
        smallest = std::min(smallest, space);
    }
    return smallest;
}

// Bytes the slowest reader has waiting, given the free space (0 with no reader).
inline u32 backlog(const BroadcastQueue& q, u32 space) { return q.readers == nullptr ? 0 : q.capacity - 1 - space; }

// After a write of n bytes into space: the high-water mark keeps the backlog it left.
inline void notePeak(BroadcastQueue& q, u32 space, u32 n) { q.peakFill = std::max(q.peakFill, backlog(q, space - n)); }

// Appends one length-prefixed message at the write position. The big-endian prefix may wrap between
// its two bytes.
inline void putMessage(BroadcastQueue& q, const void* bytes, u16 length) {
    u8 prefix[2];
    store_be<u16>(prefix, length);
    detail::putBytes(q, q.writePos, prefix, 2);
    const u32 pos = detail::advance(q, q.writePos, 2);
    if (length > 0) detail::putBytes(q, pos, static_cast<const u8*>(bytes), length);
    q.writePos = detail::advance(q, pos, length);
}

// Takes the message at pos: copies at most bufferSize bytes, moves pos past the whole message and
// answers the message's full length.
inline u16 takeMessage(const BroadcastQueue& q, u32& pos, void* buffer, u16 bufferSize) {
    u8 prefix[2];
    detail::getBytes(q, pos, prefix, 2);
    const auto length = load_be<u16>(prefix);
    pos = detail::advance(q, pos, 2);
    const u16 copied = buffer == nullptr ? 0 : std::min(length, bufferSize);
    if (copied > 0) detail::getBytes(q, pos, static_cast<u8*>(buffer), copied);
    pos = detail::advance(q, pos, length);
    return length;
}

}  // namespace queue_ring
