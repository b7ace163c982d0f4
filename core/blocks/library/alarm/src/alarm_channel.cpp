// The channel classes' entries into the alarm engine: cold start, initialisation, execute, and
// the status and type queries of the recorder and the alarm summary.
#include <cmath>
#include <iterator>

#include "alarm_internal.h"
#include "engine/engine.h"
#include "instrument/io_fitting.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "systime/system_ticks.h"
#include "wiring/wire_table.h"

namespace alarm_engine {

namespace {

constexpr u8 kKindRly8 = 5;
constexpr u8 kKindDi16 = 6;
// Alarm 1's parameters are in subclass 3 and alarm 2's in subclass 4, reached by adding the alarm
// index.
constexpr u8 kSubclassAlarm1 = 3;
constexpr u8 kParamThreshold = 3;
constexpr u8 kParamReference = 6;
constexpr u8 kParamAmount = 8;

// Looks up the wire feeding one alarm parameter. Channel 0xE602 with index 1 asks for class 0xE6,
// instance 2, subclass 4. Unwired is returned as -1, the value the evaluation takes to mean that
// the input cannot be faulty.
i32 source_of(u16 channelId, u8 index, u8 param) {
    const CISP src = exe_get_source(make_cisp(static_cast<u8>(channelId >> 8), static_cast<u8>(channelId),
                                              static_cast<u8>(kSubclassAlarm1 + index), param));
    return src == CISP_NONE ? -1 : static_cast<i32>(src);
}

}  // namespace

// System time modulo 2^32: the elapsed ticks are a large float that never fits a u32 as such.
Clock engine_clock() {
    const f64 ticks = std::fmod(get_elapsed_ticks(), 4294967296.0);
    // fmod keeps the sign of its dividend, and converting a negative float to u32 is undefined. A
    // count of -1 becomes 4294967295.
    const f64 wrapped = ticks < 0 ? ticks + 4294967296.0 : ticks;
    return {static_cast<u32>(wrapped), exe_get_ticks_since_last_exec(), Actual_FBlock_Mode};
}

}  // namespace alarm_engine

// Gives one alarm record its defaults: type and latch off, not blocked, no delay and status off.
// Threshold, reference and amount start at 1 with status 0, the good status. It handles a single
// record, so a channel needs one call per alarm.
void alm_cold_start(u8* nv) {
    if (nv == nullptr) return;
    ALM_NV_DATA_T& n = alarm_engine::nv_record(nv);
    const f32 one = 1.0f;
    nvol_write_uint8_m(ALM_TYPE_OFF, &n.type, 0);
    nvol_write_uint8_m(ALM_LATCH_NONE, &n.latch, 0);
    nvol_write_uint8_m(0, &n.block, 0);
    nvol_write_f32_status_m(&one, 0, reinterpret_cast<u8*>(&n.threshold), 0);
    nvol_write_f32_status_m(&one, 0, reinterpret_cast<u8*>(&n.reference), 0);
    nvol_write_f32_status_m(&one, 0, reinterpret_cast<u8*>(&n.amount), 0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n.deviation), 0, 0.0);
    nvol_write_time32_m(0, reinterpret_cast<u8*>(&n.average_time), 0);
    nvol_write_time32_m(0, reinterpret_cast<u8*>(&n.dwell), 0);
    nvol_write_uint8_m(ALM_STATUS_OFF, &n.status, 0);
}

