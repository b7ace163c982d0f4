#pragma once
// The recording groups (block qv_group, 30 instances, group n is instance n - 1): the accessors the
// recording engine, the archiver and the maths blocks read, the per-cycle steps, and what the
// block asks of subsystems built elsewhere.
#include "base/types.h"

constexpr u8 GROUP_COUNT = 30;
constexpr u8 GROUP_POINTS = 240;
// Point reference sources: 1..16 the I/O module in that slot, 33 a virtual channel.
constexpr u8 POINT_FIRST_MODULE = 1;
constexpr u8 POINT_LAST_MODULE = 16;
constexpr u8 POINT_VIRTUAL_CHANNEL = 33;
constexpr u8 GROUP_MESSAGE_ENTRIES = 30;  // alarm entries per message

struct GroupHooks {
    // The history drive's size and the free bytes its file system reports. Default: 0 (no drive).
    u64 (*history_drive_size)() = nullptr;
    u64 (*history_drive_free)() = nullptr;
    // The recording engine's status of the group (0 Not Recording .. 4 Paused). Default: 0.
    u8 (*recording_status)(u8 group) = nullptr;
    // Milliseconds between the group's samples as the recording engine takes them (interval A or
    // B, slowed down after an overload); 0 when it records none. Default: Recording IntervalA.
    i32 (*recording_interval_ms)(u8 group) = nullptr;
    // The user-interface block's "ZoomLimitHi". Default: nothing.
    void (*set_zoom_limit_hi)(u8 value) = nullptr;
};
void group_set_hooks(const GroupHooks& hooks);
const GroupHooks& group_hooks();

// Where a channel class keeps the alarm bytes the group reads (non-volatile "Latch" and "Status"
// of alarm 1; alarm 2's lie kAlarmRecordStride bytes further on) and sets (the RAM acknowledge
// request of each alarm). The owners of the I/O channel and virtual channel classes install theirs;
// until then a point of that kind has no alarms to collect or acknowledge.
struct ChannelAlarmLayout {
    u16 nv_latch;
    u16 nv_status;
    u16 ram_ack[2];
};
constexpr u16 kAlarmRecordStride = 52;
enum ChannelKind : u8 { CHANNEL_IO = 0, CHANNEL_VIRTUAL = 1 };
void group_set_alarm_layout(ChannelKind kind, const ChannelAlarmLayout* layout);

// ---- Accessors (read the non-volatile records only) ----------------------------------------------
// Interval code 1..15 to milliseconds; any other code gives 125.
i32 intervalToMilliseconds(i32 code);
// The group's (0..29) Recording IntervalA / IntervalB and Trend IntervalA / IntervalB; 125 ms for
// an index beyond the groups.
i32 getRecordingInterval(u8 group);
i32 getRecordingIntervalB(u8 group);
i32 getTrendInterval(u8 group);
i32 getTrendIntervalB(u8 group);
// Point slots whose source is above 0.
u8 getNumberRecordPoints(const u8* nv);
// Source / channel byte of slot 0..239; 0 for an absent record or a slot beyond the table.
u8 getPointModule(const u8* nv, u8 slot);
u8 getPointChannel(const u8* nv, u8 slot);
// Seconds that one megabyte of history lasts at the enabled groups' recording rates; 0.0 when no
// group records (nothing is being used up).
f64 secondsPerMegabyteOfFlash();

// ---- Steps of the block's cycle ------------------------------------------------------------------
void ackGroupAlarms(const u8* nv);
void groupUpdateFlashFigures(u8* ram, const u8* nv);
void groupConfigCycleReset(u8 mode, u8* ram, const u8* nv);
// Records the alarm status changes of the group's points; 1 when some alarm is not Off.
u8 groupCollectAlarmTransitions(u8* ram, const u8* nv);
// Sends one message of up to 30 waiting entries of the kind (0 "Inactive:", 1 "Active:",
// 2 "Ack:") whose pending bit is mask; 1 when no more entries of that kind wait.
u8 groupSendAlarmMessage(const u8* nv, u8 kind, u8 group, u8* pending, u8 mask);
