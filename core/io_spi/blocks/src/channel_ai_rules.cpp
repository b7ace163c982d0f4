// The analogue input channel's defaults, availability rules and change effects: a change of the
// type or the ranges keeps the linearisation, the scale, the trend span and the units in step, and
// asks the value path for a new set-up.
#include <array>

#include "channel_ai_internal.h"
#include "nvol/nvol.h"

namespace ioai {
namespace {

enum Kind : u8 { KIND_AI2 = 1, KIND_AI3 = 2, KIND_AI8_TC = 10, KIND_AI8_MA = 11, KIND_AI8_RT = 12, KIND_AI8_FMA = 13 };
constexpr u8 kLinHighest = 32;
constexpr u8 kLinThermocoupleHigh = 20;
// The two ranges overlap: curves 17 to 20 are allowed for thermocouples and for RTDs.
constexpr u8 kLinRtdLow = 17;
constexpr u8 kLinRtdHigh = 28;

// "Units" takes 16-bit text; the degree sign is not ASCII.
void writeUnits(IoNv* nv, std::initializer_list<char16_t> text, u8 source) {
    // The array starts as zeros, so what follows the text ends it. The copy loop has no bound of
    // its own: a text must be shorter than the field.
    std::array<char16be, sizeof(IoNv::units) / sizeof(char16be)> units{};
    std::size_t i = 0;
    for (const char16_t c : text) units[i++] = c;
    nvol_write_string_m(units.data(), nv->units, units.size(), source);
}

// Any unit other than 1 or 2 counts as Celsius.
void writeTemperatureUnits(IoNv* nv, u8 source) {
    switch (nv->range_units) {
        case 1: writeUnits(nv, {u'\u00B0', u'F'}, source); break;
        case 2: writeUnits(nv, {u'K'}, source); break;
        default: writeUnits(nv, {u'\u00B0', u'C'}, source); break;
    }
}

// "Scale Low/High" and "SpanLowA/HighA" together.
void writeScale(IoNv* nv, f32 low, f32 high, u8 source) {
    ioWriteF32(nv->scale_low, low, source);
    ioWriteF32(nv->scale_high, high, source);
    ioWriteF32(nv->span_low_a, low, source);
    ioWriteF32(nv->span_high_a, high, source);
}

// The limits are stored before the curve, so the new curve already lies inside them when it is
// written.
void writeLinLimits(IoNv* nv, u8 low, u8 high, u8 lin, u8 source) {
    ioWriteU8(nv->lin_low, low, source);
    ioWriteU8(nv->lin_high, high, source);
    ioWriteU8(nv->lin_type, lin, source);
}

// Handles the electrical types and also IN_OFF, which ends up with empty units. A type that the
// module or point does not take is replaced first: mA on KIND_AI8_TC becomes off, and IN_HIZMV on
// point 0 of KIND_AI2 becomes IN_MV.
void linearTypeChanged(IoRam* ram, IoNv* nv, u8 source) {
    if (nv->type_in == IN_MA && nv->module_expected == KIND_AI8_TC) ioWriteU8(nv->type_in, IN_OFF);
    if (nv->type_in == IN_HIZMV && nv->module_expected == KIND_AI2 && ram->point == 0) ioWriteU8(nv->type_in, IN_MV);
    // Read after the replacements, so that scale and units follow the type now stored.
    const u8 type = nv->type_in;
    writeLinLimits(nv, 0, kLinHighest, kLinLinear, source);
    // A potentiometer reads in percent. The others start with the scale equal to the input range,
    // so 4 to 20 mA is shown as 4 to 20.
    if (type == IN_POT) {
        writeScale(nv, 0.0f, 100.0f, source);
    } else {
        writeScale(nv, nv->input_low, nv->input_high, source);
    }
    switch (type) {
        case IN_MA: writeUnits(nv, {u'm', u'A'}, source); break;
        case IN_MV:
        case IN_HIZMV: writeUnits(nv, {u'm', u'V'}, source); break;
        case IN_V: writeUnits(nv, {u'V'}, source); break;
        case IN_OHMS: writeUnits(nv, {u'o', u'h', u'm', u's'}, source); break;
        case IN_POT: writeUnits(nv, {u'%'}, source); break;
        default: writeUnits(nv, {}, source); break;
    }
}

// Neighbouring points get different signals, repeating every four points. Point 5 takes entry 5 %
// 4 = 1: signal 3, which testWaveform turns into a triangle of 40 seconds between -20 and 20.
void testTypeChanged(const IoRam* ram, IoNv* nv, u8 source) {
    struct Signal {
        u8 signal;
        f32 low, high;
    };
    static constexpr Signal kByPoint[] = {{7, 0.0f, 50.0f}, {3, -20.0f, 20.0f}, {5, 10.0f, 30.0f}, {1, 50.0f, 150.0f}};
    const Signal& s = kByPoint[ram->point % 4];
    ioWriteU8(nv->test_signal, s.signal, source);
    writeScale(nv, s.low, s.high, source);
    writeUnits(nv, {u' '}, source);
}

// Brings everything that depends on the input type in step with it. The replacement of RTD4 on
// KIND_AI8_RT comes before the branch, so such a point goes on as IN_OFF through
// linearTypeChanged.
void typeChanged(IoRam* ram, IoNv* nv, u8 source) {
    if (nv->type_in == IN_RTD4 && nv->module_expected == KIND_AI8_RT) ioWriteU8(nv->type_in, IN_OFF);
    const u8 type = nv->type_in;
    if (type == IN_THERMOCOUPLE || isRtd(type)) {
        if (type == IN_THERMOCOUPLE) {
            writeLinLimits(nv, 0, kLinThermocoupleHigh, kLinTypeK, source);
        } else {
            writeLinLimits(nv, kLinRtdLow, kLinRtdHigh, kLinPt100, source);
        }
        // These curves yield a temperature, so the scale follows the range limits and not the
        // electrical input limits.
        writeScale(nv, nv->range_low, nv->range_high, 0);
        writeTemperatureUnits(nv, source);
    } else if (type == IN_TEST) {
        testTypeChanged(ram, nv, source);
    } else {
        linearTypeChanged(ram, nv, source);
    }
    ioWriteU8(nv->pv_format, 0, source);
    io_module_set_ai_sensor_brk_rsp_limits(ram, nv);
    // Comes after the scale writes, which also set span A, so the check works on the new span.
    IO_Module_Check_Span(nv, source);
}

bool offOrTest(u8 type) { return type == IN_OFF || type == IN_TEST; }

}  // namespace

}  // namespace ioai

