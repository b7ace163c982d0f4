// The real services of the write effects.
#include <filesystem>
#include <system_error>

#include "connection/connection.h"
#include "effects.h"
#include "engine/engine_cycle.h"
#include "ios/ios.h"
#include "nvol/nvol.h"
#include "usertable/security_startup.h"
#include "usertable/user_table.h"
#include "wiring/wiring.h"

namespace instrument_effects {
namespace {

void remove_instrument_path(const char* path) {
    const auto host = ios::iosHostPath(path);
    if (!host) return;
    std::error_code ignored;
    std::filesystem::remove_all(*host, ignored);
}

Services g_services = default_services();

}  // namespace

Services default_services() {
    return {connectionGetLoggedInUser,      userGetPermission,          ::exit_from_configuration,
            exe_Request_Wiring_Mode_Change, nvol_set_rtc_write_pending, debug_default_security,
            remove_instrument_path};
}

void set_services(const Services& services) { g_services = services; }
const Services& services() { return g_services; }

}  // namespace instrument_effects
