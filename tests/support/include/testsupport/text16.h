#pragma once
// 16-bit texts of the block data (big-endian units) as UTF-8, so expectations read as written.
#include <cstddef>
#include <string>

#include "base/be.h"

namespace testsupport {

// "<null>" for a null text, so a missing text shows in a failed expectation.
inline std::string narrow(const char16be* text) {
    if (text == nullptr) return "<null>";
    std::string s;
    for (std::size_t k = 0; text[k] != 0; ++k) {
        const u16 c = text[k];
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (c >> 6)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xE0 | (c >> 12)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

}  // namespace testsupport
