#pragma once
// The write effects of the instrument block, one function per family, and the services they call
// in other subsystems. Each effect returns 1 when the write took effect (or needed none) and 0 when
// it refused it, so the write path can tell the writer.
#include "base/types.h"
#include "blockgen/qv_instrument.h"

namespace instrument_effects {

// Outside services, replaceable so tests can record the calls.
struct Services {
    u16 (*logged_in_user)(u8 connection, u8 kind);
    u8 (*user_permission)(u16 user, u8 permission);
    void (*exit_from_configuration)(u8 from_front_panel, u8 force);
    void (*request_wiring_mode_change)(u8 action);
    void (*rtc_write_pending)();
    void (*default_security)();
    // Removes a file or a whole directory tree given by its instrument path; failures are ignored.
    void (*remove_path)(const char* path);
};

// The real services.
Services default_services();
// Replaces the services (tests); default_services() restores them.
void set_services(const Services& services);
const Services& services();

// Permission numbers of the user table.
inline constexpr u8 kPermissionFullConfiguration = 8;

u8 set_clock(qv_instrument_ram_t& ram, const qv_instrument_nv_t& nv);
u8 change_mode(qv_instrument_ram_t& ram, u8 connection);
u8 restart_command(u16 rule, qv_instrument_ram_t& ram, qv_instrument_nv_t& nv);
u8 wiring_action(qv_instrument_ram_t& ram, qv_instrument_nv_t& nv);
u8 check_expected_module(u8 slot, qv_instrument_nv_t& nv);

}  // namespace instrument_effects
