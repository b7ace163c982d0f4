#pragma once
// Shared by the network block's files: the interface name, the hooks and text helpers.
#include <cstddef>

#include "network/network.h"

namespace network_detail {

inline constexpr const char* kInterface = "motetsec0";
inline constexpr u8 kIpTypeDhcp = 1;
inline constexpr u8 kCommit = 0;         // write flag: committed to storage
inline constexpr u8 kMirrorOnly = 4;     // write flag: visible, not committed
inline constexpr u16 kAddressText = 18;  // characters of an address text, terminator included

const NetworkHooks& hooks();

// Narrows a 16-bit text of at most `capacity` characters into out (capacity bytes): characters 255
// and above become '-'; always terminated.
void narrow(const char16be* text, std::size_t capacity, char* out);
// Widens an 8-bit text into a field of capacity characters (cut to fit, terminated).
void widen(const char* text, char16be* out, std::size_t capacity);

template <std::size_t N>
void narrow(const char16be (&text)[N], char (&out)[N]) {
    narrow(text, N, out);
}

}  // namespace network_detail
