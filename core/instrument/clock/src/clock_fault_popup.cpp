// The front panel's clock-failure message. Kept apart from the clock itself: it needs the
// instrument's texts, which only a program with the block class registry has.
#include "clock/clock_fault_popup.h"

#include "blockgen/velk_strings.h"
#include "format/enum_text.h"
#include "systime/system_ticks.h"

const char16be* system_ticks_is_clock_fault_popup_required() {
    constexpr i32 kClockFailureMessage = 13;  // "Clock failure. Instrument has defaulted the date and time."
    if (!system_ticks_clock_failure()) return nullptr;
    return PA_Get_Enum_String(velk_strings_enum::system_messages, kClockFailureMessage);
}
