// The virtual channel block: cold start, initialisation on configuration cycles, and the cycle that
// computes the PV by Type and evaluates the channel's two alarms.
#include <cstdio>

#include "alarm/channel_alarm.h"
#include "engine/engine.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "strings/unicode.h"
#include "virtualchan_internal.h"

using namespace vc;

namespace {

// 46 and 50 of the usual table are no colours of the enumeration; the engine's clipping would
// turn them into 45 and 49 after the configuration image was taken, so they start as those.
constexpr u8 c_virtualchan_default_colors[29] = {37, 31, 28, 12, 18, 4, 40, 3,  25, 19, 0, 2,  1,  45, 26,
                                                 13, 21, 22, 10, 30, 5, 24, 33, 45, 8,  7, 27, 16, 49};

// The alarm class fills the high byte and the instance the low byte, so channels of different
// classes never share an id.
u16 channel_id(u8 instance) { return static_cast<u16>(ALM_CLASS_VIRTUAL << 8 | instance); }

void write_f32(befloat& field, f64 value) { nvol_write_float32_m(reinterpret_cast<u8*>(&field), 0, value); }
void write_u8(u8& field, u8 value) { nvol_write_uint8_m(value, &field, 0); }

template <std::size_t N>
void write_text(char16be (&field)[N], const char* text) {
    // The buffer starts zeroed and at most N - 1 characters are copied, so the text keeps its
    // terminator. All N characters are then written, which also overwrites the rest of a longer
    // old text.
    char16be wide[N] = {};
    unicode_ncopyFromAscii(wide, text, static_cast<u16>(N - 1));
    nvol_write_string_m(wide, field, N, 0);
}

// A channel's two alarm records lie back to back in both memories, so alarm k starts at k times
// the record size.
void alarms_initialise(VcRam& ram, VcNv& nv, u8 instance) {
    for (u8 k = 0; k < 2; ++k)
        alm_initialise(nv.alarm + k * ALM_RECORD_BYTES, ram.alarm + k * ALM_RECORD_BYTES, channel_id(instance), k);
}

}  // namespace

void virtualchan_initialise(VcRam& ram, VcNv& nv, u8 instance) {
    // Later cycles use this to look up the channel's wiring and to address its maths failure flag.
    ram.instance = instance;
    switch (nv.type) {
        case TYPE_TOTALISER: ram.oper_ll = OP_TOTALISER_OFF, ram.oper_hl = OP_TOTALISER_ON; break;
        case TYPE_COUNTER: ram.oper_ll = OP_COUNTER_OFF, ram.oper_hl = OP_COUNTER_ON; break;
        default: ram.oper_ll = OP_OFF, ram.oper_hl = OP_CONFIG_REVISION; break;
    }
    ram.remembered_type = nv.type;
    // Operations without an initialiser keep their stored PV. A latched Channel Max therefore goes
    // on from its old extreme after a configuration cycle.
    switch (nv.operation) {
        case OP_CHANNEL_AVG: virtualchan_init_chanavg_variables(ram, nv); break;
        case OP_MODBUS_INPUT: virtualchan_init_modbusin_variables(ram, nv); break;
        case OP_TOTALISER_ON: virtualchan_init_totaliser_variables(ram, nv); break;
        case OP_COUNTER_ON: virtualchan_init_counter_variables(ram, nv); break;
        default: break;
    }
    ram.select_colour_b = 0;
    ram.select_span_zone_b = 0;
    alarms_initialise(ram, nv, instance);
}

void virtualchan_off(VcNv& nv) { write_pv(nv, kFail, ST_OFF); }

