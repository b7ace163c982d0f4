#include "sntp_correction.h"

#include "nvol/nvol.h"
#include "param/rules.h"
#include "systime/time_conversion.h"

namespace {

constexpr f64 kSlewLimitTicks = 16.0;  // 2 s

// The instrument block holds the clock setting the nvol task hands to the system time; it is set
// under the parameter-database semaphore like every other change of the block.
void step_instrument_clock(f64 server_ticks, void (*set_clock_setting)(u32 utc_seconds)) {
    if (set_clock_setting == nullptr) return;
    get_ParameterDBSem();
    set_clock_setting(calendar::ticks_to_seconds(server_ticks));
    nvol_set_rtc_write_pending();
    release_ParameterDBSem();
}

}  // namespace

bool sntp_correct(f64 server_ticks, f64 system_ticks, const SntpHooks& hooks) {
    const f64 difference = server_ticks - system_ticks;
    if (difference >= -kSlewLimitTicks && difference <= kSlewLimitTicks) {
        f64 milliseconds = 0.0;
        ticks_to_utc(&milliseconds, difference);
        if (hooks.set_time_slip_offset != nullptr) hooks.set_time_slip_offset(static_cast<i32>(milliseconds));
        return false;
    }
    step_instrument_clock(server_ticks, hooks.set_clock_setting);
    return true;
}
