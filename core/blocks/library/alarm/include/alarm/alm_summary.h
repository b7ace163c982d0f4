#pragma once
// The alarm summary: every channel alarm gathered into a few flags, the list of active system
// alarms (1..39) newest first, and Global Ack. Any task raises or clears a system alarm; the list
// and the flags follow at the block's next cycle.
#include "base/types.h"

inline constexpr u8 ALM_SYSTEM_ALARM_COUNT = 39;
inline constexpr u8 ALM_SUMMARY_LIST_ENTRIES = 40;

// Raises (set != 0) or clears system alarm n (1..39); any other number is ignored. Any task.
void alm_summary_update_system_flags(u8 n, u8 set);
// The Any System Alarm flag (0/1) and the Any Channel Alarm value (0 No, 1 Yes Ackd, 2 Yes NAck).
u8 alarm_global_sys_alarm_get();
u8 alarm_global_any_chan_alarm_get();
// Virtual channels the scans look at: the class's instance count, at most 250.
u8 alarm_get_max_vc_with_alarms();
// The active system alarms, newest first, ending at the first 0 (up to 40 entries).
const u8* alm_summary_system_alarm_list();

// What the summary asks of the I/O channel classes, which lie above it. Start-up hands it in;
// without it no I/O point is scanned or acknowledged.
struct AlarmChannelHooks {
    // Point instances of the slot's class (0x8E + slot) that carry alarms.
    u8 (*io_points)(u8 classId) = nullptr;
};
void alarm_set_channel_hooks(const AlarmChannelHooks* hooks);
// The table handed in, or nullptr.
const AlarmChannelHooks* alarm_channel_hooks();
