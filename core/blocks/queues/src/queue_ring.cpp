#include "queue_ring.h"

#include <algorithm>
#include <cstring>

namespace queue_ring {
namespace {

u32 advance(const BroadcastQueue& q, u32 pos, u32 n) {
    const u32 next = pos + n;
    return next >= q.capacity ? next - q.capacity : next;
}

void putBytes(BroadcastQueue& q, u32& pos, const u8* src, u32 n) {
    const u32 first = std::min(n, q.capacity - pos);
    std::memcpy(q.data.get() + pos, src, first);
    std::memcpy(q.data.get(), src + first, n - first);
    pos = advance(q, pos, n);
}

void getBytes(const BroadcastQueue& q, u32 pos, u8* dst, u32 n) {
    const u32 first = std::min(n, q.capacity - pos);
    std::memcpy(dst, q.data.get() + pos, first);
    std::memcpy(dst + first, q.data.get(), n - first);
}

}  // namespace

u32 freeSpace(const BroadcastQueue& q) {
    if (q.readers == nullptr) return q.capacity;
    u32 smallest = q.capacity;
    for (const QueueReader* r = q.readers; r != nullptr; r = r->next) {
        const u32 space =
            r->readPos > q.writePos ? r->readPos - q.writePos - 1 : q.capacity - 1 - (q.writePos - r->readPos);
        smallest = std::min(smallest, space);
    }
    return smallest;
}

void putMessage(BroadcastQueue& q, const void* bytes, u16 length) {
    const u8 prefix[2] = {static_cast<u8>(length >> 8), static_cast<u8>(length & 0xFF)};
    u32 pos = q.writePos;
    putBytes(q, pos, prefix, 2);
    if (length > 0) putBytes(q, pos, static_cast<const u8*>(bytes), length);
    q.writePos = pos;
}

u16 takeMessage(const BroadcastQueue& q, u32& pos, void* buffer, u16 bufferSize) {
    u8 prefix[2];
    getBytes(q, pos, prefix, 2);
    pos = advance(q, pos, 2);
    const u16 length = static_cast<u16>(prefix[0] << 8 | prefix[1]);
    const u16 copied = buffer == nullptr ? 0 : std::min(length, bufferSize);
    if (copied > 0) getBytes(q, pos, static_cast<u8*>(buffer), copied);
    pos = advance(q, pos, length);
    return length;
}

}  // namespace queue_ring
