#pragma once
// DreBuffer: the growable byte buffer in which the history file writer collects records before
// they reach the file. It grows by a fixed increment and is never shrunk.
#include <cstddef>
#include <span>

#include "base/types.h"

class DreBuffer {
public:
    DreBuffer(u32 capacity, u32 increment);
    ~DreBuffer();
    DreBuffer(const DreBuffer&) = delete;
    DreBuffer& operator=(const DreBuffer&) = delete;

    // One byte; dropped when the buffer is full and cannot grow.
    void putByte(u8 b);
    // The bytes whole or not at all (false): a record is never kept with a byte missing.
    bool append(std::span<const u8> bytes);
    void clear() { end_ = data_; }
    const u8* data() const { return data_; }
    u32 size() const { return static_cast<u32>(end_ - data_); }
    u32 capacity() const { return capacity_; }
    bool equals(const DreBuffer& other) const;
    void swap(DreBuffer& other);

private:
    bool reserve(std::size_t needed);

    u8* data_ = nullptr;
    u8* end_ = nullptr;
    u32 capacity_ = 0;
    u32 increment_;
};
