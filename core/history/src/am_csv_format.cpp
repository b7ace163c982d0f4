// Number and time texts of the CSV files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "history/am_csv.h"
#include "systime/time_conversion.h"

namespace {

// Entry n is 10 to the power n, so 11 is the highest usable number of decimals;
// format_fixed_decimal() caps its argument to match.
constexpr u64 kDecimalUnits[12] = {1,       10,       100,       1000,       10000,       100000,
                                   1000000, 10000000, 100000000, 1000000000, 10000000000, 100000000000};
constexpr f64 kTwo31 = 2147483648.0, kTwo32 = 4294967296.0;
constexpr u32 kDurationSplit = 360000;  // seconds: from here hours and minutes only
constexpr u8 kDuration = 2, kScientific = 3, kTimeOfDay = 4, kDate = 5;

// Without a zone the time is broken down unshifted.
BrokenDownTime local(const AM_Timezone* zone, u32 t) {
    BrokenDownTime bd{};
    calendar::seconds_to_time(bd, zone != nullptr ? zone->utcToLocal(t) : t);
    return bd;
}

void replaceDecimal(std::string& text, const char* decimalText) {
    // With no decimal text, null or empty, the point stays.
    if (decimalText == nullptr || decimalText[0] == '\0') return;
    std::string out;
    for (char c : text) {
        if (c == '.')
            out += decimalText;
        else
            out.push_back(c);
    }
    text = out;
}

std::string quote(const std::string& text, bool on) { return on ? "\"" + text + "\"" : text; }

}  // namespace

namespace {

// Order 1 gives month, day, year; 2 gives year, month, day; anything else day, month, year. With
// '/' as separator, 5 March 2024 becomes 03/05/24, 24/03/05 or 05/03/24. bd.month counts from 0,
// hence the 1 added.
int dateText(char* out, std::size_t size, const BrokenDownTime& bd, u8 order, char separator) {
    const int y = bd.year % 100, m = bd.month + 1, d = bd.day;
    const int a = order == 1 ? m : (order == 2 ? y : d);
    const int b = order == 1 ? d : m;
    const int c = order == 1 ? y : (order == 2 ? d : y);
    return std::snprintf(out, size, "%02d%c%02d%c%02d", a, separator, b, separator, c);
}

int timeText(char* out, std::size_t size, const BrokenDownTime& bd) {
    return std::snprintf(out, size, "%02d:%02d:%02d", bd.hour, bd.minute, bd.second);
}

}  // namespace

std::string AM_TimeFormatter::formatDate(u32 t) const {
    char out[32];
    dateText(out, sizeof out, local(zone_, t), order_, separator_);
    return out;
}

std::string AM_TimeFormatter::formatTime(u32 t) const {
    char out[32];
    timeText(out, sizeof out, local(zone_, t));
    return out;
}

std::string AM_TimeFormatter::formatDateTime(u32 t) const {
    const BrokenDownTime bd = local(zone_, t);
    char out[64];
    const int n = dateText(out, sizeof out, bd, order_, separator_);
    // The space overwrites the terminator left by dateText(), and the time follows it. With
    // two-digit fields that makes 8 + 1 + 8 = 17 characters, the length the CSV file names rely
    // on.
    out[n] = ' ';
    timeText(out + n + 1, sizeof out - static_cast<std::size_t>(n) - 1, bd);
    return out;
}

std::string AM_TimeFormatter::formatAsSpreadsheet(u32 t, const char* decimalText) const {
    const u32 l = zone_ != nullptr ? zone_->utcToLocal(t) : t;
    char out[32];
    // Spreadsheets count days, and 25569 is the day number of 1 January 1970. Noon on that day,
    // 43200 s, gives 25569.500000. Six decimals of a day resolve about a tenth of a second, so
    // whole seconds survive.
    std::snprintf(out, sizeof out, "%f", l / 86400.0 + 25569.0);
    std::string text = out;
    replaceDecimal(text, decimalText);
    return text;
}

// Produces the digits from the lowest upwards, pads them with zeros, appends the sign and then
// reverses the lot. 255 in radix 16 with four digits is collected as F, F, 0, 0 and comes out as
// 00FF. The sign is not counted in minDigits, and a radix outside 2 to 16 is taken as 10.
std::size_t format_unsigned_radix(char* buffer, u32 value, u8 minDigits, bool negative, u8 radix) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (radix < 2 || radix > 16) radix = 10;
    std::size_t n = 0;
    // The test comes after the first digit, so a value of 0 still yields "0".
    do {
        buffer[n++] = kDigits[value % radix];
        value /= radix;
    } while (value != 0);
    while (n < minDigits) buffer[n++] = '0';
    if (negative) buffer[n++] = '-';
    std::reverse(buffer, buffer + n);
    buffer[n] = '\0';
    return n;
}

