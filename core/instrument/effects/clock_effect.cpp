// Setting the clock from the "Date" text and the "Time" of day. Both come from outside, so every
// field must be decimal digits and the date a real one within the clock's years (1970-2099);
// otherwise the clock is left alone.
#include <optional>

#include "clock/local_time.h"
#include "effects.h"
#include "instrument/instrument.h"
#include "systime/time_conversion.h"

namespace instrument_effects {
namespace {

constexpr i32 kMillisecondsPerDay = 86400000;

struct Date {
    u16 year;
    u8 month;
    u8 day;
};

// The text as 8-bit characters up to its terminator; anything not 7-bit becomes a non-digit.
struct Text {
    char c[11]{};
    std::size_t length = 0;
};

Text read_text(const char16be (&date)[11]) {
    Text t;
    for (; t.length < std::size(date); ++t.length) {
        const u16 ch = date[t.length];
        if (ch == 0) break;
        t.c[t.length] = ch < 0x80 ? static_cast<char>(ch) : '?';
    }
    return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of length characters from pos; nothing when one is not a digit.
std::optional<u16> field(const Text& t, std::size_t pos, std::size_t length) {
    u16 v = 0;
    for (std::size_t i = pos; i < pos + length; ++i) {
        if (i >= t.length || !is_digit(t.c[i])) return std::nullopt;
        v = static_cast<u16>(v * 10 + (t.c[i] - '0'));
    }
    return v;
}

// Positions of the fields in the text for one layout.
struct Layout {
    std::size_t day, month, year, year_digits, length;
};

std::optional<Layout> layout_of(const Text& t, u8 date_format) {
    if (date_format == 2) {
        if (t.length > 2 && is_digit(t.c[2])) return Layout{8, 5, 0, 4, 10};
        return Layout{6, 3, 0, 2, 8};
    }
    const bool long_year = t.length > 9 && is_digit(t.c[8]) && is_digit(t.c[9]);
    const std::size_t length = long_year ? 10 : 8;
    const std::size_t digits = long_year ? 4 : 2;
    if (date_format == 1) return Layout{3, 0, 6, digits, length};
    if (date_format == 0) return Layout{0, 3, 6, digits, length};
    return std::nullopt;
}

std::optional<Date> parse_date(const Text& t, u8 date_format) {
    const auto layout = layout_of(t, date_format);
    if (!layout || t.length != layout->length) return std::nullopt;
    const auto day = field(t, layout->day, 2);
    const auto month = field(t, layout->month, 2);
    auto year = field(t, layout->year, layout->year_digits);
    if (!day || !month || !year) return std::nullopt;
    if (layout->year_digits == 2) *year = static_cast<u16>(*year + 2000);
    if (*year < kFirstConvertibleYear || *year > kLastConvertibleYear) return std::nullopt;
    if (*month < 1 || *month > 12) return std::nullopt;
    // shown months count from 1
    if (*day < 1 || *day > calendar::days_in_month(*year, static_cast<u8>(*month - 1))) return std::nullopt;
    return Date{*year, static_cast<u8>(*month), static_cast<u8>(*day)};
}

}  // namespace

u8 set_clock(qv_instrument_ram_t& ram, const qv_instrument_nv_t& nv) {
    const auto date = parse_date(read_text(ram.date), nv.date_format);
    const i32 ms = ram.time_of_day;
    if (!date || ms < 0 || ms >= kMillisecondsPerDay) return EFFECT_REFUSED;
    const i32 s = ms / 1000;
    BrokenDownTime rec{};
    rec.year = static_cast<i16>(date->year);
    rec.month = static_cast<u8>(date->month - 1);
    rec.day = date->day;
    rec.hour = static_cast<u8>(s / 3600);
    rec.minute = static_cast<u8>(s % 3600 / 60);
    rec.second = static_cast<u8>(s % 60);
    // Local time of the entered instant: its own daylight-saving state, not today's.
    instrument_set_epoch_seconds(instrument_conv_datetime_to_epoch(&rec, 1));
    services().rtc_write_pending();
    return kDone;
}

}  // namespace instrument_effects
