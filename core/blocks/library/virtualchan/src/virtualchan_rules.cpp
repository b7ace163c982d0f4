// Availability, alterability and write effects of the virtual channel's parameters (rules 0..24;
// the alarm subclasses' rules go to the alarm engine).
#include "access/rights.h"
#include "alarm/channel_alarm.h"
#include "model/cisp.h"
#include "model/data_types.h"
#include "nvol/nvol.h"
#include "virtualchan/math_failures.h"
#include "virtualchan_internal.h"
#include "wiring/wire_table.h"

using namespace vc;

namespace {

// Answers which parameters of a virtual channel are available to a caller and carries out the
// changes that follow a parameter write. Both entry points lay the VcRam and VcNv structures over
// the raw bytes they receive and pass rule numbers above 24 to the alarm engine. Availability is
// worked out afresh from the stored type and operation, so an effect that rewrites the operation
// also changes later availability answers. A changed type forces the matching "off" operation;
// choosing an operation then prepares its inputs, PV and working variables.
constexpr u16 kRuleModbusInput = 10;
constexpr u8 kScaleLinear = 1;
constexpr u8 kScaleLog = 2;

// The class goes in the high byte and the instance in the low byte, so instance 3 gives the class
// code followed by 0x03.
u16 channel_id(const VcRam& ram) { return static_cast<u16>(ALM_CLASS_VIRTUAL << 8 | ram.instance); }

bool op_in(u8 op, std::initializer_list<u8> list) {
    for (const u8 v : list) {
        if (op == v) return true;
    }
    return false;
}

// Tests the stored type together with the operation, since an operation code has meaning here only
// under its own type. Permission is not considered; virtualchan_AvailAlt adds that.
bool answer(u16 rule, const VcNv& nv, u8 source) {
    const u8 op = nv.operation, type = nv.type;
    const bool math = type == TYPE_MATH;
    const bool totaliser_on = type == TYPE_TOTALISER && op == OP_TOTALISER_ON;
    const bool counter_on = type == TYPE_COUNTER && op == OP_COUNTER_ON;
    switch (rule) {
        case 0: return math;
        case 1: return totaliser_on || counter_on;
        case 2:
            return (math && op_in(op, {OP_ADD, OP_SUBTRACT, OP_MULTIPLY, OP_DIVIDE, OP_COPY, OP_CHANNEL_MAX,
                                       OP_CHANNEL_MIN, OP_CHANNEL_AVG})) ||
                   totaliser_on || counter_on;
        // The range test relies on the operation codes from OP_ADD to OP_DIVIDE being contiguous,
        // with no other operation placed between them.
        case 3: return math && op >= OP_ADD && op <= OP_DIVIDE;
        case 4: return totaliser_on || (math && op == OP_CHANNEL_AVG);
        case 5:
        case 11: return totaliser_on;
        case 8:
            return math &&
                   op_in(op, {OP_GROUP_MIN_LATCH, OP_GROUP_MAX_LATCH, OP_CHANNEL_MAX, OP_CHANNEL_MIN, OP_CHANNEL_AVG});
        // This rule also depends on who is asking: other write sources get "not available" even
        // while the Modbus input operation is selected.
        case kRuleModbusInput: return (source == WS_COMMS || source == WS_UI_5) && math && op == OP_MODBUS_INPUT;
        case 12:
        case 13: return counter_on;
        case 14: return !is_off(op);
        case 15: return math && op == OP_CHANNEL_AVG;
        case 16:
        case 18:
        case 19: return (type == TYPE_TOTALISER || type == TYPE_COUNTER) && !is_off(op);
        case 20: return false;
        case 22: return nv.scale_type == kScaleLinear;
        case 23:
            return math &&
                   op_in(op, {OP_GROUP_AVG, OP_GROUP_MIN, OP_GROUP_MAX, OP_GROUP_MIN_LATCH, OP_GROUP_MAX_LATCH});
        default: return true;  // 6, 7, 9, 17, 21, 24
    }
}

void write_f32(befloat& field, f64 value, u8 source) {
    nvol_write_float32_m(reinterpret_cast<u8*>(&field), source, value);
}

void write_input(befloat& field, f32 value, u8 source) {
    nvol_write_f32_status_m(&value, ST_OK, reinterpret_cast<u8*>(&field), source);
}

// The alarm type is the first byte of a record, so stepping by ALM_RECORD_BYTES reaches the type
// of both alarms and leaves their other settings alone.
void alarms_off(VcNv& nv, u8 source) {
    for (u8 k = 0; k < 2; ++k) nvol_write_uint8_m(ALM_TYPE_OFF, nv.alarm + k * ALM_RECORD_BYTES, source);
}

// The PV takes the preset value but is marked as having no data, because nothing has been
// accumulated yet.
void preset_pv(VcNv& nv, u8 source) {
    const f32 v = nv.preset_value;
    nvol_write_f32_status_m(&v, ST_NO_DATA, reinterpret_cast<u8*>(&nv.pv), source);
}

void type_written(VcRam& ram, VcNv& nv, u8 source) {
    // Writing the same type again must not disturb a configured channel, so the operation and
    // alarms are reset only on a real change.
    if (nv.type == ram.remembered_type) return;
    ram.remembered_type = nv.type;
    virtualchan_update_math_failure_flags(ram.instance, 0);
    // The math range is the starting choice, and the two lines below replace it for a totaliser or
    // counter. The old operation belongs to the previous type, so it is replaced by the new type's
    // off code and the operation limits move with it.
    u8 off = OP_OFF, high = OP_CONFIG_REVISION;
    if (nv.type == TYPE_TOTALISER) off = OP_TOTALISER_OFF, high = OP_TOTALISER_ON;
    if (nv.type == TYPE_COUNTER) off = OP_COUNTER_OFF, high = OP_COUNTER_ON;
    nvol_write_uint8_m(off, &nv.operation, source);
    ram.oper_ll = off;
    ram.oper_hl = high;
    alarms_off(nv, source);
}

void operation_written(VcRam& ram, VcNv& nv, u8 source) {
    virtualchan_update_math_failure_flags(ram.instance, 0);
    switch (nv.operation) {
        case OP_OFF:
        case OP_TOTALISER_OFF:
        case OP_COUNTER_OFF: alarms_off(nv, source); break;
        case OP_DIVIDE:
            // Only an unwired second input is given 1.0; a wired one is left to its source.
            if (exe_get_source(cisp_with_instance(virtualchan_param::S1_Input2, ram.instance)) == CISP_NONE)
                write_input(nv.input2, 1.0f, source);
            break;
        case OP_MODBUS_INPUT: virtualchan_init_modbusin_variables(ram, nv); break;
        case OP_GROUP_MIN_LATCH:
        case OP_GROUP_MAX_LATCH:
        case OP_CHANNEL_MAX:
        case OP_CHANNEL_MIN: {
            const f32 zero = 0.0f;
            nvol_write_f32_status_m(&zero, ST_NO_DATA, reinterpret_cast<u8*>(&nv.pv), source);
            break;
        }
        case OP_CHANNEL_AVG: virtualchan_init_chanavg_variables(ram, nv); break;
        case OP_TOTALISER_ON:
            // The preset has to reach the PV before the init call at the end of this case, because
            // that call loads the accumulator from the PV. With a preset of 250, the PV becomes
            // 250 and accumulation starts from 250.
            preset_pv(nv, source);
            write_input(nv.input1, 0.0f, source);
            nvol_write_int32_m(3, reinterpret_cast<u8*>(&nv.period), source);
            // totaliser_update divides by this scaler, so 1.0 leaves the increment unscaled.
            write_f32(nv.units_scaler, 1.0, source);
            write_f32(nv.rollover_value, 1000000.0, source);
            virtualchan_init_totaliser_variables(ram, nv);
            break;
        case OP_COUNTER_ON:
            preset_pv(nv, source);
            // An input of 1.0 makes an accepted trigger add one to the count. The PV is again
            // preset before the init call that copies it into the accumulator.
            write_input(nv.input1, 1.0f, source);
            write_f32(nv.rollover_value, 1000000.0, source);
            virtualchan_init_counter_variables(ram, nv);
            break;
        default: break;
    }
}

// Orders one zone pair so that Low < High.
void check_zone(befloat& low, befloat& high, u8 source) {
    // Both ends are copied first, so the later writes work from the original values.
    const f32 l = low, h = high;
    if (l < h) return;
    // Equal ends are corrected too. Low 50 with High 40 gives High 51; above 99 the pair is moved
    // down instead, so Low 100 with High 90 becomes 99 and 100.
    if (l <= 99.0f) {
        write_f32(high, l + 1.0, source);
    } else {
        write_f32(high, l, source);
        write_f32(low, static_cast<f64>(l) - 1.0, source);
    }
}

// Makes one span pair usable on a log scale (both ends above zero).
void check_span(befloat& low, befloat& high, u8 source) {
    const f32 l = low, h = high;
    // Only ends at or below zero are replaced: 0 and 0 become 1 and 2, -5 and 100 become 10 and
    // 100, and 5 and 0 become 5 and 6. A pair that is already positive keeps its order, even if
    // reversed.
    if (l <= 0.0f && h <= 0.0f) {
        write_f32(low, 1.0, source);
        write_f32(high, 2.0, source);
    } else if (l <= 0.0f) {
        write_f32(low, h / 10.0, source);
    } else if (h <= 0.0f) {
        write_f32(high, static_cast<f64>(l) + 1.0, source);
    }
}

}  // namespace