// digitLimit bounds the whole text, sign and point included, by dropping decimals; integer digits
// are never dropped, and 0 means no limit. 123.456 with 3 decimals and a limit of 6 has room for 6
// - 3 - 1 = 2 decimals and gives 123.46.
std::size_t format_fixed_decimal(char* buffer, f64 value, u8 decimals, u8 digitLimit) {
    decimals = std::min<u8>(decimals, 11);
    if (std::isnan(value)) return static_cast<std::size_t>(std::snprintf(buffer, kAmNumberMax, "nan"));
    if (std::isinf(value))
        return static_cast<std::size_t>(std::snprintf(buffer, kAmNumberMax, value < 0 ? "-inf" : "inf"));
    std::size_t n = 0;
    if (value == 0) {
        // The "0." takes two characters, so a limit of 5 leaves at most three decimals, "0.000".
        if (digitLimit != 0) decimals = static_cast<u8>(std::min<int>(decimals, digitLimit < 2 ? 0 : digitLimit - 2));
        buffer[n++] = '0';
        if (decimals > 0) {
            buffer[n++] = '.';
            for (u8 i = 0; i < decimals; ++i) buffer[n++] = '0';
        }
        buffer[n] = '\0';
        return n;
    }
    const bool negative = value < 0;
    const f64 magnitude = std::fabs(value);
    // Counts the characters before the point, including a minus sign.
    const auto integerChars = [&](f64 m) {
        char tmp[kAmNumberMax];
        return static_cast<int>(std::snprintf(tmp, sizeof tmp, "%.0f", std::floor(m))) + (negative ? 1 : 0);
    };
    // The 1 is the decimal point. The result cannot fall below 0, even when the integer part alone
    // exceeds the limit.
    const auto cut = [&](int chars) {
        if (digitLimit != 0) decimals = static_cast<u8>(std::max(0, std::min<int>(decimals, digitLimit - chars - 1)));
    };
    cut(integerChars(magnitude));
    // Rounded to the nearest last decimal as a count of its units: half a unit added to the value
    // and the digits peeled off the sum lose one whenever the sum lands just below the decimal it
    // stands for (4.25 to one decimal read 4.2).
    const u8 rounded = decimals;
    f64 whole = std::floor(magnitude);
    // For 4.25 to one decimal this is floor(0.25 * 10 + 0.5) = 3, hence 4.3. Working on the
    // magnitude makes halves round away from zero for negative values too.
    u64 units = static_cast<u64>(std::floor((magnitude - whole) * static_cast<f64>(kDecimalUnits[rounded]) + 0.5));
    // Rounding can fill the fraction completely. 9.996 to two decimals gives 100 units, which
    // become 0 units and a carry, so the text is 10.00 and not 9.100.
    if (units >= kDecimalUnits[rounded]) {
        units -= kDecimalUnits[rounded];
        whole += 1;
    }
    // Below 2^32 the integer part goes through u32 (from 2^31 by way of 2^31); larger ones, which
    // that conversion cannot hold, are printed in full.
    if (whole < kTwo32) {
        const u32 w = whole >= kTwo31 ? static_cast<u32>(whole - kTwo31) + 0x80000000u : static_cast<u32>(whole);
        n = format_unsigned_radix(buffer, w, 0, negative, 10);
    } else {
        n = static_cast<std::size_t>(std::snprintf(buffer, kAmNumberMax, "%s%.0f", negative ? "-" : "", whole));
    }
    // Repeated because the carry may have added an integer digit. 9.996 with 2 decimals and a
    // limit of 4 first allows 2, but once the integer part is 10 only 1 fits, and the text is
    // 10.0.
    cut(static_cast<int>(n));
    if (decimals > 0) {
        // The first decimals of the rounded ones: a cut after rounding does not round again.
        char digits[16];
        // Padded to the rounded width, since leading zeros count: 5 units of two decimals are
        // "05".
        std::snprintf(digits, sizeof digits, "%0*llu", static_cast<int>(rounded),
                      static_cast<unsigned long long>(units));
        buffer[n++] = '.';
        for (u8 i = 0; i < decimals; ++i) buffer[n++] = digits[i];
    }
    buffer[n] = '\0';
    return n;
}

// quoteIt affects only durations, times and dates; plain and scientific numbers stay unquoted. NaN
// and infinities skip the special formats and get their names from format_fixed_decimal().
std::string AM_DoubleToAscii(f64 value, u8 digits, u8 decimals, u8 format, u8 dateFormat,
                             const AM_TimeFormatter& formatter, const char* decimalText, bool quoteIt) {
    char buffer[kAmNumberMax];
    std::string text;
    const bool finite = std::isfinite(value);
    if (format == kDuration && finite) {
        // The value is in milliseconds. Clamping turns negative durations into 0 and keeps the
        // cast to u32 defined for huge ones.
        const f64 seconds = std::clamp(std::floor(value / 1000), 0.0, 4294967295.0);
        const u32 s = static_cast<u32>(seconds);
        // 3725000 ms is 3725 s and reads 01:02:05. From 100 hours on the seconds are dropped, so
        // 360000 s reads 00100:00.
        if (s < kDurationSplit) {
            std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
        } else {
            std::snprintf(buffer, sizeof buffer, "%05u:%02u", s / 3600, s / 60 % 60);
        }
        text = quote(buffer, quoteIt);
    } else if (format == kScientific && finite) {
        std::snprintf(buffer, sizeof buffer, "%.*E", std::min<int>(decimals, 30), value);
        text = buffer;
    } else if ((format == kTimeOfDay || format == kDate) && finite) {
        const u32 t = calendar::epoch_seconds_from_utc(value / 1000);
        // Both time and date become the full day number here. It returns at once because
        // formatAsSpreadsheet() has already replaced the decimal point.
        if (dateFormat == 1) return formatter.formatAsSpreadsheet(t, decimalText);
        text = quote(format == kTimeOfDay ? formatter.formatTime(t) : formatter.formatDate(t), quoteIt);
    } else {
        format_fixed_decimal(buffer, value, decimals, digits);
        text = buffer;
    }
    replaceDecimal(text, decimalText);
    return text;
}