// Writes a whole configuration directly, without AI_FB_Effects, so units, scale and spans are
// matched to the type here. The expected module must already be stored, as it selects the
// defaults.
void AI_FB_cold_start(IoRam* ram, IoNv* nv) {
    using namespace ioai;
    ioWriteU8(nv->pv_format, 0);
    ioWriteU8(nv->resolution, 1);
    struct Defaults {
        u8 type;
        f32 low, high;
    };
    const u8 kind = nv->module_expected;
    // Kinds not named below, among them KIND_AI2 and KIND_AI8_TC, keep this mV default.
    Defaults d{IN_MV, 0.0f, 10.0f};
    if (kind == KIND_AI3 || kind == KIND_AI8_MA || kind == KIND_AI8_FMA) d = {IN_MA, 4.0f, 20.0f};
    if (kind == KIND_AI8_RT) d = {IN_OFF, 0.0f, 100.0f};
    ioWriteU8(nv->type_in, d.type);
    if (d.type == IN_MA) writeUnits(nv, {u'm', u'A'}, 0);
    if (d.type == IN_MV) writeUnits(nv, {u'm', u'V'}, 0);
    if (d.type == IN_OFF) writeUnits(nv, {}, 0);
    ioWriteF32(nv->input_low, d.low);
    ioWriteF32(nv->input_high, d.high);
    writeScale(nv, d.low, d.high, 0);
    // writeScale covers span A only; span B needs its own writes.
    ioWriteF32(nv->span_low_b, d.low);
    ioWriteF32(nv->span_high_b, d.high);

    ioWriteU8(nv->reserved_36, 0);
    ioWriteF32(nv->shunt, 100.0f);
    ioWriteU8(nv->lin_type, kLinLinear);
    ioWriteF32(nv->range_low, 0.0f);
    ioWriteF32(nv->range_high, 100.0f);
    ioWriteU8(nv->range_units, 0);
    ioWriteU8(nv->cj_type, CJ_INTERNAL);
    ioWriteF32(nv->ext_cj, 0.0f);
    ioWriteF32(nv->filter, 1.6f);
    ioWriteU8(nv->lin_low, 0);
    ioWriteU8(nv->lin_high, kLinHighest);
    // Slope 1 and offset 0 leave the input unchanged. ADJ_ABORT reloads this stored pair, so it
    // must be a valid line even before the first adjustment.
    ioWriteF32(nv->ip_adjust_slope, 1.0f);
    ioWriteF32(nv->ip_adjust_offset, 0.0f);
    ioWriteF32(nv->offset, 0.0f);
    ioWriteU8(nv->ip_adjust_state, 0);
    ioWriteU8(nv->scale_type, 0);
    ioWriteU8(nv->major_div, 10);
    ioWriteU8(nv->minor_div, 1);
    ioWriteText(nv->open_string, std::size(nv->open_string), "Open");
    ioWriteText(nv->closed_string, std::size(nv->closed_string), "Closed");
    io_module_set_ai_sensor_brk_rsp_limits(ram, nv);
}

