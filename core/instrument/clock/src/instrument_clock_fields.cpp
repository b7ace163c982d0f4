/*
 * Copies the clock's settings out of the instrument block's non-volatile record, so a copy misses
 * later changes, but returns the RAM record by reference for use in place.
 */
#include "instrument_clock_fields.h"

#include "model/instances.h"

namespace {

constexpr BlockKey kInstrument = make_block_key(qv_instrument_CLASS_ID, 0);

// Dereferenced without a null test, so the block data must exist before the first call.
const qv_instrument_nv_t& nv() { return *reinterpret_cast<const qv_instrument_nv_t*>(exe_get_nv_data(kInstrument)); }

DstRule rule(const bei32& time_ms, u8 on, u8 day, u8 month) { return DstRule{time_ms, on, day, month}; }

}  // namespace

ClockSettings clock_settings_from_instrument() {
    const qv_instrument_nv_t& r = nv();
    ClockSettings s{};
    s.time_zone = r.time_zone;
    s.dst_enable = r.dst_enable;
    s.start = rule(r.start_time, r.start_on, r.start_day, r.start_month);
    s.end = rule(r.end_time, r.end_on, r.end_day, r.end_month);
    s.date_format = r.date_format;
    return s;
}

qv_instrument_ram_t& instrument_block::clock_ram() {
    return *reinterpret_cast<qv_instrument_ram_t*>(exe_get_RAM_data(kInstrument));
}
