#pragma once
// The engine's steps on one alarm, shared by the evaluation, the rules and their tests.
#include "alarm/channel_alarm.h"

namespace alarm_engine {

// What one evaluation reads of the engine: system time (ticks modulo 2^32), ticks since the
// previous engine cycle and the engine's mode byte.
struct Clock {
    u32 now;
    i32 dt;
    u8 mode;
};
Clock engine_clock();

// One evaluation of the alarm on the channel's value at the clock given.
void evaluate(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, const ALM_CHANNEL_VALUE_T& value, const Clock& clock);

// The transitions, the only writers of Status besides initialisation, inhibit and Effects.
void assert_alarm_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram);
void remove_alarm_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram);
void acknowledge_alarm_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram);
// Without force: Active follows the stored Status, an alarm that Block clears is cleared and
// blocked. With force: only an alarm with Block On is cleared and blocked.
void alm_restore_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, bool force);
// Writes Status through the storage layer.
void write_status(ALM_NV_DATA_T& nv, u8 status, u8 writeFlag = 0);

inline ALM_NV_DATA_T& nv_record(u8* p) { return *reinterpret_cast<ALM_NV_DATA_T*>(p); }
inline ALM_RAM_DATA_T& ram_record(u8* p) { return *reinterpret_cast<ALM_RAM_DATA_T*>(p); }

inline constexpr u8 kRatePhaseEvaluating = 0;
inline constexpr u8 kRatePhaseStarted = 1;
inline constexpr u8 kRatePhaseAveraging = 2;
inline constexpr u8 kRatePhaseRestart = 3;

}  // namespace alarm_engine
