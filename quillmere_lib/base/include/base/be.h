#pragma once
// Big-endian field types with alignment 1. Block data, the non-volatile mirror and every stored
// or transmitted record keep the target's (big-endian) byte order through these, so their bytes
// are the format's bytes on any host and structures built from them can carry static_asserts on
// every binding offset.
#include <bit>
#include <cstring>

#include "base/types.h"

namespace be_detail {

// v with its bytes reversed unless the host already keeps the given order.
template <std::endian Order, typename T>
constexpr T byteswapUnless(T v) {
    if constexpr (std::endian::native == Order || sizeof(T) == 1) {
        return v;
    } else {
        // The builtins are one instruction (and constant-evaluated); a loop of shifts is not
        // always recognised as a byte swap.
        if constexpr (sizeof(T) == 2) {
            return std::bit_cast<T>(__builtin_bswap16(std::bit_cast<u16>(v)));
        } else if constexpr (sizeof(T) == 4) {
            return std::bit_cast<T>(__builtin_bswap32(std::bit_cast<u32>(v)));
        } else {
            static_assert(sizeof(T) == 8, "byte order of 1, 2, 4 and 8-byte values only");
            return std::bit_cast<T>(__builtin_bswap64(std::bit_cast<u64>(v)));
        }
    }
}

}  // namespace be_detail

// Load a big-endian value of type T from unaligned bytes.
template <typename T>
inline T load_be(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return be_detail::byteswapUnless<std::endian::big>(v);
}

// Store a value of type T as big-endian bytes at an unaligned address.
template <typename T>
inline void store_be(void* p, T v) {
    v = be_detail::byteswapUnless<std::endian::big>(v);
    std::memcpy(p, &v, sizeof(T));
}

// The little-endian pair, for the few formats that put the least significant byte first.
template <typename T>
inline T load_le(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return be_detail::byteswapUnless<std::endian::little>(v);
}

template <typename T>
inline void store_le(void* p, T v) {
    v = be_detail::byteswapUnless<std::endian::little>(v);
    std::memcpy(p, &v, sizeof(T));
}

// A value of type T held in big-endian byte order, alignment 1.
template <typename T>
class be {
public:
    constexpr be() = default;
    constexpr be(T v) { set(v); }                   // NOLINT(google-explicit-constructor): reads like the plain field
    constexpr operator T() const { return get(); }  // NOLINT
    constexpr T get() const {
        T v{};
        if (std::is_constant_evaluated()) {
            using U = std::conditional_t<
                sizeof(T) == 1, u8,
                std::conditional_t<sizeof(T) == 2, u16, std::conditional_t<sizeof(T) == 4, u32, u64>>>;
            U u = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | bytes_[i]);
            v = std::bit_cast<T>(u);
        } else {
            v = load_be<T>(bytes_);
        }
        return v;
    }
    constexpr void set(T v) {
        if (std::is_constant_evaluated()) {
            using U = std::conditional_t<
                sizeof(T) == 1, u8,
                std::conditional_t<sizeof(T) == 2, u16, std::conditional_t<sizeof(T) == 4, u32, u64>>>;
            U u = std::bit_cast<U>(v);
            for (std::size_t i = sizeof(T); i-- > 0;) {
                bytes_[i] = static_cast<u8>(u & 0xFF);
                u = static_cast<U>(u >> 8);
            }
        } else {
            store_be<T>(bytes_, v);
        }
    }
    be& operator=(T v) {
        set(v);
        return *this;
    }
    const u8* bytes() const { return bytes_; }
    u8* bytes() { return bytes_; }

private:
    u8 bytes_[sizeof(T)]{};
};

using be16 = be<u16>;
using be32 = be<u32>;
using bei16 = be<i16>;
using bei32 = be<i32>;
using befloat = be<f32>;
using bedouble = be<f64>;

// One 16-bit character unit of user-visible text, held big-endian in block data, queues and files.
using char16be = be16;

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(befloat) == 4 && alignof(befloat) == 1);
