#pragma once
// The instrument's 33 fixed time zones, indexed by the "Time Zone" setting.
#include "base/types.h"

inline constexpr u8 TIME_ZONE_COUNT = 33;
inline constexpr u8 TIME_ZONE_GMT = 13;

// Minutes east of UTC per setting.
extern const i32 time_zone_mins[TIME_ZONE_COUNT];

// The offset of a setting in seconds; false (out untouched) for a setting beyond the table.
bool time_zone_offset_seconds(u8 setting, i32* out);

// The offset of a setting in seconds, a setting beyond the table counting as GMT (0).
i32 time_zone_offset_or_gmt(u8 setting);

// The configured zone's offset in seconds. A stored setting beyond the table cannot be written
// through the parameter's limits; should one be found anyway it counts as GMT (offset 0), as the
// zone's history header text does.
i32 instrument_calculate_TIMEZONE();

// seconds plus / minus the offset of the given setting (wrapping like any 32-bit time); a setting
// beyond the table is refused and the seconds come back unchanged.
u32 instrument_timezone_adjust(u32 seconds, u8 setting);
u32 instrument_reverse_timezone_adjust(u32 seconds, u8 setting);

// The history header text of a setting: "GMT" for GMT and for any setting beyond the table, else
// sign, hours and minutes without a leading zero on the minutes ("+1:0", "-3:30", "+5:45").
// The text is a constant.
const char* time_zone_header_text(u8 setting);
// The header text of the configured setting.
const char* instrument_convert_timezone_to_text();
