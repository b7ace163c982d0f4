// The analogue output channel (AO2 points): scales the wired "PV" input onto the output range,
// applies the output adjustment and sends the demand; runs the output adjust procedure.
#include <cmath>
#include "io_module_internal.h"
#include "io_spi/io_data.h"

namespace {

// Working values of the output adjust procedure in the point's adjust array.
constexpr int kMeasured = 0;
constexpr int kFirst = 1;
constexpr int kSecond = 2;
constexpr int kSlope = 5;
constexpr int kOffset = 6;

// ADJ_START and ADJ_SECOND stay set, and their step repeats each cycle until the command changes.
// ADJ_APPLY, ADJ_REMOVE and ADJ_ABORT act once and fall back to ADJ_NONE.
enum AdjustCommand : u8 { ADJ_NONE = 0, ADJ_START = 1, ADJ_SECOND = 2, ADJ_APPLY = 3, ADJ_REMOVE = 4, ADJ_ABORT = 5 };

constexpr f32 kMillivoltsPerVolt = 1000.0f;

// Output type 0 means volts; every other value is handled as milliamps.
bool volts(const IoNv* nv) { return nv->type_out == 0; }

// The value comes in V or mA, and the driver takes voltage in mV: 5 V is sent as 5000, matching
// the 0..10000 range configured in AO_FB_execute.
void sendDemand(const IoRam* ram, f32 value, bool inVolts) {
    qioQ5100AOSetDemand(ioSystem(), ram->module, ram->point, inVolts ? value * kMillivoltsPerVolt : value);
}

// Both copies change together: the RAM pair is what the output path multiplies by, and the NV pair
// is what the next configuration cycle loads back into it.
void storeAdjustment(IoRam* ram, IoNv* nv, f32 slope, f32 offset, u8 state) {
    ram->adjust[kSlope] = slope;
    ram->adjust[kOffset] = offset;
    ioWriteF32(nv->op_adjust_slope, slope);
    ioWriteF32(nv->op_adjust_offset, offset);
    ioWriteU8(nv->op_adjust_state, state);
}

// One step of the output adjust procedure; true while it owns the output.
bool adjustStep(IoRam* ram, IoNv* nv) {
    const bool v = volts(nv);
    // The two test points: 2 and 10 V, or 4 and 20 mA.
    const f32 low = v ? 2.0f : 4.0f;
    const f32 high = v ? 10.0f : 20.0f;
    switch (ram->adjust_command) {
        case ADJ_NONE: return false;
        case ADJ_START:
            // Only the working pair becomes neutral. The stored pair stays in NV, from where
            // ADJ_ABORT brings it back.
            ram->adjust[kSlope] = 1.0f;
            ram->adjust[kOffset] = 0.0f;
            // Copied again each cycle, so the last reading entered before the command moves on is
            // the one that counts.
            ram->adjust[kFirst] = ram->adjust[kMeasured];
            // Sent without the adjustment, because the procedure has to measure the raw error of
            // the output.
            sendDemand(ram, low, v);
            break;
        case ADJ_SECOND:
            ram->adjust[kSecond] = ram->adjust[kMeasured];
            sendDemand(ram, high, v);
            break;
        case ADJ_APPLY: {
            const f32 first = ram->adjust[kFirst];
            const f32 second = ram->adjust[kSecond];
            // Equal or unreadable measurements give no line: the stored adjustment stays.
            if (std::isfinite(first) && std::isfinite(second) && first != second) {
                // Finds the line that turns the readings back into the test points. In volts,
                // readings of 2.1 and 9.9 give slope 8 / 7.8 = 1.0256 and offset (21 - 19.8) /
                // -7.8 = -0.1538; 2.1 then maps to 2 and 9.9 to 10.
                storeAdjustment(ram, nv, (high - low) / (second - first),
                                (high * first - low * second) / (first - second), 1);
            }
            ram->adjust_command = ADJ_NONE;
            break;
        }
        case ADJ_REMOVE:
            storeAdjustment(ram, nv, 1.0f, 0.0f, 0);
            ram->adjust_command = ADJ_NONE;
            break;
        case ADJ_ABORT:
            ram->adjust[kSlope] = nv->op_adjust_slope;
            ram->adjust[kOffset] = nv->op_adjust_offset;
            ram->adjust_command = ADJ_NONE;
            break;
        default: break;
    }
    // Also true in the cycle that applies, removes or aborts, so no normal demand is sent until
    // the next one.
    return true;
}

// The output's health as "Measured Value" shows it, from the driver's status of the output.
u8 outputStatus(u32 driverStatus) {
    switch (driverStatus) {
        case 0: return IO_PV_OK;
        case 2: return IO_PV_ABOVE_RANGE;
        case 3: return IO_PV_BELOW_RANGE;
        case 4: return IO_PV_BAD_RANGE;
        case 5:
        case 8: return IO_PV_NO_DATA;
        // Any status not listed, 1 included, counts as a hardware error.
        default: return IO_PV_HW_ERROR;
    }
}

}  // namespace

