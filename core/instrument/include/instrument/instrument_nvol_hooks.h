#pragma once
// The instrument's part of the storage layer's hook table, and of the parameter database's. Start-up includes this (it
// links both libraries) and fills the table before it installs it with nvol::set_hooks.
#include "instrument/instrument.h"
#include "nvol/nvol.h"
#include "nvol/nvol_hooks.h"
#include "param/seams.h"

inline void instrument_fill_nvol_hooks(NvolHooks& hooks) {
    hooks.instrument_security_parameter = instrument_security_parameter;
    hooks.instrument_ignored_security_parameter = instrument_ignored_security_parameter;
    // The counters are the i32 parameters "Config Rev" and "Security Rev"; the store counts in u32.
    hooks.instrument_get_config_revision = [] { return static_cast<u32>(instrument_get_config_revision()); };
    hooks.instrument_set_config_revision = [](u32 r) { instrument_set_config_revision(static_cast<i32>(r)); };
    hooks.instrument_get_security_revision = [] { return static_cast<u32>(instrument_get_security_revision()); };
    hooks.instrument_set_security_revision = [](u32 r) { instrument_set_security_revision(static_cast<i32>(r)); };
    hooks.instrument_get_epoch_seconds = instrument_get_epoch_seconds;
    hooks.instrument_is_process_byte_write_req = instrument_is_process_byte_write_req;
    hooks.instrument_get_process_byte = instrument_get_process_byte;
    hooks.instrument_set_process_byte_write_req_flag = instrument_set_process_byte_write_req_flag;
    hooks.instrument_set_process_byte = instrument_set_process_byte;
    hooks.instrument_clear_memory = instrument_clear_memory;
    hooks.instrument_set_clear_memory = instrument_set_clear_memory;
    hooks.instrument_get_factpass = [] { return static_cast<u16>(instrument_get_factpass()); };
    hooks.instrument_set_factpass = instrument_set_factpass;
}

// The parameter database's table as start-up builds it: the instrument's mode, the storage
// layer's commit and intent record.
inline ParamHooks instrument_nvol_param_hooks() {
    ParamHooks hooks;
    instrument_block::fill_param_hooks(hooks);
    nvol::fill_param_hooks(hooks);
    return hooks;
}
