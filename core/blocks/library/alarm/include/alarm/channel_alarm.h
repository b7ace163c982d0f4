#pragma once
// The two alarms every measured or computed channel carries (I/O points, virtual channels). The
// channel classes keep the records inside their own instance data and call these functions from
// their entry points; the engine decides each cycle whether an alarm is active and whether it still
// needs acknowledging, and keeps its Status in non-volatile storage so that it outlives a restart.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"

inline constexpr std::size_t ALM_RECORD_BYTES = 52;

// Stored with the channel's non-volatile parameters (a storage format: offsets are binding).
struct ALM_NV_DATA_T {
    u8 type;   // ALM_TYPE_T
    u8 latch;  // ALM_LATCH_T
    u8 block;  // 0 Off, 1 On
    u8 reserved3;
    befloat threshold;
    u8 threshold_status;  // status of a wired source
    u8 reserved9[3];
    befloat hysteresis;
    bei32 dwell;  // ms
    befloat reference;
    u8 reference_status;
    u8 reserved25[3];
    befloat deviation;
    befloat amount;  // rate limit in channel units per Change Time
    u8 amount_status;
    u8 reserved37[3];
    u8 change_time;  // 0 per second, 1 per minute, 2 per hour
    u8 reserved41[3];
    bei32 average_time;  // ms, used in whole seconds
    u8 status;           // ALM_STATUS_T
    u8 inhibit;          // bit 0
    u8 reserved50[2];
};
static_assert(sizeof(ALM_NV_DATA_T) == ALM_RECORD_BYTES);
static_assert(offsetof(ALM_NV_DATA_T, threshold) == 4 && offsetof(ALM_NV_DATA_T, threshold_status) == 8);
static_assert(offsetof(ALM_NV_DATA_T, hysteresis) == 12 && offsetof(ALM_NV_DATA_T, dwell) == 16);
static_assert(offsetof(ALM_NV_DATA_T, reference) == 20 && offsetof(ALM_NV_DATA_T, reference_status) == 24);
static_assert(offsetof(ALM_NV_DATA_T, deviation) == 28 && offsetof(ALM_NV_DATA_T, amount) == 32);
static_assert(offsetof(ALM_NV_DATA_T, amount_status) == 36 && offsetof(ALM_NV_DATA_T, change_time) == 40);
static_assert(offsetof(ALM_NV_DATA_T, average_time) == 44 && offsetof(ALM_NV_DATA_T, status) == 48);
static_assert(offsetof(ALM_NV_DATA_T, inhibit) == 49);

// Run-time state; the parameters address its bytes 0, 9, 33, 34, 48..50.
struct ALM_RAM_DATA_T {
    u8 active;
    u8 reserved1[3];
    bei32 dwell_elapsed;  // ms the condition has persisted
    u8 band_side;         // Dev. Band: 1 raised above the band
    u8 acknowledge;       // the "Acknowledge" parameter
    u8 ack_request;       // consumed by the next evaluation
    u8 blocked;
    u8 input_fault;  // a wired Threshold, Reference or Amount is bad
    u8 reserved13[3];
    be32 window_end;  // ticks
    be32 now;         // ticks, modulo 2^32
    befloat previous_value;
    befloat rate;  // channel units per tick
    u8 rate_phase;
    u8 type_low_limit;
    u8 type_high_limit;
    u8 reserved35;
    bei32 reference_source;  // CISP of the wire feeding it, -1 none
    bei32 threshold_source;
    bei32 amount_source;
    u8 inactive;
    u8 n_acknowledged;
    u8 acknowledgement;  // 1 for the evaluation in which an acknowledgement took effect
    u8 suspended;
};
static_assert(sizeof(ALM_RAM_DATA_T) == ALM_RECORD_BYTES);
static_assert(offsetof(ALM_RAM_DATA_T, dwell_elapsed) == 4 && offsetof(ALM_RAM_DATA_T, acknowledge) == 9);
static_assert(offsetof(ALM_RAM_DATA_T, window_end) == 16 && offsetof(ALM_RAM_DATA_T, rate_phase) == 32);
static_assert(offsetof(ALM_RAM_DATA_T, type_low_limit) == 33 && offsetof(ALM_RAM_DATA_T, reference_source) == 36);
static_assert(offsetof(ALM_RAM_DATA_T, amount_source) == 44 && offsetof(ALM_RAM_DATA_T, inactive) == 48);
static_assert(offsetof(ALM_RAM_DATA_T, suspended) == 51);