// Prepares the run-time record of one alarm from its stored parameters. nv and ram point at that
// alarm's own records; index serves only to find its wires. The sources reflect the type and
// wiring at the time of the call, so they do not follow a later change until they are looked up
// again.
void alm_initialise(u8* nv, u8* ram, u16 channelId, u8 index) {
    if (nv == nullptr || ram == nullptr || index > 1) return;
    ALM_NV_DATA_T& n = alarm_engine::nv_record(nv);
    ALM_RAM_DATA_T& r = alarm_engine::ram_record(ram);
    const u8 cls = static_cast<u8>(channelId >> 8);
    const bool io = cls >= ALM_CLASS_IO_FIRST && cls <= ALM_CLASS_IO_LAST;
    // A virtual channel has no module, so kind 0 gives it the analogue range of types, 0 to 7.
    // Relay and digital-input modules get 10 to 12.
    const u8 kind = io ? instrument_QV_get_expected_io_module(static_cast<u8>(cls - ALM_CLASS_IO_FIRST)) : 0;
    const bool digital = kind == alarm_engine::kKindRly8 || kind == alarm_engine::kKindDi16;
    r.type_low_limit = digital ? ALM_TYPE_DIGITAL_OFF : ALM_TYPE_OFF;
    r.type_high_limit = digital ? ALM_TYPE_DIGITAL_LOW : ALM_TYPE_FALL_ROC;

    r.threshold_source = -1;
    r.reference_source = -1;
    r.amount_source = -1;
    // Only the input that the type compares against is looked up. The others stay at -1, so a bad
    // status left in an unused input cannot force the alarm.
    switch (n.type) {
        case ALM_TYPE_ABS_HIGH:
        case ALM_TYPE_ABS_LOW:
            r.threshold_source = alarm_engine::source_of(channelId, index, alarm_engine::kParamThreshold);
            break;
        case ALM_TYPE_DEV_HIGH:
        case ALM_TYPE_DEV_LOW:
        case ALM_TYPE_DEV_BAND:
            r.reference_source = alarm_engine::source_of(channelId, index, alarm_engine::kParamReference);
            break;
        case ALM_TYPE_RISE_ROC:
        case ALM_TYPE_FALL_ROC:
            // The previous value and rate may be stale, so the measurement starts afresh instead
            // of averaging them in.
            r.rate_phase = alarm_engine::kRatePhaseRestart;
            r.amount_source = alarm_engine::source_of(channelId, index, alarm_engine::kParamAmount);
            break;
        default: break;
    }
    alarm_engine::alm_restore_condition(n, r, false);
    r.suspended = 0;
}

// Runs one evaluation with the clock read at this moment. The elapsed ticks drive the dwell and
// rate calculations, so calling it twice in a cycle would count the same time twice.
void alm_execute(u8* nv, u8* ram, const ALM_CHANNEL_VALUE_T* value) {
    if (nv == nullptr || ram == nullptr || value == nullptr) return;
    alarm_engine::evaluate(alarm_engine::nv_record(nv), alarm_engine::ram_record(ram), *value,
                           alarm_engine::engine_clock());
}

u8 alm_get_status(u8 classId, u8 instance, u8 index) {
    const bool channel =
        (classId >= ALM_CLASS_IO_FIRST && classId <= ALM_CLASS_IO_LAST) || classId == ALM_CLASS_VIRTUAL;
    // The class is checked first, so that the instance limit is asked only for channel classes.
    if (!channel || index > 1 || instance >= GetMaxInstances(classId)) return 0;
    const u8* nv = exe_get_nv_data(make_block_key(classId, instance));
    if (nv == nullptr) return 0;
    // Alarm 2's record starts at 136 + 52 = 188, which puts its status at byte 236 of the
    // channel's data; alarm 1's is at byte 184.
    return reinterpret_cast<const ALM_NV_DATA_T*>(nv + ALM_NV_OFFSET + index * ALM_RECORD_BYTES)->status;
}

u8 alarm_map_alarm_type_to_uhh_enumeration(u8 type) {
    // Indexed by ALM_TYPE_T, so the order must follow that enum. Types 8 and 9, which the enum
    // does not define, hold the same code 8 that is returned past the end.
    static constexpr u8 kCodes[] = {0, 1, 0, 6, 6, 3, 4, 5, 8, 8, 0, 1, 0};
    return type < std::size(kCodes) ? kCodes[type] : 8;
}

bool alarm_channel_in_use(u16 channelId) {
    const u8 cls = static_cast<u8>(channelId >> 8), instance = static_cast<u8>(channelId);
    // An I/O point is judged by its slot alone: the instance is not checked, and the expected
    // module counts, whether or not one is fitted.
    if (cls >= ALM_CLASS_IO_FIRST && cls <= ALM_CLASS_IO_LAST)
        return instrument_QV_get_expected_io_module(static_cast<u8>(cls - ALM_CLASS_IO_FIRST)) != 0;
    if (cls != ALM_CLASS_VIRTUAL || instance >= GetMaxInstances(cls)) return false;
    const u8* nv = exe_get_nv_data(make_block_key(cls, instance));
    // The three "Off" operations of a virtual channel.
    return nv != nullptr && nv[0] != 0 && nv[0] != 64 && nv[0] != 80;
}
