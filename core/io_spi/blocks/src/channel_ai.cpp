// The analogue input channel (AI2, AI3, AI4 and AI8 points): the driver's raw value and status to
// the point's engineering "PV", through the scaling, the linearisation table, the cold junction and
// the input adjustment; test waveforms for the Test type; then the channel alarms.
#include <bit>
#include <cmath>

#include "channel_ai_internal.h"
#include "io_spi/io_data.h"
#include "systime/system_ticks.h"

namespace ioai {
namespace {

// PV statuses beyond those the block layer names.
constexpr u8 PV_OFF = 1;
constexpr u8 PV_OVERFLOW = 6;

// The adjust working values in the point's adjust array.
constexpr int kTarget = 0;
constexpr int kRawTarget1 = 1;
constexpr int kRawTarget2 = 2;
constexpr int kRawValue1 = 3;
constexpr int kRawValue2 = 4;
constexpr int kSlope = 5;
constexpr int kOffset = 6;

enum AdjustCommand : u8 { ADJ_NONE, ADJ_START, ADJ_FIRST, ADJ_SECOND, ADJ_APPLY, ADJ_ABORT, ADJ_REMOVE };

constexpr u8 kBreakDriveLow = 1;

struct Value {
    f64 v;
    u8 s;
};

// The points of a module share its junction and mostly their table: the junction's voltage on a
// built-in table (which never changes) is looked up once for a run of points at one temperature.
f64 internalJunction(const LinTable& table, f64 celsius) {
    thread_local const LinTable* lastTable = nullptr;
    thread_local u64 lastCelsius = 0;
    thread_local f64 lastRaw = 0.0;
    if (table.changed != nullptr) return ioLinCurve(table, false, celsius);
    const u64 key = std::bit_cast<u64>(celsius);
    if (&table != lastTable || key != lastCelsius) {
        lastRaw = ioLinCurve(table, false, celsius);
        lastTable = &table;
        lastCelsius = key;
    }
    return lastRaw;
}

// The cold junction's voltage in the table's raw units.
f64 coldJunction(const IoRam* ram, const IoNv* nv, const LinTable& table, const QioAIMeasuredValueRecord& rec) {
    switch (nv->cj_type) {
        case CJ_NONE: return 0.0;
        case CJ_INTERNAL: return internalJunction(table, rec.secondValue.load());
        case CJ_EXTERNAL: return ioLinCurve(table, false, ram->ext_cj_c);
        case CJ_REMOTE: return ioLinCurve(table, false, toC(nv->range_units, ram->remote_cj));
        default: return ioLinCurve(table, false, 0.0);
    }
}

bool coldJunctionFault(const IoRam* ram, const IoNv* nv, const QioAIMeasuredValueRecord& rec) {
    if (nv->cj_type == CJ_INTERNAL) {
        const u32 s = rec.secondStatus.load();
        return s != QIO_AI2_GOOD && s != QIO_AI2_INITIALISING;
    }
    if (nv->cj_type == CJ_REMOTE) return ram->remote_cj_status != IO_PV_OK && ram->remote_cj_status != PV_RANGING;
    return false;
}

// An engineering value back to the module's raw units.
f64 inverseScaling(const IoRam* ram, const IoNv* nv, const LinTable& table, f64 e, f64 cj) {
    const f64 r = ioLinCurve(table, false, (e - ram->out_offset) / ram->out_slope);
    if (nv->type_in == IN_THERMOCOUPLE) return r - cj;
    return (r - ram->norm_offset) / ram->norm_slope;
}

void storeAdjustment(IoRam* ram, IoNv* nv, f64 slope, f64 offset, u8 state) {
    ram->adjust[kSlope] = static_cast<f32>(slope);
    ram->adjust[kOffset] = static_cast<f32>(offset);
    ioWriteF32(nv->ip_adjust_slope, static_cast<f32>(slope));
    ioWriteF32(nv->ip_adjust_offset, static_cast<f32>(offset));
    ioWriteU8(nv->ip_adjust_state, state);
}

void capture(IoRam* ram, const Value& in, f64 rawTarget, int target, int value) {
    ram->adjust[target] = static_cast<f32>(rawTarget);
    ram->adjust[value] = static_cast<f32>(in.v);
    if (in.s != IO_PV_OK) ram->adjust_failed = 1;
}

void adjustStep(IoRam* ram, IoNv* nv, const LinTable& table, const Value& in, f64 cj) {
    switch (ram->adjust_command) {
        case ADJ_START:
            ram->adjust[kSlope] = 1.0f;
            ram->adjust[kOffset] = 0.0f;
            ram->adjust_failed = 0;
            break;
        case ADJ_FIRST:
            capture(ram, in, inverseScaling(ram, nv, table, ram->adjust[kTarget], cj), kRawTarget1, kRawValue1);
            break;
        case ADJ_SECOND:
            capture(ram, in, inverseScaling(ram, nv, table, ram->adjust[kTarget], cj), kRawTarget2, kRawValue2);
            break;
        case ADJ_APPLY: {
            const f64 t1 = ram->adjust[kRawTarget1], t2 = ram->adjust[kRawTarget2];
            const f64 v1 = ram->adjust[kRawValue1], v2 = ram->adjust[kRawValue2];
            const f64 slope = (t2 - t1) / (v2 - v1);
            const f64 offset = (t1 * v2 - t2 * v1) / (v2 - v1);
            // Equal captures give no line, and a line that is no number must not scale the input.
            const bool good = ram->adjust_failed == 0 && v1 != v2 && std::isfinite(slope) && std::isfinite(offset);
            if (good) {
                storeAdjustment(ram, nv, slope, offset, 1);
            } else {
                storeAdjustment(ram, nv, 1.0, 0.0, 0);
            }
            ram->adjust_command = ADJ_NONE;
            break;
        }
        case ADJ_ABORT:
            ram->adjust[kSlope] = nv->ip_adjust_slope;
            ram->adjust[kOffset] = nv->ip_adjust_offset;
            ram->adjust_command = ADJ_NONE;
            break;
        case ADJ_REMOVE:
            storeAdjustment(ram, nv, 1.0, 0.0, 0);
            ram->adjust_command = ADJ_NONE;
            break;
        default: break;
    }
}

f64 testWaveform(const IoNv* nv) {
    static constexpr u32 kPeriodSeconds[] = {18000, 2400, 240, 40};
    const u8 signal = nv->test_signal;
    const bool triangle = signal < 4;
    const u64 period = u64{get_ticks_per_second()} * kPeriodSeconds[signal < 8 ? signal % 4 : 3];
    const f64 x = static_cast<f64>(static_cast<u64>(get_elapsed_ticks()) % period);
    const f64 p = static_cast<f64>(period);
    f64 w;
    if (triangle) {
        const f64 q = p / 4.0;
        w = x < q ? x / q : x < 3.0 * q ? 2.0 - x / q : x / q - 4.0;
    } else {
        w = std::sin(x * 3.14159 / (p / 2.0));
    }
    const f64 low = nv->scale_low, high = nv->scale_high;
    return w * (high - low) * 0.5 + (high + low) * 0.5;
}

// The driver's status as the point's, with a break or range driven onto the scale.
Value fromDriver(const IoNv* nv, const QioAIMeasuredValueRecord& rec, f64 raw) {
    const f64 scaleLow = nv->scale_low, scaleHigh = nv->scale_high;
    const Value high{scaleHigh + 0.1 * (scaleHigh - scaleLow), IO_PV_ABOVE_RANGE};
    const Value low{scaleLow - 0.1 * (scaleHigh - scaleLow), IO_PV_BELOW_RANGE};
    const Value broken = nv->sensor_brk == kBreakDriveLow ? low : high;
    const u8 type = nv->type_in;
    switch (rec.status.load()) {
        case QIO_AI_GOOD: {
            const bool leadBroken = (type == IN_RTD3 || type == IN_RTD4 || type == IN_OHMS) &&
                                    rec.secondStatus.load() == QIO_AI2_LEAD_FROM_CONFIG;
            return leadBroken ? broken : Value{raw, IO_PV_OK};
        }
        case QIO_AI_OVER_RANGE: return high;
        case QIO_AI_UNDER_RANGE: return low;
        case QIO_AI_INITIALISING: return {raw, PV_RANGING};
        case QIO_AI_CONFIG_NOT_SUPPORTED: return {raw, IO_PV_BAD_RANGE};
        case QIO_AI_CALIBRATING:
        case QIO_AI_NO_DATA: return {raw, IO_PV_NO_DATA};
        case QIO_AI_SENSOR_BREAK: return broken;
        default: return {raw, IO_PV_HW_ERROR};  // no reading, not calibrated, or a status no driver gives
    }
}

Value measure(IoRam* ram, IoNv* nv, const LinTable& table) {
    const QioAIMeasuredValueRecord* rec = qioQ5100AIGetMeasuredValueDataPtr(ioSystem(), ram->module, ram->point);
    if (rec == nullptr) return {IO_PV_FAILED, IO_PV_HW_ERROR};
    const f32 raw = rec->value.load();
    ram->measured = raw;
    ram->measured_status = IO_PV_OK;
    ram->internal_cj = rec->secondValue.load();
    if (ram->mismatch != 0) {
        ram->measured_status = IO_PV_HW_ERROR;
        return {IO_PV_FAILED, IO_PV_HW_ERROR};
    }
    if (ram->range_error != 0) {
        ram->measured_status = IO_PV_BAD_RANGE;
        return {0.0, IO_PV_BAD_RANGE};
    }
    Value r = fromDriver(nv, *rec, raw);
    ram->measured_status = r.s;
    // The adjust step runs first: its start, abort or remove applies to this cycle's value.
    const auto adjusted = [ram](f64 v) { return v * ram->adjust[kSlope] + ram->adjust[kOffset]; };
    switch (nv->type_in) {
        case IN_OFF: return {0.0, PV_OFF};
        case IN_TEST: return {testWaveform(nv), IO_PV_OK};
        case IN_THERMOCOUPLE: {
            const f64 cj = coldJunction(ram, nv, table, *rec);
            if (r.s != IO_PV_HW_ERROR && coldJunctionFault(ram, nv, *rec)) r = {IO_PV_FAILED, IO_PV_HW_ERROR};
            adjustStep(ram, nv, table, r, cj);
            if (r.s == IO_PV_OK) r.v = ioLinCurve(table, true, adjusted(r.v) + cj) * ram->out_slope + ram->out_offset;
            return r;
        }
        default:
            adjustStep(ram, nv, table, r, 0.0);
            if (r.s == IO_PV_OK) {
                const f64 normal = adjusted(r.v) * ram->norm_slope + ram->norm_offset;
                r.v = ioLinCurve(table, true, normal) * ram->out_slope + ram->out_offset;
            }
            return r;
    }
}

}  // namespace
}  // namespace ioai