enum ALM_TYPE_T : u8 {
    ALM_TYPE_OFF = 0,
    ALM_TYPE_ABS_HIGH = 1,
    ALM_TYPE_ABS_LOW = 2,
    ALM_TYPE_DEV_HIGH = 3,
    ALM_TYPE_DEV_LOW = 4,
    ALM_TYPE_DEV_BAND = 5,
    ALM_TYPE_RISE_ROC = 6,
    ALM_TYPE_FALL_ROC = 7,
    ALM_TYPE_DIGITAL_OFF = 10,
    ALM_TYPE_DIGITAL_HIGH = 11,
    ALM_TYPE_DIGITAL_LOW = 12,
};
enum ALM_LATCH_T : u8 { ALM_LATCH_NONE = 0, ALM_LATCH_AUTO = 1, ALM_LATCH_MANUAL = 2, ALM_LATCH_TRIGGER = 3 };
// Bit 0: condition active; bit 1: acknowledgement outstanding.
enum ALM_STATUS_T : u8 {
    ALM_STATUS_OFF = 0,
    ALM_STATUS_ACTIVE = 1,
    ALM_STATUS_SAFE_NACK = 2,
    ALM_STATUS_ACTIVE_NACK = 3,
};

// The channel's value and status (0 Ok .. 9 No Data) handed to every evaluation.
struct ALM_CHANNEL_VALUE_T {
    f32 value;
    u8 status;
};

// Channel ids: external class id in the high byte, instance in the low byte.
inline constexpr u8 ALM_CLASS_IO_FIRST = 0x8E;  // point of the module in slot 0 .. 15
inline constexpr u8 ALM_CLASS_IO_LAST = 0x9D;
inline constexpr u8 ALM_CLASS_VIRTUAL = 0xE6;
// Where the channel classes keep alarm 1's records; alarm 2's follow.
inline constexpr std::size_t ALM_NV_OFFSET = 136;
inline constexpr std::size_t ALM_RAM_OFFSET_IO = 232;
inline constexpr std::size_t ALM_RAM_OFFSET_VIRTUAL = 36;

// Every function runs with the parameter-database semaphore held. The records are handed as the
// channel holds them: alarm 1's, with alarm 2's ALM_RECORD_BYTES further on where a pair is named.
void alm_cold_start(u8* nv);
void alm_initialise(u8* nv, u8* ram, u16 channelId, u8 index);
void alm_execute(u8* nv, u8* ram, const ALM_CHANNEL_VALUE_T* value);
// Availability or alterability rule 64..94 of an alarm parameter; 0 for any other rule.
u8 alarm_AvailAlt(u16 rule, u8* ramAlarms, u8* nvAlarms, u8 source, u16 channelId, u8 connection);
// Side effects of a written alarm parameter (by its alterability rule); always 1.
u8 alarm_Effects(u16 rule, u8* ramAlarms, u8* nvAlarms, u8 writeFlag, u16 channelId);
// Status of alarm 0 or 1 of the channel; 0 for anything but an existing channel.
u8 alm_get_status(u8 classId, u8 instance, u8 index);
// The alarm-type code of history point headers.
u8 alarm_map_alarm_type_to_uhh_enumeration(u8 type);
// True for a virtual channel whose operation is not Off, or a point of a slot that expects a module.
bool alarm_channel_in_use(u16 channelId);
