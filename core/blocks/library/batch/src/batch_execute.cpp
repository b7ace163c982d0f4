// The batch block's cycle: duration, deferred log, New, the PV trigger, start and stop.
#include <cmath>
#include <cstdio>

#include "batch/batch.h"
#include "batch_internal.h"
#include "format/dictionary.h"
#include "history/uhh_skt_server.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace batch_block {
namespace {

constexpr u8 kModeConfiguration = 0x01;
constexpr u8 kModeStartSequence = 0x40;
constexpr u8 kBadStatus = 7;

// Not null at any time: set_history_ready puts the server's own answer back when given null, so
// history_ready can call it without a test.
bool (*g_ready)() = history::UhhSktServer_ready;

void set_bit0(u8& byte) { byte = static_cast<u8>(byte | 1u); }
void clear_bit0(u8& byte) { byte = static_cast<u8>(byte & ~1u); }

// PV Start's status as the trigger sees it: a NaN value differs from itself and counts as bad.
u8 pv_status(const batch_nv_t& n) {
    const f32 value = n.pv_start;
    // A bad value gets a status other than 0, which keeps the PV trigger from firing on it.
    return std::isnan(value) ? kBadStatus : n.pv_start_status;
}

// Equal values are not written, which spares the storage; write_text does the same for texts.
void write_i32(i32 value, bei32& dest) {
    if (static_cast<i32>(dest) != value) nvol_write_int32_m(value, reinterpret_cast<u8*>(&dest), kSourceBlock);
}

void write_text(const char16be* text, char16be* dest, std::size_t units) {
    if (unicode_cmp(text, dest) != 0) nvol_write_string_m(text, dest, units, kSourceBlock);
}

// The batch's time fields go first and NV Active last, so that a cut between them never leaves a
// batch active and timed from another one.
void write_times(batch_nv_t& n, i32 secs, i32 seg, i32 duration, u8 active) {
    write_i32(secs, n.start_time_secs);
    write_i32(seg, n.start_time_seg);
    if (static_cast<i32>(n.duration) != duration)
        nvol_write_time32_m(duration, reinterpret_cast<u8*>(&n.duration), kSourceBlock);
    write_u8(active, n.nv_active);
}

// In instrument scope instance 0's settings and initiator go to every other instance.
void copy_settings(const batch_ram_t& fromRam, const batch_nv_t& from) {
    // Starts at 1 because instance 0 is the source.
    for (u8 j = 1; j < batch_MAX_INSTANCES; ++j) {
        batch_nv_t& to = *nv(j);
        batch_nv_t& src = const_cast<batch_nv_t&>(from);
        for (u8 k = 0; k < kFieldCount; ++k) {
            write_text(field(src, k), field(to, k), kFieldUnits);
            write_text(data(src, k), data(to, k), kDataUnits);
            write_text(data_running(src, k), data_running(to, k), kDataUnits);
        }
        write_u8(from.on_start_log, to.on_start_log);
        write_u8(from.on_stop_log, to.on_stop_log);
        write_u8(from.on_new_clear, to.on_new_clear);
        write_u8(from.mode, to.mode);
        write_u8(from.fields, to.fields);
        write_u8(from.batch_field1, to.batch_field1);
        write_u8(from.file_by_name, to.file_by_name);
        write_u8(from.print_versions, to.print_versions);
        // A NaN differs from itself, so a NaN PV Start is written again on each copy.
        if (static_cast<f32>(to.pv_start) != static_cast<f32>(from.pv_start) ||
            to.pv_start_status != from.pv_start_status) {
            const f32 value = from.pv_start;
            nvol_write_f32_status_m(&value, from.pv_start_status, reinterpret_cast<u8*>(&to.pv_start), kSourceBlock);
        }
        write_times(to, from.start_time_secs, from.start_time_seg, from.duration, from.nv_active);
        set_initiator(*ram(j), fromRam.initiator);
    }
}

void begin(u8 instance) {
    batch_ram_t& r = *ram(instance);
    batch_nv_t& n = *nv(instance);
    // The running texts are fixed from the entered ones at the start. This has to come before
    // copy_settings, which hands both sets to the other instances.
    for (u8 k = 0; k < kFieldCount; ++k) write_text(data(n, k), data_running(n, k), kDataUnits);
    if (batch_scope_is_instrument() && instance == 0) copy_settings(r, n);
    f64 ticks = 0;
    u32 segment = 0;
    // One reading of the clock feeds both the stored start time and the RAM copy, so the two
    // cannot disagree.
    get_ticks_and_seg(&ticks, &segment);
    // Whole seconds are stored: at 1000 ticks per second, 12345 ticks give 12.
    const i32 secs = static_cast<i32>(std::trunc(ticks / get_ticks_per_second()));
    write_times(n, secs, static_cast<i32>(segment), 0, 1);
    r.active = 1;
    clear_bit0(r.start_request);
    // A forced stop still waiting for the history (a mode or scope change) was asked of the
    // batches before this one: it does not end the batch that begins now.
    clear_bit0(r.forced_stop);
    r.steriliser_start = 0;
    r.start_handover = 1;
    r.start_ticks = ticks;
    r.start_segment = segment;
    format_start(r, n);
    // A steriliser batch is handed to the history like the others but gets no start log from here.
    if (n.mode == kModeSteriliser) return;
    if (r.pv_start_flag != 0) {
        char text[64];
        // The PV value becomes Data 1, rounded to a whole number: 1234.6 gives 1235. The largest
        // f32 has 39 digits, so with sign and terminator it fits the buffer.
        std::snprintf(text, sizeof text, "%.0f", static_cast<f64>(static_cast<f32>(n.pv_start)));
        char16be wide[64];
        unicode_fromAscii(wide, text);
        batch_set_batch_data(0, wide, instance);
        batch_set_batch_data_rd(0, wide, instance);
        r.pv_start_flag = 0;
    }
    // With the history ready, the log is left to the deferred step of a later cycle, after the
    // hand-over has been set; otherwise it is written at once.
    if (history_ready()) {
        r.deferred_log = 1;
    } else {
        log_start(instance);
    }
}

// All three kinds of stop are cleared together, so a second request still pending cannot end the
// next batch.
void end(u8 instance) {
    batch_ram_t& r = *ram(instance);
    batch_nv_t& n = *nv(instance);
    r.active = 0;
    write_u8(0, n.nv_active);
    clear_bit0(r.forced_stop);
    clear_bit0(r.stop_request);
    r.steriliser_stop = 0;
    r.stop_handover = 1;
    if (n.mode != kModeSteriliser) log_stop(instance);
}

void new_request(u8 instance) {
    if (!batch_scope_is_instrument()) {
        batch_clear_data_fields(nullptr, reinterpret_cast<u8*>(nv(instance)));
        return;
    }
    const u8 count = nv(0)->on_new_clear;
    for (u8 j = 0; j < batch_MAX_INSTANCES; ++j) {
        // In instrument scope each instance takes over instance 0's setting before its own fields
        // are cleared; in group scope the other instances stay untouched.
        write_u8(count, nv(j)->on_new_clear);
        batch_clear_data_fields(nullptr, reinterpret_cast<u8*>(nv(j)));
    }
}

void pv_trigger(u8 instance) {
    batch_ram_t& r = *ram(instance);
    const char16be* name = PA_Get_Param_Name(batch_param::S0_PV_Start);
    if (inConfigMode()) {
        // The trigger is logged as refused and dropped: no start request is left to fire when
        // configuration mode ends.
        log_start_refused(instance, name);
        return;
    }
    // In instrument scope a trigger on instance 0 starts the whole range; on instance 3, or in
    // group scope, the loop runs once, for that instance.
    const u8 last = batch_scope_is_instrument() && instance == 0 ? batch_MAX_INSTANCES : instance + 1;
    for (u8 j = instance; j < last; ++j) {
        batch_ram_t& t = *ram(j);
        set_bit0(t.start_request);
        // A stop still waiting would otherwise end the batch this trigger is about to start.
        clear_bit0(t.stop_request);
        t.pv_start_flag = 1;
    }
    // Only the triggering instance is named here; in instrument scope copy_settings passes the
    // initiator on when instance 0 begins.
    set_initiator(r, name);
}

}  // namespace

