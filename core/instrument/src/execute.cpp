// The instrument block's per-cycle step: USB LEDs, the pending restart, status fields, the upgrade
// start, the adjustment live values, module status and the adoption of fitted modules.
#include <atomic>

#include "access/security_services.h"
#include "blockgen/qv_instrument.h"
#include "clock/clock_step.h"
#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "instrument/instrument_records.h"
#include "instrument/io_fitting.h"
#include "model/instances.h"
#include "param/rules.h"
#include "param/seams.h"
#include "systime/system_ticks.h"
#include "wiring/wiring.h"

namespace {

constexpr u8 kLedUsb = 8;
constexpr u8 kLedUsbOvercurrent = 9;
constexpr u8 kLedOff = 0;
constexpr u8 kLedOn = 1;
constexpr u8 kLedFlashing = 2;
constexpr u8 kRestartCycles = 8;  // the board restarts in the ninth cycle after the request
constexpr u8 kUpgradeFailed = 3;
constexpr u8 kEngineerLevel = 3;
constexpr u8 kUiConfigMode = 2;
constexpr u8 kModules = 16;
constexpr u8 kInputsPerModule = 8;
constexpr u8 kOutputsPerModule = 2;
constexpr u8 kInputValueBytes = 8;  // f32, status byte, 3 spare
constexpr u8 kNoData = 9;

// The restart countdown: only the engine task touches it.
u8 g_restart_countdown = kRestartCycles;

const InstrumentHooks& hooks() { return instrument_hooks(); }

// Idle until a restart is pending. The first eight calls then take the countdown from 8 to 0 and
// the ninth calls reset_now. Neither the flag nor the count changes after that, so reset_now is
// called again each cycle until the board goes down.
void restart_step() {
    if (g_cstart_pending.load() == 0) return;
    if (g_restart_countdown > 0) {
        --g_restart_countdown;
    } else if (hooks().reset_now != nullptr) {
        hooks().reset_now();
    }
}

void upgrade_step(qv_instrument_ram_t* r) {
    // Without an upgrade task nothing would ever copy, fail and release the lock: a request fails
    // at once and locks nothing, and its status stays until the next initialisation.
    const bool task = hooks().upgrade_initiate != nullptr && hooks().upgrade_copy_status != nullptr;
    if (r->initiate != 0) {
        // Cleared before anything else, so one request starts one upgrade and is not repeated on
        // the next cycle.
        r->initiate = 0;
        if (!task) {
            r->upgrade_copy_status = kUpgradeFailed;
            return;
        }
        // The lock is taken before the task starts, so parameters are already held when copying
        // begins.
        lock_all_parameters_for_device_upgrade(1);
        hooks().upgrade_initiate();
    }
    if (!task) return;
    r->upgrade_copy_status = hooks().upgrade_copy_status();
    // Only a failed copy releases the lock here. Checking that the lock is held keeps the release
    // from being repeated on every cycle for which the status stays failed.
    if (r->upgrade_copy_status == kUpgradeFailed && get_parameter_lock_status() != 0) {
        lock_all_parameters_for_device_upgrade(0);
    }
}

// In state 2 each cycle reads all 128 adjusted flags again and uses up one refresh, so the flags
// stop updating when ip_adj_refresh reaches 0. In states 4 and 5 the live values are read every
// cycle with no such limit.
void input_adjust_step(qv_instrument_ram_t* r) {
    if (r->ip_adj_state == 2 && r->ip_adj_refresh > 0) {
        for (u8 m = 0; m < kModules; ++m) {
            for (u8 c = 0; c < kInputsPerModule; ++c) {
                r->ip_adjusted[m * kInputsPerModule + c] =
                    hooks().input_adjusted != nullptr ? hooks().input_adjusted(m, c) : 0;
            }
        }
        --r->ip_adj_refresh;
    } else if (r->ip_adj_state == 4 || r->ip_adj_state == 5) {
        for (u8 m = 0; m < kModules; ++m) {
            for (u8 c = 0; c < kInputsPerModule; ++c) {
                f32 value = 0.0f;
                // Without an input_pv hook the slot shows 0.0 with the no-data status, so the zero
                // is not taken for a measurement.
                u8 status = kNoData;
                if (hooks().input_pv != nullptr) hooks().input_pv(m, c, &value, &status);
                // Slots run module by module: module 2, channel 3 is entry 19 and starts at byte
                // 152. The value takes bytes 0 to 3 in big-endian order, the status byte 4, and
                // the last three are left alone.
                u8* slot = &r->ip_value[(m * kInputsPerModule + c) * kInputValueBytes];
                store_be<f32>(slot, value);
                slot[4] = status;
            }
        }
    }
}

// State 2 works as for the inputs, with two outputs per module. In states 4 and 5 data flows the
// other way: the measured output held in RAM is handed to the hook every cycle for the one
// selected module and channel.
void output_adjust_step(qv_instrument_ram_t* r) {
    if (r->op_adj_state == 2 && r->op_adj_refresh > 0) {
        for (u8 m = 0; m < kModules; ++m) {
            for (u8 o = 0; o < kOutputsPerModule; ++o) {
                r->op_adjusted[m * kOutputsPerModule + o] =
                    hooks().output_adjusted != nullptr ? hooks().output_adjusted(m, o) : 0;
            }
        }
        --r->op_adj_refresh;
    } else if ((r->op_adj_state == 4 || r->op_adj_state == 5) && hooks().set_output_measured != nullptr) {
        hooks().set_output_measured(r->op_adj_module, r->op_adj_channel, r->op_measured_output);
    }
}

void module_status_step(qv_instrument_ram_t* r) {
    // The process words to be written last only while a calibration command is active; with none,
    // they are zeroed every cycle.
    if (r->cal_command == 0) {
        for (auto& w : r->write_process_word) w = 0;
    }
    // The base size is capped at 16 so that a larger value cannot index past the slot arrays.
    // Entries beyond a smaller base keep what they held.
    const u8 slots = r->base_size < kModules ? r->base_size : kModules;
    for (u8 slot = 0; slot < slots; ++slot) {
        const u16 word = hooks().module_process_word != nullptr ? hooks().module_process_word(slot) : 0;
        r->mod_process_word[slot] = static_cast<i16>(word);
        const int major = hooks().module_major_version != nullptr ? hooks().module_major_version(slot) : 0;
        const int minor = hooks().module_minor_version != nullptr ? hooks().module_minor_version(slot) : 0;
        // Shown in full: version 3.10 reads 310.
        r->mod_software_version[slot] = static_cast<i16>(major * 100 + minor);
    }
}

}  // namespace

