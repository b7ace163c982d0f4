#pragma once
// Bounded little-endian reading and writing over byte buffers. A read past the end or a write past
// the room sets the failed flag and yields zeros, so a parser checks once at the end of a step.
#include <cstddef>
#include <cstring>

#include "base/be.h"
#include "base/types.h"

namespace eip {

class Reader {
public:
    Reader(const u8* data, std::size_t len) : p_(data), len_(len) {}
    template <typename T>
    T le() {
        T v{};
        if (take(sizeof(T))) v = load_le<T>(p_ + pos_ - sizeof(T));
        return v;
    }
    template <typename T>
    T be() {
        T v{};
        if (take(sizeof(T))) v = load_be<T>(p_ + pos_ - sizeof(T));
        return v;
    }
    // n bytes in place, or null when fewer remain.
    const u8* bytes(std::size_t n) { return take(n) ? p_ + pos_ - n : nullptr; }
    bool skip(std::size_t n) { return take(n); }
    std::size_t left() const { return len_ - pos_; }
    std::size_t pos() const { return pos_; }
    const u8* here() const { return p_ + pos_; }
    bool ok() const { return ok_; }

private:
    bool take(std::size_t n) {
        if (!ok_ || n > len_ - pos_) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    const u8* p_;
    std::size_t len_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class Writer {
public:
    Writer(u8* out, std::size_t room) : p_(out), room_(room) {}
    template <typename T>
    void le(T v) {
        if (u8* at = take(sizeof(T))) store_le<T>(at, v);
    }
    template <typename T>
    void be(T v) {
        if (u8* at = take(sizeof(T))) store_be<T>(at, v);
    }
    void bytes(const u8* data, std::size_t n) {
        if (u8* at = take(n); at != nullptr && n != 0) std::memcpy(at, data, n);
    }
    void zeros(std::size_t n) {
        if (u8* at = take(n); at != nullptr && n != 0) std::memset(at, 0, n);
    }
    // Room for n bytes the caller fills; null when it does not fit.
    u8* take(std::size_t n) {
        if (!ok_ || n > room_ - pos_) {
            ok_ = false;
            return nullptr;
        }
        pos_ += n;
        return p_ + pos_ - n;
    }
    u8* at(std::size_t offset) { return p_ + offset; }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return room_ - pos_; }
    bool ok() const { return ok_; }

private:
    u8* p_;
    std::size_t room_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace eip
