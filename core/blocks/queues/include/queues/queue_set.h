#pragma once
// The broadcast queues every instrument has, created once at start-up.
#include "base/types.h"
#include "queues/broadcast_queue.h"

inline constexpr unsigned kRecordingGroupCount = 30;

// "DREQ": recording messages from the recording engine block to the recording task.
inline constexpr u32 kDreQueueSize = 0x20F58;
// "GRPQ00".."GRPQ29" (text messages per recording group) and "SYSQ" (system messages).
inline constexpr u32 kGroupQueueSize = 12000;
inline constexpr u32 kSystemQueueSize = 12000;
inline constexpr u16 kStartupQueueHeadroom = 2;

inline constexpr u32 kDreQueueCreatorId = 300;
inline constexpr u32 kGroupQueueCreatorIdBase = 100;  // + group
inline constexpr u32 kSystemQueueCreatorId = 200;

// Resolved after start-up; writers of group messages use g_groupQ directly.
extern QueueHandle g_dreQ;
extern QueueHandle g_groupQ[kRecordingGroupCount];
extern QueueHandle g_systemQ;

// Each answers 0 or the failing create_queue code (the group loop stops at its first failure).
int create_dre_queues();
int create_group_queues();
int create_system_queues();

// Start-up creator: group queues, system queue, then DREQ. Answers 0 or the first failure.
int create_queues();
