#pragma once
// Local time of the instrument: UTC moved by the configured time zone and, while the daylight-
// saving rule is in force at the instant converted, one hour more.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "clock/dst_rule.h"
#include "systime/time_conversion.h"

// Local seconds of a UTC instant under the settings with the given daylight-saving state.
u32 local_seconds_of(const ClockSettings& settings, u32 utc_seconds, u8 dst);

// 1 when the configured rule puts daylight saving in force at the UTC instant. The instant is
// judged by its own year; nothing is stored (the clock step keeps the displayed state).
u8 instrument_calculate_DST(f64 utc_seconds);

// Fills rec (may be null; month 0-11) from seconds since 1970; with local set the seconds are
// first moved to local time. Returns the day of the month.
u8 instrument_conv_epoch_to_datetime(u32 seconds, BrokenDownTime* rec, u8 local);

// Seconds since 1970 (UTC) of the record (year, month 0-11, day, hour, minute, second); with local
// set the record is local time and the daylight-saving state of that very instant applies. A local
// time that occurs twice (the hour after the end of daylight saving) is taken as the daylight
// one; a local time that never occurs (the hour skipped at the start) is taken as standard time.
// 0 for a null record or one the calendar refuses (not a real date and time within 1970-2099).
u32 instrument_conv_datetime_to_epoch(const BrokenDownTime* rec, u8 local);

// The record's date in the configured Date Format into buf (at least 9 units).
void instrument_get_date_string(char16be* buf, const BrokenDownTime& rec);

// The configured start / end rule as text (see dst_rule_text) into buf (capacity in units).
void instrument_convert_dst_start_to_text(char16be* buf, std::size_t capacity);
void instrument_convert_dst_end_to_text(char16be* buf, std::size_t capacity);