void instrument_block::reset_restart_countdown() { g_restart_countdown = kRestartCycles; }

void monitorUsbLeds() {
    if (hooks().set_led == nullptr) return;
    const bool inserted = hooks().usb_inserted != nullptr && hooks().usb_inserted();
    if (!inserted) {
        // Pulling the stick drops any count still raised, so the next one inserted starts with a
        // steady LED. A late clearUsbFlash is harmless because it stops at zero.
        instrument_block::reset_usb_activity();
        hooks().set_led(kLedUsb, kLedOff);
    } else {
        hooks().set_led(kLedUsb, instrument_block::usb_activity() > 0 ? kLedFlashing : kLedOn);
    }
    const bool overcurrent = hooks().usb_overcurrent != nullptr && hooks().usb_overcurrent();
    hooks().set_led(kLedUsbOvercurrent, overcurrent ? kLedOn : kLedOff);
}

// Runs one engine cycle. The mode bits are handled first, so RAM is initialised before the later
// steps read it or publish into it, and a cycle may carry both bits.
void qv_instrument_execute(u8 mode, u8* ram, u8* nv, u8* /*class_nv*/, u8 /*instance*/) {
    auto* r = reinterpret_cast<qv_instrument_ram_t*>(ram);
    if ((mode & FBLOCK_MODE_START) != 0) {
        r->prevIM = 0;
        r->user_id[0] = 0;
    }
    if ((mode & FBLOCK_MODE_CONFIG) != 0) instrument_initialise_ram_data(ram, nv);
    monitorUsbLeds();
    // A missing hook means not authorised, and availability rule 616 then answers 0.
    r->factory_comms_enabled = hooks().factory_comms_authorised != nullptr && hooks().factory_comms_authorised();
    instrument_block::set_diagnostics_enabled(r, hooks().diagnostics_mode != nullptr && hooks().diagnostics_mode());
    restart_step();
    r->engineer_pass_not_set = instrument_in_lockdown() ? 1 : 0;
    f64 utc_ms = 0.0;
    ticks_to_utc(&utc_ms, get_ticks());
    // The clock step takes seconds; dividing as f64 keeps the fraction of a second.
    instrument_block::clock_step(utc_ms / 1000.0);
    // One call fills all three entries: the returned value goes in the first and the other two are
    // written through the pointers.
    r->wiring_mode[0] = exe_Get_Wiring_Mode(&r->wiring_mode[1], &r->wiring_mode[2]);
    r->line_voltage = 0.0f;
    upgrade_step(r);
    input_adjust_step(r);
    output_adjust_step(r);
    r->ui_im = velk_ui_access_level() == kEngineerLevel ? kUiConfigMode : 0;
    module_status_step(r);
    // Repeated every cycle, so a module plugged into a slot that expects nothing is adopted
    // without a restart.
    instrument_QV_IO_Module_Initialise(ram, nv);
}
