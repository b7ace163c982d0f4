/*
 * Turns the time zone setting, an index into one table of minutes, into an offset in seconds, an
 * adjusted time or a short text. An index past the table gives a zero offset, an unshifted time or
 * the GMT text.
 */
#include "clock/time_zone.h"

#include "instrument_clock_fields.h"

// The position is the setting's value: entry 13 is 0 minutes and entry 22 is 345. Inserting or
// reordering entries would change the zone that a stored setting selects.
const i32 time_zone_mins[TIME_ZONE_COUNT] = {
    -720, -660, -600, -540, -480, -420, -360, -300, -240, -210, -180, -120, -60, 0,   60,  120, 180,
    210,  240,  270,  300,  330,  345,  360,  390,  420,  480,  540,  570,  600, 660, 720, 780,
};

namespace {

// Built once from the offsets so that the texts can never disagree with them.
struct HeaderTexts {
    char text[TIME_ZONE_COUNT][8];
    HeaderTexts() {
        for (u8 k = 0; k < TIME_ZONE_COUNT; ++k) {
            char* out = text[k];
            const i32 mins = time_zone_mins[k];
            if (mins == 0) {
                out[0] = 'G', out[1] = 'M', out[2] = 'T', out[3] = 0;
                continue;
            }
            const i32 magnitude = mins < 0 ? -mins : mins;
            *out++ = mins < 0 ? '-' : '+';
            const i32 hours = magnitude / 60;
            const i32 minutes = magnitude % 60;
            // Neither number is padded with a zero: 345 splits into 5 and 45 and gives +5:45,
            // while -720 gives -12:0.
            if (hours >= 10) *out++ = static_cast<char>('0' + hours / 10);
            *out++ = static_cast<char>('0' + hours % 10);
            *out++ = ':';
            if (minutes >= 10) *out++ = static_cast<char>('0' + minutes / 10);
            *out++ = static_cast<char>('0' + minutes % 10);
            *out = 0;
        }
    }
};

// Built on the first call and kept until the program ends, so the text pointers handed out stay
// valid.
const HeaderTexts& header_texts() {
    static const HeaderTexts texts;
    return texts;
}

u32 shifted(u32 seconds, u8 setting, i32 sign) {
    i32 offset = 0;
    if (!time_zone_offset_seconds(setting, &offset)) return seconds;
    // A negative product converts to its value modulo 2^32, so the unsigned addition subtracts:
    // 7200 with -3600 gives 3600.
    return seconds + static_cast<u32>(sign * offset);
}

}  // namespace

bool time_zone_offset_seconds(u8 setting, i32* out) {
    if (setting >= TIME_ZONE_COUNT) return false;
    *out = time_zone_mins[setting] * 60;
    return true;
}

i32 time_zone_offset_or_gmt(u8 setting) {
    i32 offset = 0;
    return time_zone_offset_seconds(setting, &offset) ? offset : 0;
}

i32 instrument_calculate_TIMEZONE() { return time_zone_offset_or_gmt(clock_settings_from_instrument().time_zone); }

u32 instrument_timezone_adjust(u32 seconds, u8 setting) { return shifted(seconds, setting, 1); }
u32 instrument_reverse_timezone_adjust(u32 seconds, u8 setting) { return shifted(seconds, setting, -1); }

const char* time_zone_header_text(u8 setting) {
    return header_texts().text[setting < TIME_ZONE_COUNT ? setting : TIME_ZONE_GMT];
}

const char* instrument_convert_timezone_to_text() {
    return time_zone_header_text(clock_settings_from_instrument().time_zone);
}