void set_history_ready(bool (*ready)()) { g_ready = ready != nullptr ? ready : history::UhhSktServer_ready; }
bool history_ready() { return g_ready(); }

}  // namespace batch_block

using namespace batch_block;

void batch_execute(u8 flags, u8* ramData, u8* nvData, u8*, u8 instance) {
    // Both bits must be set. The test comes before the configuration branch because that one
    // returns.
    if ((flags & (kModeConfiguration | kModeStartSequence)) == (kModeConfiguration | kModeStartSequence))
        forget_message_buffer(instance);
    if ((flags & kModeConfiguration) != 0) {
        initialise(instance);
        return;
    }
    batch_ram_t& r = *ram_of(ramData);
    batch_nv_t& n = *nv_of(nvData);
    const u8 status = pv_status(n);
    // After a bad status the present value becomes the new baseline, so recovery is not taken for
    // a change. With a previous status of 7 and a good value of 5, nothing fires now; a 6 in the
    // next cycle does.
    if (r.previous_status != 0) {
        r.previous_pv = n.pv_start;
        r.previous_status = status;
    }
    if (r.active != 0) {
        // Worked out anew from the stored start time in each cycle, not added up, so a missed
        // cycle causes no drift.
        const i32 duration = duration_ms(get_ticks(), n.start_time_secs);
        nvol_write_time32_m(duration, reinterpret_cast<u8*>(&n.duration), kSourceBlock);
    }
    // Stands before the start step, so a log that begin defers in this cycle is written in a later
    // one at the earliest.
    if (r.deferred_log != 0 && history_ready()) {
        log_start(instance);
        r.deferred_log = 0;
    }
    // New runs before the trigger and the start, so when both arrive in one cycle the batch begins
    // with the fields already cleared.
    if ((r.new_request & 1u) != 0) {
        new_request(instance);
        r.new_request = static_cast<u8>(r.new_request & ~1u);
    }
    if (status == 0 && r.previous_status == 0 && static_cast<f32>(n.pv_start) != static_cast<f32>(r.previous_pv) &&
        n.batch_field1 == kUsePvStart)
        pv_trigger(instance);
    // The baseline moves on whether or not the trigger fired, so one change of PV Start fires it
    // once.
    r.previous_pv = n.pv_start;
    r.previous_status = status;
    // Read once so that the start and stop decisions of this cycle rest on the same mode.
    const u8 mode = n.mode;
    const bool start = ((r.start_request & 1u) != 0 && mode != kModeSteriliser) ||
                       ((r.steriliser_start & 1u) != 0 && mode == kModeSteriliser);
    if (start) {
        if (inConfigMode()) {
            // The request is dropped, not postponed, and the initiator is reset so that the next
            // start does not carry this one's name.
            clear_bit0(r.start_request);
            r.steriliser_start = 0;
            log_start_refused(instance, r.initiator);
            set_initiator_automatic(r);
        } else {
            begin(instance);
        }
    }
    // Without the history a stop is not carried out; its request bits stay set and are tried again
    // in the next cycle.
    if (!history_ready()) return;
    // An ordinary stop counts only in start/stop mode and a steriliser stop only in steriliser
    // mode, while a forced stop ends the batch in any mode.
    const bool stop = ((r.stop_request & 1u) != 0 && mode == kModeStartStop) ||
                      ((r.steriliser_stop & 1u) != 0 && mode == kModeSteriliser) || (r.forced_stop & 1u) != 0;
    if (stop) end(instance);
}
