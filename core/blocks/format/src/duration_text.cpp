/*
 * Turns a signed millisecond count into display text in one of several time formats. The magnitude
 * is split into hours, minutes and seconds, the format picks the parts to print, and the ASCII
 * result is widened into a per-thread buffer. A caller must therefore use the text before the same
 * thread formats another duration.
 */
#include "format/duration_text.h"

#include <cstdio>

#include "blockgen/globals.h"
#include "format/dictionary.h"
#include "strings/unicode.h"

namespace {

// 500 hours. The limit itself is still printed; beyond it the two limited formats give a
// dictionary text instead.
constexpr i64 kLimitMs = 1800000000;

}  // namespace

const char16be* ui_duration_to_str(i32 milliseconds, u8 time_format) {
    thread_local char16be text[24];
    // Widened before the negation below, because the lowest i32 has no positive counterpart in 32
    // bits.
    const i64 v = milliseconds;
    const bool limited = time_format == TIME_HH_MM_SS || time_format == TIME_HH_MM_LIMITED;
    if (limited && v > kLimitMs) return PA_Get_Dict_String(CISP_NONE, globals_text::too_high);
    if (limited && v < -kLimitMs) return PA_Get_Dict_String(CISP_NONE, globals_text::too_low);
    const char* sign = v < 0 ? "-" : "";
    const i64 ms = v < 0 ? -v : v;
    const long long total_seconds = ms / 1000;
    const long long hours = ms / 3600000;
    const int minutes = static_cast<int>((ms / 60000) % 60);
    const int seconds = static_cast<int>(total_seconds % 60);
    char out[sizeof text / sizeof text[0]];
    switch (time_format) {
        case TIME_SECONDS_TENTHS:
            std::snprintf(out, sizeof out, "%s%lld.%d", sign, total_seconds, static_cast<int>((ms % 1000) / 100));
            break;
        case TIME_MINUTES_TENTHS:
            // A tenth of a minute is 6 s and the remainder is cut: 90500 ms leaves seconds at 30
            // and prints 1.5.
            std::snprintf(out, sizeof out, "%s%lld.%d", sign, static_cast<long long>(ms / 60000), seconds / 6);
            break;
        case TIME_HH_MM:
        case TIME_HH_MM_LIMITED: std::snprintf(out, sizeof out, "%s%02lld:%02d", sign, hours, minutes); break;
        case TIME_HH_MM_SS: std::snprintf(out, sizeof out, "%s%02lld:%02d:%02d", sign, hours, minutes, seconds); break;
        default: out[0] = 0; break;
    }
    return unicode_fromAscii(text, out);
}
