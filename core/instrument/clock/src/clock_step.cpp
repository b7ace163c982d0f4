/*
 * Works out the daylight-saving state once per step and uses that value for both the stored state
 * and the local time, so the two agree. The last state seen is kept between steps to notice a
 * change, whose time is atomic because other tasks read it.
 */
#include "clock/clock_step.h"

#include <atomic>
#include <iterator>

#include "clock/local_time.h"
#include "format/date_text.h"
#include "instrument_clock_fields.h"
#include "strings/unicode.h"

namespace {

constexpr u8 kStateUnknown = 0xFF;

// Written by the engine task only; the change time is read by the web and archive tasks.
u8 g_dst_seen = kStateUnknown;
std::atomic<f64> g_dst_change_ms{0.0};

}  // namespace

void instrument_block::clock_step(f64 utc_seconds) {
    qv_instrument_ram_t& ram = instrument_block::clock_ram();
    const ClockSettings settings = clock_settings_from_instrument();
    const u8 dst = dst_in_force(settings, utc_seconds);
    ram.dst = dst;
    if (g_dst_seen != kStateUnknown && dst != g_dst_seen) g_dst_change_ms.store(utc_seconds * 1000.0);
    g_dst_seen = dst;

    BrokenDownTime rec{};
    calendar::seconds_to_time(rec, local_seconds_of(settings, calendar::epoch_seconds_from_utc(utc_seconds), dst));
    // Eight characters of date and the terminator.
    char date[9];
    date_text(date, settings.date_format, rec);
    unicode_ncopyFromAscii(ram.date, date, static_cast<u16>(std::size(ram.date) - 1));
    // 13:05:09 gives 47109 seconds, stored as 47109000; the largest value, 86399000, fits 32 bits.
    ram.time_of_day = (rec.hour * 3600 + rec.minute * 60 + rec.second) * 1000;
}

void instrument_block::clock_reset() {
    g_dst_seen = kStateUnknown;
    g_dst_change_ms.store(0.0);
}

f64 getDstChangeTime() { return g_dst_change_ms.load(); }
