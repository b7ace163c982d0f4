/*
 * Converts between UTC seconds and broken-down local time, and writes dates and daylight-saving
 * rules as text. Functions that are not given the settings read them from the instrument block
 * when they need them. A local conversion uses that one copy for both the zone offset and the
 * daylight-saving test, so the two cannot disagree.
 */
#include "clock/local_time.h"

#include "clock/time_zone.h"
#include "format/date_text.h"
#include "instrument_clock_fields.h"
#include "strings/unicode.h"

namespace {
constexpr i64 kLocalHourSeconds = 3600;
}  // namespace

// The sum is made in 64 bits, so a zone behind UTC near second 0 goes negative and reaches the
// clamp instead of wrapping round.
u32 local_seconds_of(const ClockSettings& settings, u32 utc_seconds, u8 dst) {
    return calendar::clamp_epoch_seconds(static_cast<i64>(utc_seconds) + time_zone_offset_or_gmt(settings.time_zone) +
                                         (dst != 0 ? kLocalHourSeconds : 0));
}

u8 instrument_calculate_DST(f64 utc_seconds) { return dst_in_force(clock_settings_from_instrument(), utc_seconds); }

u8 instrument_conv_epoch_to_datetime(u32 seconds, BrokenDownTime* rec, u8 local) {
    BrokenDownTime scratch{};
    BrokenDownTime& out = rec != nullptr ? *rec : scratch;
    if (local != 0) {
        const ClockSettings settings = clock_settings_from_instrument();
        // Daylight saving is judged on the UTC value, before it is overwritten with local time.
        seconds = local_seconds_of(settings, seconds, dst_in_force(settings, seconds));
    }
    calendar::seconds_to_time(out, seconds);
    return out.day;
}

u32 instrument_conv_datetime_to_epoch(const BrokenDownTime* rec, u8 local) {
    if (rec == nullptr) return 0;
    const i64 wall = calendar::time_to_seconds(*rec);
    if (wall < 0) return 0;
    if (local == 0) return static_cast<u32>(wall);
    const ClockSettings settings = clock_settings_from_instrument();
    // The instant whose local daylight time is the wall time, if daylight saving is in force then;
    // otherwise the instant whose local standard time it is.
    const i64 standard = wall - time_zone_offset_or_gmt(settings.time_zone);
    // Tried first, so the hour that occurs twice when daylight saving ends is taken as daylight
    // time. With an offset of 3600, wall time 12:00 gives 11:00 UTC as standard and 10:00 UTC as
    // daylight.
    const i64 daylight = standard - kLocalHourSeconds;
    if (daylight >= 0 && dst_in_force(settings, static_cast<f64>(daylight)) != 0)
        return calendar::clamp_epoch_seconds(daylight);
    return calendar::clamp_epoch_seconds(standard);
}

void instrument_get_date_string(char16be* buf, const BrokenDownTime& rec) {
    char text[9];
    date_text(text, clock_settings_from_instrument().date_format, rec);
    unicode_fromAscii(buf, text);
}

void instrument_convert_dst_start_to_text(char16be* buf, std::size_t capacity) {
    dst_rule_text(clock_settings_from_instrument().start, buf, capacity);
}

void instrument_convert_dst_end_to_text(char16be* buf, std::size_t capacity) {
    dst_rule_text(clock_settings_from_instrument().end, buf, capacity);
}
