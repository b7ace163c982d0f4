// The digital output channel (RLY8 points): the wired "PV" input switches the relay at 0.5,
// inverted on request; relays are off while the engine holds outputs.
#include "io_module_internal.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_data.h"

namespace {

// "Output" shows what the module is driven to: nothing while the driver reports it failed or not
// yet running.
void setRelay(IoRam* ram, u8 on) {
    qioQ5100DOOOSetState(ioSystem(), ram->module, ram->point, on);
    const u32 status = qioQ5100DOGetStatus(ioSystem(), ram->module, ram->point);
    ram->output = status == QIO_DO_MODULE_FAILED || status == QIO_DO_NOT_RUNNING ? 0 : on;
}

}  // namespace

void DO_FB_execute(u8 flags, IoRam* ram, IoNv* nv) {
    // The relay follows the input's value whatever its status; the status is shown on "PV".
    if (!ioInputWired(ram)) ram->pv_in_status = IO_PV_OK;
    ram->pv = ram->pv_in;
    ram->pv_status = ram->pv_in_status;
    const bool held = (flags & IO_MODE_HELD) != 0 && (flags & IO_MODE_FACTORY) == 0;
    const u8 invert = nv->invert & 1u;
    if (ram->beyond_backplane != 0) {
        ram->output = 0;
    } else if (ram->push_request != 0) {
        qioQ5100DOSetMode(ioSystem(), ram->module, ram->point, QIO_DO_ON_OFF);
        setRelay(ram, held ? 0 : invert);
        ram->push_request = 0;
    } else if (held) {
        setRelay(ram, 0);
    } else {
        const bool on = ram->pv_in >= 0.5f;
        setRelay(ram, on != (invert != 0) ? 1 : 0);
    }
    ioRunAlarms(ram, nv, ram->pv, ram->pv_status);
}

void DO_FB_cold_start(IoRam*, IoNv* nv) { ioDigitalColdStart(nv); }

u8 DO_FB_AvailAlt(u16 rule, IoRam*, IoNv*, u8, u8) { return ioRuleIn(rule, {1, 2, 3, 9, 10, 54, 57, 58}) ? 1 : 0; }

// The digital output's effects are the digital input's: DI_FB_Effects serves both sets.
const IoFunctionSet DO_FB{DO_FB_execute, DO_FB_cold_start, DO_FB_AvailAlt, DI_FB_Effects};