// Answers 1 when the rule's condition holds for the stored configuration, else 0. Rules 26 to 36
// have no case and get 1 from the default; other unlisted numbers get 0.
u8 AI_FB_AvailAlt(u16 rule, IoRam*, IoNv* nv, u8, u8) {
    using namespace ioai;
    const u8 type = nv->type_in;
    const bool on = type != IN_OFF;
    const bool thermocouple = type == IN_THERMOCOUPLE;
    const bool linear = type == IN_MA || type == IN_MV || type == IN_HIZMV || type == IN_V || type == IN_OHMS;
    switch (rule) {
        case 1:
        case 2:
        case 8:
        case 57:
        case 58: return 1;
        case 5:
        case 6:
        case 7:
        case 16:
        case 22: return on ? 1 : 0;
        case 11:
        case 20: return offOrTest(type) ? 0 : 1;
        case 12: return nv->module_expected != KIND_AI8_RT ? 1 : 0;
        case 13: return nv->module_expected == KIND_AI8_RT ? 1 : 0;
        case 17: return type == IN_TEST ? 1 : 0;
        case 18: return linear ? 1 : 0;
        case 21:
            // For the electrical types the curve decides: IN_V with curve 29 (linear) gives 0,
            // with curve 6 it gives 1. Thermocouples and RTDs give 1 with any curve.
            return thermocouple || isRtd(type) || ((linear || type == IN_POT) && !normalised(nv->lin_type)) ? 1 : 0;
        case 23:
        case 37: return thermocouple ? 1 : 0;
        case 24: return thermocouple && nv->cj_type == CJ_EXTERNAL ? 1 : 0;
        case 25: return thermocouple && nv->cj_type == CJ_REMOTE ? 1 : 0;
        // Bit 0 is set when ADJ_APPLY stores a good line and cleared by a failed apply or a
        // removal.
        case 38: return !offOrTest(type) && (nv->ip_adjust_state & 1u) != 0 ? 1 : 0;
        default: return rule >= 26 && rule <= 36 ? 1 : 0;
    }
}

// A case that breaks out of the switch changes what the point measures and goes on to the new
// set-up at the end. One that returns inside the switch leaves the running measurement and its
// value alone.
u8 AI_FB_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source) {
    using namespace ioai;
    switch (rule) {
        case 8:
            // Span A follows the scale, so it is copied before the check.
            ioWriteF32(nv->span_low_a, nv->scale_low);
            ioWriteF32(nv->span_high_a, nv->scale_high);
            IO_Module_Check_Span(nv, source);
            break;
        case 26: typeChanged(ram, nv, source); break;
        case 27:
            // A normalised curve works on the input range, so the scale returns to it. Other
            // curves leave the scale as it is.
            if (normalised(nv->lin_type)) {
                writeScale(nv, nv->input_low, nv->input_high, 0);
                IO_Module_Check_Span(nv, source);
            }
            break;
        case 29:
            if (nv->lin_type != kLinLinear) writeTemperatureUnits(nv, source);
            break;
        case 30:
            writeScale(nv, nv->range_low, nv->range_high, 0);
            IO_Module_Check_Span(nv, source);
            break;
        case 31: writeTemperatureUnits(nv, source); break;
        // Nothing else stored depends on these, but the point still needs the new set-up below.
        case 28:
        case 32:
        case 33:
        case 34:
        case 35:
        case 36: break;
        case 57: IO_Module_Check_Span(nv, source); return 1;
        case 58: IO_Module_Check_Zone(nv, source); return 1;
        default: return 1;
    }
    // From the change on, the value shown is not one of this configuration: no good value until
    // the driver measures with the new one.
    ram->push_request = 1;
    // AI_FB_execute finds the request on its next run and reports this same pair while it sets up,
    // so the point does not jump between two states in the meantime.
    ram->pv = 0.0f;
    ram->pv_status = PV_RANGING;
    return 1;
}
