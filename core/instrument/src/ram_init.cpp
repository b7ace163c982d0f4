// Start-up values of the RAM record.
#include <cstring>

#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "instrument/instrument_records.h"
#include "instrument/io_fitting.h"
#include "model/instances.h"
#include "param/passwords.h"

namespace {

// In hexadecimal 579 is 0x243, the digits of the "V2.43" text that start_identity sets beside it,
// so the two must change together.
constexpr i32 kVersionNative = 579;
constexpr i32 kTypeNative = 59280;
constexpr i16 kCompanyId = 1280;
constexpr u8 kMaxMode = 2;
constexpr u8 kGroups = 30;
constexpr u8 kWiringClass = 0x09;
constexpr i16 kWiresPerInstance = 125;
constexpr u8 kAdjustRefreshCycles = 5;
constexpr u8 kOutputAdjustIdle = 2;
// Private address the FTP upgrade source starts with until the user sets the server.
constexpr const char* kDefaultServerAddress = "192.168.1.100";

// Module fitted bytes are cleared once after power-up, before the first adoption.
bool g_first_call = true;

// The bootrom text and the base size come from optional hooks. With a null hook the text is
// "V1.00" and the size is INSTRUMENT_SLOTS, so a build that installs neither still starts with
// usable values.
void start_identity(qv_instrument_ram_t* r) {
    const InstrumentHooks& hooks = instrument_hooks();
    r->version_native = kVersionNative;
    instrument_block::set_ram_text(r->version, "V2.43");
    instrument_block::set_ram_text(r->bootrom, hooks.bootrom_version != nullptr ? hooks.bootrom_version() : "V1.00");
    r->company_id = kCompanyId;
    r->type_native = kTypeNative;
    r->type = 1;
    r->base_size = hooks.max_modules != nullptr ? hooks.max_modules() : INSTRUMENT_SLOTS;
}

void start_login_fields(qv_instrument_ram_t* r) {
    r->default_security = 0;
    r->default_ssl = 0;
    r->generate_cert = 0;
    r->clone_mode = 0;
    r->max_im = kMaxMode;
    r->password[0] = 0;
    r->status = 0;
    r->signing_status = 0;
    r->failed_logins = 0;
    r->password_expires = 0;
    r->reset_login_timeout = 0;
    r->factory_comms_enabled = 0;
    instrument_block::set_diagnostics_enabled(r, false);
    r->engineer_pass_not_set = 1;
    r->number_groups = kGroups;
    r->cfr21 = 1;
    r->batch_enabled = 1;
    r->security_manager_enabled = 1;
    r->audit_trail_enabled = 1;
}

// Every initialisation puts these fields back, so a server, account or path held in RAM from
// before the call is replaced by the defaults.
void start_upgrade(qv_instrument_ram_t* r) {
    r->initiate = 0;
    r->upgrade = 0;
    r->upgrade_copy_status = 0;
    instrument_block::set_ram_text(r->server_ip, kDefaultServerAddress);
    instrument_block::set_ram_text(r->account_username, "anonymous");
    for (auto& c : r->account_password) c = 0;
    instrument_block::set_ram_text(r->source_path, "release");
}

// The input and output halves start in different states, 0 and kOutputAdjustIdle (2), so one test
// for a resting state does not fit both.
void start_adjustment(qv_instrument_ram_t* r) {
    // Input: "Remove IP Adjust" keeps its value.
    r->ip_adj_state = 0;
    r->ip_adj_refresh = kAdjustRefreshCycles;
    r->ip_apply_adjust = 0;
    r->ip_remove_adjust = 0;
    // sizeof gives the length of the whole field here only because these members are arrays; as
    // pointers they would be cleared for a pointer's size.
    std::memset(r->ip_adjusted, 0, sizeof r->ip_adjusted);
    std::memset(r->ip_selected, 0, sizeof r->ip_selected);
    r->ip_start_adjust = 0;
    r->ip_confirm_low = 0;
    r->ip_confirm_high = 0;
    r->ip_abort = 0;
    r->ip_low_target = 0.0f;
    r->ip_high_target = 0.0f;
    // Output: the output "Abort" keeps its value.
    r->op_adj_state = kOutputAdjustIdle;
    r->op_adj_module = 0;
    r->op_adj_channel = 0;
    r->op_adj_refresh = kAdjustRefreshCycles;
    std::memset(r->op_adjusted, 0, sizeof r->op_adjusted);
    r->op_apply_adjust = 0;
    r->op_remove_adjust = 0;
    std::memset(r->op_selected, 0, sizeof r->op_selected);
    r->op_start_adjust = 0;
    r->op_remove_op_adjust = 0;
    r->op_output = 0;
    r->op_measured_output = 0.0f;
    r->op_confirm_low = 0;
    r->op_confirm_high = 0;
}

// Range, step and command go back to 0 together with the points and process words, so a repeated
// initialisation does not leave a command beside cleared data.
void start_calibration(qv_instrument_ram_t* r) {
    for (auto& w : r->mod_process_word) w = 0;
    for (auto& v : r->mod_software_version) v = 0;
    std::memset(r->cal_mod, 0, sizeof r->cal_mod);
    for (auto& w : r->write_process_word) w = 0;
    for (auto& p : r->cal_point) p = 0.0f;
    r->cal_range = 0;
    r->cal_step = 0;
    r->cal_command = 0;
}

}  // namespace

// The arguments are the raw bytes of the instrument's RAM and NV records. Both are read through
// the record types without a check, so neither may be null.
void instrument_initialise_ram_data(u8* ram, u8* nv) {
    auto* r = reinterpret_cast<qv_instrument_ram_t*>(ram);
    auto* n = reinterpret_cast<qv_instrument_nv_t*>(nv);
    initialise_RAM_passwords();
    start_identity(r);
    start_login_fields(r);
    // With the steriliser enabled, batch scope is forced to 1 in the stored record. The last
    // argument is the source, not the value.
    if (n->enable_steriliser != 0) instrument_block::nv_write_u8(&n->batch_scope, 1, 0);
    instrument_clear_factpass();
    // Four instances give 4 * 125 = 500 wires. The product is narrowed to i16, which holds up to
    // 262 instances (32750).
    r->max_wires = static_cast<i16>(GetMaxInstances(kWiringClass) * kWiresPerInstance);
    start_upgrade(r);
    start_adjustment(r);
    start_calibration(r);
    const InstrumentHooks& hooks = instrument_hooks();
    r->micro_board_issue = hooks.board_version != nullptr ? hooks.board_version() : 1;
    // Later calls skip this, so the fitted bytes survive a repeated initialisation.
    if (g_first_call) {
        std::memset(r->module_fitted, 0, sizeof r->module_fitted);
        g_first_call = false;
    }
    // Must stay after the clear above, which on the first call would wipe any fitted byte set
    // here.
    instrument_QV_IO_Module_Initialise(ram, nv);
    r->clone_load = 0;
}

// Runs the start-up on instance 0, the one instance whose records instrument_ram and instrument_nv
// look up.
void qv_instrument_init() {
    instrument_initialise_ram_data(reinterpret_cast<u8*>(instrument_ram()), reinterpret_cast<u8*>(instrument_nv()));
}