void AO_FB_execute(u8 flags, IoRam* ram, IoNv* nv) {
    // A configuration cycle reloads the stored adjustment and drops a procedure in progress.
    if ((flags & IO_MODE_CONFIG_CYCLE) != 0) {
        ram->adjust[kSlope] = nv->op_adjust_slope;
        ram->adjust[kOffset] = nv->op_adjust_offset;
        ram->adjust_command = ADJ_NONE;
    }
    // An unwired input counts as good, whatever status is left in pv_in_status.
    const u8 inputStatus = ioInputWired(ram) ? ram->pv_in_status : IO_PV_OK;
    const f32 input = ram->pv_in;
    ram->pv_status = inputStatus;
    ram->pv = input;

    const f32 scaleLow = nv->scale_low, scaleHigh = nv->scale_high;
    const f32 outLow = nv->output_low, outHigh = nv->output_high;
    // A bad input is replaced by the fallback, which is in PV units and goes through the same
    // scaling.
    const f32 x = inputStatus == IO_PV_OK ? input : static_cast<f32>(nv->fallback_pv);
    f32 out = 0.0f;
    // PV 25 on a scale of 0..100 with an output of 4..20 mA gives 0.25 * 16 + 4 = 8 mA. Equal
    // scale ends would divide by zero, so the sum is skipped.
    if (scaleLow != scaleHigh) out = (x - scaleLow) / (scaleHigh - scaleLow) * (outHigh - outLow) + outLow;
    // A value that is no number must not reach the module: the output goes to 0.0.
    const bool finite = std::isfinite(out);
    if (!finite) out = 0.0f;

    f32 reported = 0.0f;
    u8 status = IO_PV_HW_ERROR;
    // Beyond the backplane the driver is not called; the measured value is 0 with a hardware
    // error.
    if (ram->beyond_backplane == 0) {
        if (adjustStep(ram, nv)) {
            reported = out;
            status = outputStatus(qioQ5100AOGetStatus(ioSystem(), ram->module, ram->point));
        } else {
            // The output range may be reversed, such as 20..4 mA, so its ends are sorted before
            // limiting.
            const f32 top = outLow > outHigh ? outLow : outHigh;
            const f32 bottom = outLow > outHigh ? outHigh : outLow;
            out = out > top ? top : out < bottom ? bottom : out;
            // The adjustment follows the limits, so the demand may pass the range end slightly:
            // with slope 1.0256 and offset -0.1538, 10 V is sent as about 10.1 V.
            f32 value = out * ram->adjust[kSlope] + ram->adjust[kOffset];
            if (!std::isfinite(value)) value = 0.0f;
            const bool v = volts(nv);
            if (v) {
                qioQ5100AOSetConfiguration(ioSystem(), ram->module, ram->point, QIO_AO_VOLTAGE, 0.0, 10000.0);
            } else {
                qioQ5100AOSetConfiguration(ioSystem(), ram->module, ram->point, QIO_AO_CURRENT, 0.0, 20.0);
            }
            ram->volts = v ? 1 : 0;
            // Holding comes after the adjustment, so the demand is exactly 0 and the offset cannot
            // shift it. Factory mode is exempt.
            if ((flags & IO_MODE_HELD) != 0 && (flags & IO_MODE_FACTORY) == 0) value = 0.0f;
            sendDemand(ram, value, v);
            reported = value;
            status = outputStatus(qioQ5100AOGetStatus(ioSystem(), ram->module, ram->point));
        }
    }
    // A wrong module or a value that was no number overrides the status the driver gave.
    if (ram->mismatch != 0 || !finite) status = IO_PV_HW_ERROR;
    ram->measured = reported;
    ram->measured_status = status;
    // The alarms watch the input as received, not the fallback or the output.
    ioRunAlarms(ram, nv, input, inputStatus);
}

void AO_FB_cold_start(IoRam* ram, IoNv* nv) {
    ioWriteU8(nv->type_out, 0);
    ioWriteU8(nv->op_adjust_state, 0);
    ioWriteU8(nv->pv_format, 0);
    ioWriteU8(nv->resolution, 1);
    // Must agree with type_out 0 above: volts, 0..10.
    ram->op_high_limit = 10.0f;
    ioWriteF32(nv->output_low, 0.0f);
    ioWriteF32(nv->output_high, 10.0f);
    ioWriteF32(nv->scale_low, 0.0f);
    ioWriteF32(nv->scale_high, 100.0f);
    ioWriteF32(nv->fallback_pv, 0.0f);
    ioWriteF32(nv->span_low_a, 0.0f);
    ioWriteF32(nv->span_high_a, 100.0f);
    ioWriteF32(nv->span_low_b, 0.0f);
    ioWriteF32(nv->span_high_b, 100.0f);
    ioWriteF32(nv->op_adjust_slope, 1.0f);
    ioWriteF32(nv->op_adjust_offset, 0.0f);
    ioWriteText(nv->units, std::size(nv->units), " ");
}

u8 AO_FB_AvailAlt(u16 rule, IoRam*, IoNv* nv, u8, u8) {
    // Rule 41 is open only while an adjustment is stored.
    if (rule == 41) return nv->op_adjust_state & 1u;
    return ioRuleIn(rule, {1, 2, 3, 4, 6, 7, 8, 11, 14, 40, 42, 43, 44, 45, 57, 58}) ? 1 : 0;
}

u8 AO_FB_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source) {
    switch (rule) {
        case 8:
            // Span A takes over the new scale before the check, which then sees the final values.
            ioWriteF32(nv->span_low_a, nv->scale_low, source);
            ioWriteF32(nv->span_high_a, nv->scale_high, source);
            IO_Module_Check_Span(nv, source);
            break;
        case 40: {
            // Rule 40 resets the output range to the full width of the current type, 0..10 V or
            // 0..20 mA, replacing limits set earlier.
            const f32 top = volts(nv) ? 10.0f : 20.0f;
            ram->op_high_limit = top;
            ioWriteF32(nv->output_low, 0.0f);
            ioWriteF32(nv->output_high, top);
            break;
        }
        case 57: IO_Module_Check_Span(nv, source); break;
        case 58: IO_Module_Check_Zone(nv, source); break;
        default: break;
    }
    return 1;
}

const IoFunctionSet AO_FB{AO_FB_execute, AO_FB_cold_start, AO_FB_AvailAlt, AO_FB_Effects};
