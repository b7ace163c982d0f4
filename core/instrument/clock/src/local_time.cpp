#include "clock/local_time.h"

#include <cstdio>

#include "clock/time_zone.h"
#include "instrument_clock_fields.h"
#include "strings/unicode.h"

namespace {
constexpr i64 kHourSeconds = 3600;
}  // namespace

u32 local_seconds_of(const ClockSettings& settings, u32 utc_seconds, u8 dst) {
    return clamp_epoch_seconds(static_cast<i64>(utc_seconds) + time_zone_offset_or_gmt(settings.time_zone) +
                               (dst != 0 ? kHourSeconds : 0));
}

u8 instrument_calculate_DST(f64 utc_seconds) { return dst_in_force(clock_settings_from_instrument(), utc_seconds); }

u8 instrument_conv_epoch_to_datetime(u32 seconds, DateTimeRecord* rec, u8 local) {
    DateTimeRecord scratch{};
    DateTimeRecord& out = rec != nullptr ? *rec : scratch;
    if (local != 0) {
        const ClockSettings settings = clock_settings_from_instrument();
        seconds = local_seconds_of(settings, seconds, dst_in_force(settings, seconds));
    }
    calendar_from_epoch(seconds, out);
    return out.mday;
}

u32 instrument_conv_datetime_to_epoch(const DateTimeRecord* rec, u8 local) {
    if (rec == nullptr) return 0;
    const u32 wall = calendar_to_epoch(*rec);
    if (local == 0) return wall;
    const ClockSettings settings = clock_settings_from_instrument();
    // The instant whose local daylight time is the wall time, if daylight saving is in force then;
    // otherwise the instant whose local standard time it is.
    const i64 standard = static_cast<i64>(wall) - time_zone_offset_or_gmt(settings.time_zone);
    const i64 daylight = standard - kHourSeconds;
    if (daylight >= 0 && dst_in_force(settings, static_cast<f64>(daylight)) != 0) return clamp_epoch_seconds(daylight);
    return clamp_epoch_seconds(standard);
}

void format_date_text(char* out, u8 date_format, u8 day, u8 month, u32 year) {
    const unsigned yy = year % 100;
    unsigned a = day, b = month, c = yy;
    if (date_format == 1) a = month, b = day;
    if (date_format == 2) a = yy, b = month, c = day;
    std::snprintf(out, 9, "%02u/%02u/%02u", a % 100, b % 100, c % 100);
}

void instrument_format_date_time(char* out, const DateTimeRecord& rec) {
    format_date_text(out, clock_settings_from_instrument().date_format, rec.mday, rec.month, rec.year);
    std::snprintf(out + 8, 10, " %02u:%02u:%02u", rec.hour % 100u, rec.minute % 100u, rec.second % 100u);
}

void instrument_get_date_string(char16be* buf, const DateTimeRecord& rec) {
    char text[9];
    format_date_text(text, clock_settings_from_instrument().date_format, rec.mday, rec.month, rec.year);
    unicode_fromAscii(buf, text);
}

void instrument_convert_dst_start_to_text(char16be* buf, std::size_t capacity) {
    dst_rule_text(clock_settings_from_instrument().start, buf, capacity);
}

void instrument_convert_dst_end_to_text(char16be* buf, std::size_t capacity) {
    dst_rule_text(clock_settings_from_instrument().end, buf, capacity);
}