void VC_Check_Zone(VcNv& nv, u8 source) {
    check_zone(nv.zone_low_a, nv.zone_high_a, source);
    check_zone(nv.zone_low_b, nv.zone_high_b, source);
}

void VC_Check_Span(VcNv& nv, u8 source) {
    if (nv.scale_type != kScaleLog) return;
    check_span(nv.span_low_a, nv.span_high_a, source);
    check_span(nv.span_low_b, nv.span_high_b, source);
}

u8 virtualchan_AvailAlt(u16 rule, u8* ramBytes, u8* nvBytes, u8 source, u8 connection) {
    auto& ram = *reinterpret_cast<VcRam*>(ramBytes);
    auto& nv = *reinterpret_cast<VcNv*>(nvBytes);
    // Alarm rules must leave before answer() is called, because its default case would report them
    // as available.
    if (rule > 24) return alarm_AvailAlt(rule, ram.alarm, nv.alarm, source, channel_id(ram), connection);
    if (!answer(rule, nv, source)) return 0;
    // A master feeds the Modbus input: its writes need no right.
    if (rule == kRuleModbusInput) return 1;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 virtualchan_Effects(u16 rule, u8* ramBytes, u8* nvBytes, u8 source, u8) {
    auto& ram = *reinterpret_cast<VcRam*>(ramBytes);
    auto& nv = *reinterpret_cast<VcNv*>(nvBytes);
    switch (rule) {
        case 1:
        case 8:
            // The written flag becomes a request for the next run and its bit 0 is cleared, so the
            // parameter acts as a push button. Here the request is raised whatever value was
            // written, unlike the trigger below.
            ram.reset_request = RESET_REQUESTED;
            ram.reset = static_cast<u8>(ram.reset & ~1u);
            break;
        case 4:
            // Rule 4 also covers the totaliser, whose running total must not be disturbed by
            // restarting an average.
            if (nv.operation == OP_CHANNEL_AVG) virtualchan_init_chanavg_variables(ram, nv);
            break;
        case 6: type_written(ram, nv, source); break;
        case 9: operation_written(ram, nv, source); break;
        case kRuleModbusInput: ram.freshness = 1; break;
        case 11:
            // Zero would make the totaliser divide by zero, so it is replaced by 1.0.
            if (static_cast<f32>(nv.units_scaler) == 0.0f) write_f32(nv.units_scaler, 1.0, source);
            break;
        case 13:
            // Only a written 1 raises a request, which counter_update consumes; writing 0 changes
            // nothing.
            if ((ram.trigger & 1) != 0) {
                ram.trigger_request = 1;
                ram.trigger = static_cast<u8>(ram.trigger & ~1u);
            }
            break;
        case 21: VC_Check_Zone(nv, source); break;
        case 24: VC_Check_Span(nv, source); break;
        default:
            if (rule > 24) return alarm_Effects(rule, ram.alarm, nv.alarm, source, channel_id(ram));
            break;
    }
    return 1;
}
