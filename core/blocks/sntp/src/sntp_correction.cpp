#include "sntp_correction.h"

#include "clock/calendar.h"
#include "clock/local_time.h"
#include "instrument/instrument.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "systime/time_conversion.h"

namespace {

constexpr f64 kSlewLimitTicks = 16.0;  // 2 s

// The instrument block holds the clock setting the nvol task hands to the system time; it is set
// under the parameter-database semaphore like every other change of the block.
void step_instrument_clock(f64 server_ticks) {
    BrokenDownTime bd{};
    ticks_to_time(bd, server_ticks);
    DateTimeRecord rec{};
    rec.year = static_cast<u16>(bd.year);
    rec.month = static_cast<u8>(bd.month + 1);
    rec.mday = bd.day;
    rec.wday = bd.weekday;
    rec.hour = bd.hour;
    rec.minute = bd.minute;
    rec.second = bd.second;
    const u32 seconds = instrument_conv_datetime_to_epoch(&rec, 0);
    get_ParameterDBSem();
    instrument_set_epoch_seconds(seconds);
    nvol_set_rtc_write_pending();
    release_ParameterDBSem();
}

}  // namespace

bool sntp_correct(f64 server_ticks, f64 system_ticks, void (*set_time_slip_offset)(i32 milliseconds)) {
    const f64 difference = server_ticks - system_ticks;
    if (difference >= -kSlewLimitTicks && difference <= kSlewLimitTicks) {
        f64 milliseconds = 0.0;
        ticks_to_utc(&milliseconds, difference);
        if (set_time_slip_offset != nullptr) set_time_slip_offset(static_cast<i32>(milliseconds));
        return false;
    }
    step_instrument_clock(server_ticks);
    return true;
}
