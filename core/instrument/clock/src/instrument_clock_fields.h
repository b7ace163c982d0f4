#pragma once
// The instrument block's fields that the clock reads and keeps: the civil-time settings in its
// non-volatile record and the clock display in its RAM record (instance 0).
#include "blockgen/qv_instrument.h"
#include "clock/dst_rule.h"

ClockSettings clock_settings_from_instrument();
namespace instrument_block {
// The RAM record of the single instrument instance.
qv_instrument_ram_t& clock_ram();
}  // namespace instrument_block
