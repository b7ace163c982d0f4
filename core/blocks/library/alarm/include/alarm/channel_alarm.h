#pragma once
// The two channel alarms every input or output point carries, as the point's block calls them. The
// point holds two 52-byte non-volatile and two 52-byte runtime records per channel and hands them
// here; the layout inside belongs to the alarm engine.
//
// Until the alarm engine is in place the records are only held: nothing is evaluated, the alarm
// subclasses are not offered (rule 88 answers 0) and no alarm parameter is available or writable.
#include "base/types.h"

inline constexpr std::size_t ALM_RECORD_BYTES = 52;

struct AlmChannelValue {
    f32 value;
    u8 status;
};

// Resets the alarm's runtime state for the channel (instance word: class id x 256 + point) and
// alarm index 0 or 1.
void alm_initialise(u8* nvAlarm, u8* ramAlarm, u16 instanceWord, u8 index);
// The alarm's cold-start defaults (type Off, status Off).
void alm_cold_start(u8* nvAlarm, u8* ramAlarm);
// Evaluates the alarm on this cycle's channel value.
void alm_execute(u8* nvAlarm, u8* ramAlarm, const AlmChannelValue* value);
// Availability and alterability of the alarm subclasses' parameters (rules 64..94, subclass 88).
u8 alarm_AvailAlt(u16 rule, u8* ramAlarms, u8* nvAlarms, u8 source, u16 instanceWord, u8 connection);
// Side effects of alarm parameter writes.
u8 alarm_Effects(u16 rule, u8* ramAlarms, u8* nvAlarms, u8 source, u16 instanceWord);