// A configuration cycle ends after the initialisation and computes no PV. Other cycles write the
// PV first and then evaluate the alarms. The off test comes before the type, so an off totaliser
// or counter is not updated.
void virtualchan_run(u8 mode, VcRam& ram, VcNv& nv, u8 instance, i32 dt) {
    if ((mode & FBLOCK_MODE_CONFIG) != 0) {
        virtualchan_initialise(ram, nv, instance);  // the alarms too, instead of their evaluation
        return;
    }
    if (is_off(nv.operation)) {
        virtualchan_off(nv);
    } else if (nv.type == TYPE_TOTALISER) {
        totaliser_update(ram, nv, dt);
    } else if (nv.type == TYPE_COUNTER) {
        counter_update(ram, nv);
    } else {
        math_update(ram, nv, dt);
    }
    // Taken after the update, so both alarms judge this cycle's PV and status together, also when
    // the channel is off.
    const ALM_CHANNEL_VALUE_T value{nv.pv, nv.pv_status};
    for (u8 k = 0; k < 2; ++k) alm_execute(nv.alarm + k * ALM_RECORD_BYTES, ram.alarm + k * ALM_RECORD_BYTES, &value);
}

// On false neither output is written, so the caller must not read them without checking the
// answer.
bool virtualchan_get_pv(u8 instance, f32* value, u8* status) {
    if (instance >= virtualchan_MAX_INSTANCES) return false;
    const auto* nv = reinterpret_cast<const VcNv*>(exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, instance)));
    if (nv == nullptr) return false;
    *value = nv->pv;
    *status = nv->pv_status;
    return true;
}

void virtualchan_execute(u8 mode, u8* ram, u8* nv, u8*, u8 instance) {
    virtualchan_run(mode, *reinterpret_cast<VcRam*>(ram), *reinterpret_cast<VcNv*>(nv), instance,
                    exe_get_ticks_since_last_exec());
}

void virtualchan_cold_start(u8, u8*, u8* nvBytes, u8 instance) {
    VcNv& nv = *reinterpret_cast<VcNv*>(nvBytes);
    char text[24];
    // Names count from 1: instance 0 becomes "VirtualChan 1".
    std::snprintf(text, sizeof text, "VirtualChan %d", instance + 1);
    write_text(nv.descriptor, text);
    write_text(nv.units, "");
    write_u8(nv.resolution, 0);
    write_u8(nv.type, TYPE_MATH);
    // With the operation off, the first normal cycle replaces the good 0.0 written below by F with
    // the off status.
    write_u8(nv.operation, OP_OFF);
    write_f32(nv.units_scaler, 1.0);
    write_f32(nv.low_cut_off, -10000.0);
    write_f32(nv.high_cut_off, 10000.0);
    write_pv(nv, 0.0, ST_OK);
    // Period is a table index, not a time: index 0 stands for one tick of 125 ms.
    nvol_write_int32_m(0, reinterpret_cast<u8*>(&nv.period), 0);
    write_f32(nv.preset_value, 0.0);
    // The colours repeat after 29 channels, so instance 29 starts with the same colour as instance
    // 0. Both colour fields get it.
    const u8 colour = c_virtualchan_default_colors[instance % std::size(c_virtualchan_default_colors)];
    write_u8(nv.colour_a, colour);
    write_u8(nv.colour_b, colour);
    // Span and zone start as 0 to 100 in both the a and b sets, leaving each low below its high.
    for (befloat* low : {&nv.span_low_a, &nv.span_low_b, &nv.zone_low_a, &nv.zone_low_b}) write_f32(*low, 0.0);
    for (befloat* high : {&nv.span_high_a, &nv.span_high_b, &nv.zone_high_a, &nv.zone_high_b}) write_f32(*high, 100.0);
    write_u8(nv.scale_type, 0);
    write_u8(nv.major_div, 10);
    write_u8(nv.minor_div, 1);
    write_u8(nv.pv_format, 0);
    write_u8(nv.group, 1);
    write_f32(nv.rollover_value, 1000000.0);
    for (u8 k = 0; k < 2; ++k) alm_cold_start(nv.alarm + k * ALM_RECORD_BYTES);
}