void AI_FB_execute(u8, IoRam* ram, IoNv* nv) {
    using namespace ioai;
    const LinTable* table = ioLinTable(nv->lin_type);
    if (table != nullptr) {
        const std::size_t channel = std::size_t{ram->channel_base} + ram->point;
        if (table->changed != nullptr && channel < kLinChannels && table->changed[channel] != 0) {
            table->changed[channel] = 0;
            ram->push_request = 1;
        }
        if (table->invalid == 1) ram->push_request = 1;
    }
    Value r{IO_PV_FAILED, IO_PV_HW_ERROR};
    if (ram->beyond_backplane == 0) {
        if (ram->push_request != 0) {
            r = {0.0, PV_RANGING};
            if (scalingSetup(ram, nv)) configurationPush(ram, nv);
        } else if (const LinTable* usable = pointTable(nv); usable == nullptr) {
            // "Lin Type" changed under the point without a set-up: the next cycle runs one.
            r = {0.0, PV_RANGING};
            ram->push_request = 1;
        } else {
            r = measure(ram, nv, *usable);
            // A result that is no number (a scale or adjustment out of f32's reach) is no value.
            if (!std::isfinite(static_cast<f32>(r.v))) r = {0.0, PV_OVERFLOW};
        }
    }
    ram->hw_error = r.s == IO_PV_HW_ERROR ? 1 : 0;
    ram->pv = static_cast<f32>(r.v);
    ram->pv_status = r.s;
    ioRunAlarms(ram, nv, ram->pv, ram->pv_status);
}

const IoFunctionSet AI_FB{AI_FB_execute, AI_FB_cold_start, AI_FB_AvailAlt, AI_FB_Effects};
