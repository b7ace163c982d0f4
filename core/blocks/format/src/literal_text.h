#pragma once
// Constant 16-bit texts built from 8-bit literals at compile time.
#include <cstddef>

#include "base/be.h"

template <std::size_t N>
struct LiteralText {
    char16be units[N];
    constexpr LiteralText(const char (&text)[N]) : units{} {  // NOLINT(google-explicit-constructor)
        for (std::size_t k = 0; k < N; ++k) units[k].set(static_cast<u8>(text[k]));
    }
    constexpr const char16be* get() const { return units; }
};
