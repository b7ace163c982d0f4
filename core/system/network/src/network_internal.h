#pragma once
// Shared by the network block's files: the interface name, the hooks and text helpers.
#include <cstddef>

#include "network/network.h"
#include "param/seams.h"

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

// Every store into the non-volatile record goes through the parameter database's commit (flag 0
// committed, 4 mirror only). A text is built whole, zeros after its terminator, and written in one
// commit.
template <std::size_t N>
void writeText(char16be (&field)[N], const char16be* text, u8 flag) {
    static_assert(2 * N <= 255);
    char16be whole[N] = {};
    for (std::size_t n = 0; n + 1 < N && text[n] != 0; ++n) whole[n] = text[n];
    nv_commit(reinterpret_cast<u8*>(field), reinterpret_cast<const u8*>(whole), static_cast<u8>(2 * N), flag);
}

template <std::size_t N>
void writeText(char16be (&field)[N], const char* text, u8 flag) {
    char16be wide[N];
    widen(text, wide, N);
    writeText(field, wide, flag);
}

}  // namespace network_detail
