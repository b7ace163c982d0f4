// The digital input channel (DI16 points): the driver's published state, inverted on request, as
// "PV" 1.0 / 0.0, with a change that came and went between two cycles shown for one cycle.
#include "io_module_internal.h"
#include "io_spi/io_data.h"

// Reads a digital input from the driver's record and publishes it as a PV of 1.0 or 0.0 with a
// status. DI_FB_execute first deals with a missing or wrong module, then with a pending push, and
// only then reads the state. DI_FB_Effects requests that push, and the next execute carries it
// out. Alarms run last on every path, on whatever PV and status then stand.
constexpr u32 kInputDebounceUs = 62500;

void DI_FB_execute(u8, IoRam* ram, IoNv* nv) {
    if (ram->beyond_backplane != 0 || ram->mismatch != 0) {
        ram->pv_status = IO_PV_HW_ERROR;
        ram->pv = IO_PV_FAILED;
    } else if (ram->push_request != 0) {
        // The push takes the place of reading for this cycle: PV is 0.0 and pv_status keeps its
        // earlier value.
        qioQ5100DISetDebounceTimeuS(ioSystem(), ram->module, ram->point, kInputDebounceUs);
        ram->pv = 0.0f;
        ram->push_request = 0;
    } else if (QioDiDataRecord* r = qioQ5100DIGetDataPtr(ioSystem(), ram->module, ram->point)) {
        switch (r->status.load()) {
            case QIO_DI_FAILED:  // the module stopped answering: its last state is no value
                ram->pv = IO_PV_FAILED;
                ram->pv_status = IO_PV_HW_ERROR;
                break;
            case QIO_DI_RESET:
                ram->pv = 0.0f;
                ram->pv_status = IO_PV_NO_DATA;
                break;
            case QIO_DI_DEBOUNCE_RANGE:
                ram->pv = 0.0f;
                ram->pv_status = IO_PV_BAD_RANGE;
                break;
            default: {
                // A pulse that came and went leaves state 0 with the latch set, and shows as on
                // for one cycle. previous_on is then 1, so a latch in the following cycle is
                // ignored and the off state gets shown.
                const bool latched = r->changeLatch != 0 && ram->previous_on == 0;
                r->changeLatch = 0;
                const bool on = r->state != 0 || latched;
                const bool invert = (nv->invert & 1u) != 0;
                ram->pv = on != invert ? 1.0f : 0.0f;
                // Holds the state before inversion, since the latch test above compares module
                // states and not PV.
                ram->previous_on = on ? 1 : 0;
                ram->pv_status = IO_PV_OK;
                break;
            }
        }
    }
    ioRunAlarms(ram, nv, ram->pv, ram->pv_status);
}

void DI_FB_cold_start(IoRam*, IoNv* nv) {
    ioDigitalColdStart(nv);
    ioWriteText(nv->open_string, std::size(nv->open_string), "Open");
    ioWriteText(nv->closed_string, std::size(nv->closed_string), "Closed");
}

u8 DI_FB_AvailAlt(u16 rule, IoRam*, IoNv*, u8, u8) { return ioRuleIn(rule, {1, 2, 5, 9, 10, 55, 57, 58}) ? 1 : 0; }

u8 DI_FB_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source) {
    // The digital output set uses this function too; there the push sends the output mode again.
    if (rule == 10) ram->push_request = 1;
    if (rule == 57) IO_Module_Check_Span(nv, source);
    if (rule == 58) IO_Module_Check_Zone(nv, source);
    return 1;
}

// Defaults shared by the digital inputs and outputs. The spans are 0..1 because PV takes only
// those two values.
void ioDigitalColdStart(IoNv* nv) {
    ioWriteU8(nv->pv_format, 0);
    ioWriteU8(nv->resolution, 0);
    ioWriteU8(nv->invert, 0);
    ioWriteF32(nv->span_low_a, 0.0f);
    ioWriteF32(nv->span_high_a, 1.0f);
    ioWriteF32(nv->span_low_b, 0.0f);
    ioWriteF32(nv->span_high_b, 1.0f);
    ioWriteText(nv->units, std::size(nv->units), " ");
}

const IoFunctionSet DI_FB{DI_FB_execute, DI_FB_cold_start, DI_FB_AvailAlt, DI_FB_Effects};
