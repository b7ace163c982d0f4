// The instrument mode gate, the restart commands, the wiring command and the expected module check.
#include "effects.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "instrument/io_fitting.h"

namespace instrument_effects {
namespace {

constexpr u8 kOperating = 0;
constexpr u8 kStandby = 1;
constexpr u8 kConfiguration = 2;

// Source of the store's writes made by the wiring command.
constexpr u8 kWiringWriteSource = 6;
// Wiring action "Valid?" and the action it becomes once the visibility masks are cleared.
constexpr u8 kWiringValidate = 4;
constexpr u8 kWiringValidateAndConfigure = 6;
// The "Vis" bytes in the order of the visibility cross-reference (parameters 1, 3, 2, 4, 5).
constexpr u8 kVisOrder[5] = {0, 2, 1, 3, 4};

}  // namespace

u8 change_mode(qv_instrument_ram_t& ram, u8 connection) {
    const u8 prev = ram.prevIM;
    u8 result = kDone;
    const u16 user = services().logged_in_user(connection, 0);
    if (services().user_permission(user, kPermissionFullConfiguration) == 0) {
        // Entering or leaving configuration needs Full Configuration; 0 <-> 1 needs nothing.
        if (prev == kConfiguration) {
            if (ram.im != kConfiguration) result = EFFECT_NOT_PERMITTED;
            ram.im = kConfiguration;
        } else if (ram.im >= kConfiguration) {
            ram.im = prev;
            result = EFFECT_NOT_PERMITTED;
        }
    }
    if (ram.im == kOperating) ram.clone_mode = 0;
    if (ram.im <= kStandby && prev == kConfiguration) {
        services().exit_from_configuration(0, ram.im == kStandby ? 1 : 0);
    }
    ram.prevIM = ram.im;
    return result;
}

// A zero write is no command: only a non-zero value acts and asks for the restart, so a stray 0
// (a client writing back what it read) never restarts the unit.
u8 restart_command(u16 rule, qv_instrument_ram_t& ram, qv_instrument_nv_t& nv) {
    switch (rule) {
        case 5:
            if (nv.default_config != 0) instrument_set_clear_memory();
            return kDone;
        case 6:
            if (ram.default_security == 0) return kDone;
            services().default_security();
            ram.default_security = 0;
            break;
        case 7:
            if (ram.default_ssl == 0) return kDone;
            services().remove_path("/system/certs");
            services().remove_path("/startup/certs/user");
            ram.default_ssl = 0;
            break;
        case 8:
            if (ram.generate_cert == 0) return kDone;
            services().remove_path("/startup/certs/server.pem");
            services().remove_path("/startup/certs/cacert.pem");
            ram.generate_cert = 0;
            break;
        default: return kDone;
    }
    g_cstart_pending.store(1);
    return kDone;
}

u8 wiring_action(qv_instrument_ram_t& ram, qv_instrument_nv_t& nv) {
    const u8 action = ram.wiring_mode[0];
    if (action != kWiringValidate) {
        services().request_wiring_mode_change(action);
        return kDone;
    }
    for (const u8 i : kVisOrder) instrument_block::nv_write_u8(&nv.vis[i], 0, kWiringWriteSource);
    services().request_wiring_mode_change(kWiringValidateAndConfigure);
    return kDone;
}

u8 check_expected_module(u8 slot, qv_instrument_nv_t& nv) {
    if (instrument_QV_supported_io_module(instrument_QV_get_expected_io_module(slot))) return kDone;
    instrument_block::nv_write_u8(&nv.mod_expected[slot], 0, 0);
    return EFFECT_REFUSED;
}

}  // namespace instrument_effects
