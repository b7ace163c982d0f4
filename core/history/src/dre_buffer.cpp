// The record buffer: plain allocation so that a failed growth is an answer, never an exception.
#include "history/dre_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

// Holds bytes in one malloc block that grows in steps of increment_, which is at least 1 so that
// the growth loop advances. If the first allocation fails, capacity_ is 0 and a later write tries
// again through reserve.
DreBuffer::DreBuffer(u32 capacity, u32 increment) : increment_(increment == 0 ? 1 : increment) {
    data_ = static_cast<u8*>(std::malloc(capacity == 0 ? 1 : capacity));
    end_ = data_;
    capacity_ = data_ != nullptr ? capacity : 0;
}

DreBuffer::~DreBuffer() { std::free(data_); }

// On failure the old block and its bytes stay as they were. Capacity 100 with increment 64 grows
// to 228 when 170 bytes are needed.
bool DreBuffer::reserve(std::size_t needed) {
    if (needed <= capacity_) return true;
    std::size_t grown = capacity_;
    while (grown < needed) grown += increment_;
    if (grown > 0xFFFFFFFFu) return false;
    u8* bigger = static_cast<u8*>(std::malloc(grown));
    if (bigger == nullptr) return false;
    const u32 used = size();
    if (used > 0) std::memcpy(bigger, data_, used);
    std::free(data_);
    data_ = bigger;
    end_ = data_ + used;
    capacity_ = static_cast<u32>(grown);
    return true;
}

void DreBuffer::putByte(u8 b) {
    if (!reserve(std::size_t{size()} + 1)) return;
    *end_++ = b;
}

bool DreBuffer::append(std::span<const u8> bytes) {
    // Returns early so that memcpy is not given the null pointer an empty span may have.
    if (bytes.empty()) return true;
    if (!reserve(std::size_t{size()} + bytes.size())) return false;
    std::memcpy(end_, bytes.data(), bytes.size());
    end_ += bytes.size();
    return true;
}

bool DreBuffer::equals(const DreBuffer& other) const {
    return size() == other.size() && (size() == 0 || std::memcmp(data_, other.data_, size()) == 0);
}

// Exchanges ownership of the blocks without copying bytes, so it cannot fail.
void DreBuffer::swap(DreBuffer& other) {
    std::swap(data_, other.data_);
    std::swap(end_, other.end_);
    std::swap(capacity_, other.capacity_);
    std::swap(increment_, other.increment_);
}
