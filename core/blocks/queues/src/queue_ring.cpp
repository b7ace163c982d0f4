/*
 * Moves length-prefixed messages into and out of a byte ring and measures the room its readers
 * leave. Nothing here locks or tests for space: the caller holds the chain lock, compares
 * freeSpace before putMessage, and calls takeMessage only when the reader's position differs from
 * the write position.
 */
#include "queue_ring.h"

#include <algorithm>
#include <cstring>

namespace queue_ring {
namespace {

u32 advance(const BroadcastQueue& q, u32 pos, u32 n) {
    const u32 next = pos + n;
    // One subtraction is enough while n does not exceed the capacity: at capacity 10, position 8
    // plus 3 gives 1.
    return next >= q.capacity ? next - q.capacity : next;
}

void putBytes(BroadcastQueue& q, u32 pos, const u8* src, u32 n) {
    // At capacity 10, five bytes from position 8 go as two at the end and three at the start.
    const u32 first = std::min(n, q.capacity - pos);
    std::memcpy(q.data.get() + pos, src, first);
    if (first < n) std::memcpy(q.data.get(), src + first, n - first);
}

void getBytes(const BroadcastQueue& q, u32 pos, u8* dst, u32 n) {
    const u32 first = std::min(n, q.capacity - pos);
    std::memcpy(dst, q.data.get() + pos, first);
    if (first < n) std::memcpy(dst + first, q.data.get(), n - first);
}

}  // namespace

u32 freeSpace(const BroadcastQueue& q) {
    // With no reader nothing needs protecting, so the whole ring counts as free.
    if (q.readers == nullptr) return q.capacity;
    u32 smallest = q.capacity;
    for (const QueueReader* r = q.readers; r != nullptr; r = r->next) {
        const u32 space =
            r->readPos > q.writePos ? r->readPos - q.writePos - 1 : q.capacity - 1 - (q.writePos - r->readPos);
        smallest = std::min(smallest, space);
    }
    return smallest;
}

// The length prefix goes byte by byte: it may wrap between its two bytes.
void putMessage(BroadcastQueue& q, const void* bytes, u16 length) {
    u8* ring = q.data.get();
    ring[q.writePos] = static_cast<u8>(length >> 8);
    ring[advance(q, q.writePos, 1)] = static_cast<u8>(length & 0xFF);
    const u32 pos = advance(q, q.writePos, 2);
    if (length > 0) putBytes(q, pos, static_cast<const u8*>(bytes), length);
    q.writePos = advance(q, pos, length);
}

u16 takeMessage(const BroadcastQueue& q, u32& pos, void* buffer, u16 bufferSize) {
    const u8* ring = q.data.get();
    const auto length = static_cast<u16>(ring[pos] << 8 | ring[advance(q, pos, 1)]);
    pos = advance(q, pos, 2);
    const u16 copied = buffer == nullptr ? 0 : std::min(length, bufferSize);
    if (copied > 0) getBytes(q, pos, static_cast<u8*>(buffer), copied);
    // The position moves by the full length, even when less was copied, so the next read starts at
    // a prefix.
    pos = advance(q, pos, length);
    return length;
}

}  // namespace queue_ring
