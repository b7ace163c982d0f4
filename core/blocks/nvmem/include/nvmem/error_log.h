#pragma once
// The fault log "errorlog.txt" on the system volume. It is never truncated or rotated: once it
// reaches kErrorLogCap bytes further entries are dropped.
#include <cstddef>

#include "base/types.h"

inline constexpr u64 kErrorLogCap = 400000;
inline constexpr std::size_t kErrorLogStampMax = 60;

// Fills out (capacity kErrorLogStampMax + 1) with the entry's time stamp, "%d/%m/%Y %H:%M:%S" in
// local time. The clock's owner installs it; without one the stamp line is empty.
using ErrorLogStampSource = void (*)(char* out, std::size_t capacity);

namespace error_log {
void setStampSource(ErrorLogStampSource source);
ErrorLogStampSource stampSource();
// The log's path: "%s/errorlog.txt" on flash volume 1.
const char* path();
}  // namespace error_log

// Below the cap (or when missing): a blank line, the stamp line, then the text line when given.
void bspErrorLog(const char* text);
// Below the cap: the text (when given) and a newline, without a stamp.
void bspErrorAppend(const char* text);
void bspErrorLogTest();
