// The batch block's messages to its group and the start date and time it shows.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "batch/batch.h"
#include "batch_internal.h"
#include "blockgen/velk_strings.h"
#include "clock/local_time.h"
#include "format/dictionary.h"
#include "format/enum_text.h"
#include "instrument/instrument.h"
#include "queues/group_message.h"
#include "strings/unicode.h"
#include "systime/time_conversion.h"

namespace batch_block {
namespace {

// Builds the texts a batch sends to its group's queue, and turns the stored start second into the
// date and time on show. Each message is composed in the instance's one message buffer and handed
// on by send_buffer, so a text has to be sent before the next one overwrites it. log_start and
// log_stop read the initiator from the RAM record and then set it back to automatic, so a named
// initiator must be set before they run. An instance without a buffer sends nothing.
constexpr u32 kCategoryBatch = 16;
constexpr i32 kConfigRevisionText = 2;
constexpr i32 kSecurityRevisionText = 3;
constexpr u8 kDayMonthYear = 0, kMonthDayYear = 1;
// The largest i32, which f64 holds exactly, so a duration cut to it converts without overflow.
constexpr f64 kLongestDurationMs = 2147483647.0;

const char16be* dictionary(i16 id) { return PA_Get_Dictionary_String(id); }

// "<Field k> <Data k>" for k = 1 .. count, one message each.
void log_fields(u8 instance, u8 group, u8 count) {
    char16be* buffer = message_buffer(instance);
    if (buffer == nullptr) return;
    batch_nv_t& n = *nv(instance);
    // The count is a stored setting, so it is capped at the ten fields the record has. A count of
    // 3 sends fields 1 to 3, and 0 sends none.
    for (u8 k = 0; k < std::min<u8>(count, kFieldCount); ++k) {
        unicode_copy(buffer, field(n, k));
        unicode_concatFromUnicode(buffer, kMessageUnits, data(n, k), 1);
        send_buffer(instance, group);
    }
}

}  // namespace

void send_buffer(u8 instance, u8 group) {
    const char16be* buffer = message_buffer(instance);
    if (buffer == nullptr) return;
    u8 record[group_msg::length(kMessageUnits - 1)];
    // The record has room for 231 characters, the buffer less its terminator; only the length that
    // encode returns is written.
    const std::size_t length = group_msg::encode(record, kMessageUnits - 1, kCategoryBatch, buffer);
    group_msg::write(record, length, group);
}

void log_start(u8 instance) {
    char16be* buffer = message_buffer(instance);
    if (buffer == nullptr) return;
    batch_ram_t& r = *ram(instance);
    batch_nv_t& n = *nv(instance);
    // The instance number doubles as the group number: instance 3 writes to the queue of group 3.
    const u8 group = r.instance;
    unicode_copy(buffer, dictionary(velk_strings_text::batch_start));
    unicode_concatFromUnicode(buffer, kMessageUnits, r.initiator, 1);
    send_buffer(instance, group);
    // Must follow the send, or the message would name the automatic initiator. A name therefore
    // serves one message only.
    set_initiator_automatic(r);
    // With revisions 12 and 4 this second message ends up as the configuration text, "12 :", the
    // security text and "4".
    if (n.print_versions != 0) {
        char number[16];
        unicode_copy(buffer, PA_Get_Enum_String(velk_strings_enum::system_messages, kConfigRevisionText));
        std::snprintf(number, sizeof number, "%d", static_cast<int>(instrument_get_config_revision()));
        unicode_concatFromAscii(buffer, kMessageUnits, number, 1);
        unicode_concatFromAscii(buffer, kMessageUnits, ":", 1);
        unicode_concatFromUnicode(buffer, kMessageUnits,
                                  PA_Get_Enum_String(velk_strings_enum::system_messages, kSecurityRevisionText), 1);
        std::snprintf(number, sizeof number, "%d", static_cast<int>(instrument_get_security_revision()));
        unicode_concatFromAscii(buffer, kMessageUnits, number, 1);
        send_buffer(instance, group);
    }
    log_fields(instance, group, n.on_start_log);
}

void log_stop(u8 instance) {
    char16be* buffer = message_buffer(instance);
    if (buffer == nullptr) return;
    batch_ram_t& r = *ram(instance);
    unicode_copy(buffer, dictionary(velk_strings_text::batch_stop));
    unicode_concatFromUnicode(buffer, kMessageUnits, r.initiator, 1);
    send_buffer(instance, r.instance);
    set_initiator_automatic(r);
    log_fields(instance, r.instance, nv(instance)->on_stop_log);
}

void log_start_refused(u8 instance, const char16be* who) {
    char16be* buffer = message_buffer(instance);
    if (buffer == nullptr) return;
    const bool everyGroup = batch_scope_is_instrument();
    if (everyGroup && instance != 0) return;
    unicode_copy(buffer, who);
    unicode_concatFromAscii(buffer, kMessageUnits, ":", 0);
    unicode_concatFromUnicode(buffer, kMessageUnits, dictionary(velk_strings_text::batch_start_failed), 1);
    send_buffer(instance, everyGroup ? kAllGroups : instance);
}

void format_start(batch_ram_t& r, const batch_nv_t& n) {
    const i32 secs = n.start_time_secs;
    f64 utcMs = 0.0;
    ticks_to_utc(&utcMs, static_cast<f64>(secs) * get_ticks_per_second());
    // Converting a negative or too large f64 to u32 is undefined, so the seconds are first cut to
    // the u32 range.
    const f64 utcSeconds = std::clamp(std::trunc(utcMs / 1000.0), 0.0, 4294967295.0);
    BrokenDownTime t{};
    instrument_conv_epoch_to_datetime(static_cast<u32>(utcSeconds), &t, 1);
    // The month counts from 0 in the broken-down time, and the year keeps two digits: 2024 becomes
    // 24.
    const int day = t.day, month = t.month + 1, year = t.year % 100;
    int a = day, b = month, c = year;
    // 7 March 2024 reads 07/03/24 day first, 03/07/24 month first, and 24/03/07 in any other
    // format.
    if (instrument_get_data_format() == kMonthDayYear) {
        a = month;
        b = day;
    } else if (instrument_get_data_format() != kDayMonthYear) {
        a = year;
        c = day;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d", a, b, c);
    char16be wide[16];
    unicode_fromAscii(wide, text);
    unicode_ncopy(r.start_date, wide, 10);
    // Milliseconds since midnight: 13:05:09 gives 47109000.
    r.start_time = (t.hour * 3600 + t.minute * 60 + t.second) * 1000;
}

i32 duration_ms(f64 ticks, i32 startTimeSecs) {
    const f64 ms = (ticks / get_ticks_per_second() - static_cast<f64>(startTimeSecs)) * 1000.0;
    // Written as a negated test so that NaN gives 0 too, like a start time that lies ahead of the
    // ticks.
    if (!(ms > 0.0)) return 0;
    return static_cast<i32>(std::min(std::trunc(ms), kLongestDurationMs));
}

}  // namespace batch_block
