#pragma once
// The password-changed time's line: "PC," and the time in whole milliseconds, written in full
// (six significant digits would move the expiry by up to a quarter hour). The parser keeps only
// times whose line fits, so every saved text reads back.
#include <cstdio>
#include <string>

#include "base/types.h"

inline std::string changed_time_line(f64 ms) {
    std::string line(static_cast<std::size_t>(std::snprintf(nullptr, 0, "PC,%.0f", ms)), '\0');
    std::snprintf(line.data(), line.size() + 1, "PC,%.0f", ms);
    return line;
}
