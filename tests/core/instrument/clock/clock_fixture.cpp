/*
 * Gives the clock tests a known starting state and the dates they compare against. SetUp zeroes
 * the NV mirror and the block RAM and resets the clock step; configure then writes settings
 * straight into the NV record, and ram exposes what the step wrote. Expected instants come from
 * record, whose result utc passes through time_to_seconds.
 */
#include "clock_fixture.h"

#include <cstring>

#include "clock/clock_step.h"
#include "model/instances.h"
#include "model/registry.h"

namespace clocktest {

namespace {
constexpr BlockKey kInstrument = make_block_key(qv_instrument_CLASS_ID, 0);
qv_instrument_nv_t& nv() { return *reinterpret_cast<qv_instrument_nv_t*>(exe_get_nv_data(kInstrument)); }
}  // namespace

BrokenDownTime record(u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second) {
    BrokenDownTime r{};
    r.year = static_cast<i16>(year);
    // Callers give months as 1-12 and the record holds 0-11, so March is stored as 2. A month of 0
    // wraps to 255.
    r.month = static_cast<u8>(month - 1);
    r.day = day;
    r.hour = hour;
    r.minute = minute;
    r.second = second;
    return r;
}

u32 utc(u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second) {
    const i64 seconds = calendar::time_to_seconds(record(year, month, day, hour, minute, second));
    // This check does not stop the test: a date before 1970 is reported, yet the wrapped value is
    // still returned.
    EXPECT_GE(seconds, 0) << year << "-" << int(month) << "-" << int(day);
    return static_cast<u32>(seconds);
}

void ClockTest::SetUp() {
    std::memset(g_nv_mirror, 0, sizeof g_nv_mirror);
    std::memset(g_block_ram, 0, sizeof g_block_ram);
    instrument_block::clock_reset();
}

void ClockTest::TearDown() { instrument_block::clock_reset(); }

void ClockTest::configure(const ClockSettings& s) {
    qv_instrument_nv_t& r = nv();
    r.time_zone = s.time_zone;
    r.dst_enable = s.dst_enable;
    r.start_time = s.start.time_ms;
    r.start_on = s.start.on;
    r.start_day = s.start.day;
    r.start_month = s.start.month;
    r.end_time = s.end.time_ms;
    r.end_on = s.end.on;
    r.end_day = s.end.day;
    r.end_month = s.end.month;
    r.date_format = s.date_format;
}

void ClockTest::configure_uk() { configure(ClockSettings{kZoneGmt, 1, kMarchLastSunday, kOctoberLastSunday, 0}); }

qv_instrument_ram_t& ClockTest::ram() { return *reinterpret_cast<qv_instrument_ram_t*>(exe_get_RAM_data(kInstrument)); }

std::string ClockTest::narrow(const char16be* text) {
    std::string s;
    // Copying ends at the zero unit, so the text must have one. Only the low byte of each unit is
    // kept.
    for (std::size_t k = 0; text[k] != 0; ++k) s.push_back(static_cast<char>(static_cast<u16>(text[k])));
    return s;
}

}  // namespace clocktest
