// The batch block's records, cold start and initialisation, and its services to the recorder, the
// instrument and the steriliser.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "batch/batch.h"
#include "batch_internal.h"
#include "blockgen/velk_strings.h"
#include "format/dictionary.h"
#include "instrument/batch_hooks.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "strings/unicode.h"
#include "systime/time_conversion.h"

namespace batch_block {
namespace {

// Finds the records of each instance, keeps the message buffers, and sets both up at cold start
// and initialisation. Cold start writes defaults to the stored record alone; initialise then
// rebuilds the RAM record from what is stored. The queries by group go through answering, so in
// instrument scope instance 0 replies for every group. Starts and stops asked for by the
// steriliser or the instrument are not carried out here but left as flags in the RAM record.
char16be g_messages[batch_MAX_INSTANCES][kMessageUnits];
// The buffers are static, so allocating and forgetting one only changes this flag, which decides
// whether message_buffer returns null.
bool g_allocated[batch_MAX_INSTANCES];

}  // namespace

void write_u8(u8 value, u8& dest) {
    if (dest != value) nvol_write_uint8_m(value, &dest, kSourceBlock);
}

// Does no range check of its own; the services below test the instance against batch_MAX_INSTANCES
// before they call it.
batch_ram_t* ram(u8 instance) {
    return reinterpret_cast<batch_ram_t*>(exe_get_RAM_data(make_block_key(batch_CLASS_ID, instance)));
}

batch_nv_t* nv(u8 instance) {
    return reinterpret_cast<batch_nv_t*>(exe_get_nv_data(make_block_key(batch_CLASS_ID, instance)));
}

u8 answering(u8 group) { return batch_scope_is_instrument() ? 0 : group; }

char16be* message_buffer(u8 instance) {
    return instance < batch_MAX_INSTANCES && g_allocated[instance] ? g_messages[instance] : nullptr;
}

void allocate_message_buffer(u8 instance) {
    if (instance >= batch_MAX_INSTANCES) return;
    g_messages[instance][0] = 0;
    g_allocated[instance] = true;
}

void forget_message_buffer(u8 instance) {
    if (instance < batch_MAX_INSTANCES) g_allocated[instance] = false;
}

void set_initiator(batch_ram_t& r, const char16be* text) {
    // Copies at most 20 units, which leaves the last of the 21 for the terminator.
    unicode_ncopy(r.initiator, text, static_cast<u16>(kInitiatorUnits - 1));
}

void set_initiator_automatic(batch_ram_t& r) {
    set_initiator(r, PA_Get_Dictionary_String(velk_strings_text::automatic));
}

// A batch stored as active carries on: the active flag, start ticks, start segment and displayed
// start all come from the stored record. The instance number is set here too, and the log
// functions use it as the group number.
void initialise(u8 instance) {
    batch_ram_t& r = *ram(instance);
    batch_nv_t& n = *nv(instance);
    r.instance = instance;
    allocate_message_buffer(instance);
    r.start_handover = 0;
    r.stop_handover = 0;
    r.deferred_log = 0;
    r.active = n.nv_active;
    const bool steriliser = instrument_sterilizer_enabled() != 0 && instance < kSteriliserInstances;
    // The highest mode allowed: 2 where the steriliser applies, otherwise 1.
    r.mode_limit = steriliser ? kModeSteriliser : kModeStartStop;
    // Forces the stored mode as well; write_u8 spares the durable write when the mode is already
    // right.
    if (steriliser) write_u8(kModeSteriliser, n.mode);
    r.previous_status = 7;
    // Multiplied in f64, since seconds times the tick rate may not fit in 32 bits.
    r.start_ticks = static_cast<f64>(static_cast<i32>(n.start_time_secs)) * get_ticks_per_second();
    r.start_segment = static_cast<u32>(static_cast<i32>(n.start_time_seg));
    set_initiator_automatic(r);
    r.pv_start_flag = 0;
    format_start(r, n);
}

}  // namespace batch_block

using namespace batch_block;

void batch_cold_start(u8, u8*, u8* nvData, u8) {
    batch_nv_t& n = *nv_of(nvData);
    for (u8 k = 0; k < kFieldCount; ++k) {
        char text[16];
        char16be wide[16];
        std::snprintf(text, sizeof text, "Field %d", k + 1);
        nvol_write_string_m(unicode_fromAscii(wide, text), field(n, k), kFieldUnits, kSourceBlock);
        std::snprintf(text, sizeof text, "Data %d", k + 1);
        nvol_write_string_m(unicode_fromAscii(wide, text), data(n, k), kDataUnits, kSourceBlock);
        const char16be empty[1] = {0};
        // The running copy starts empty, unlike the data itself, which starts as "Data 1" to "Data
        // 10".
        nvol_write_string_m(empty, data_running(n, k), kDataUnits, kSourceBlock);
    }
    // These three are counts, not switches: 1 logs or clears just the first field, and 3 would
    // take in the first three.
    nvol_write_uint8_m(1, &n.on_start_log, kSourceBlock);
    nvol_write_uint8_m(1, &n.on_stop_log, kSourceBlock);
    nvol_write_uint8_m(1, &n.on_new_clear, kSourceBlock);
    nvol_write_uint8_m(kModeContinuous, &n.mode, kSourceBlock);
    nvol_write_uint8_m(1, &n.fields, kSourceBlock);
    nvol_write_uint8_m(1, &n.file_by_name, kSourceBlock);
    nvol_write_uint8_m(1, &n.print_versions, kSourceBlock);
    nvol_write_int32_m(0, reinterpret_cast<u8*>(&n.start_time_secs), kSourceBlock);
    nvol_write_int32_m(0, reinterpret_cast<u8*>(&n.start_time_seg), kSourceBlock);
    nvol_write_time32_m(0, reinterpret_cast<u8*>(&n.duration), kSourceBlock);
    nvol_write_uint8_m(0, &n.nv_active, kSourceBlock);
}

// A stored scope of 0 means one batch for the whole instrument; any other value gives each group
// its own.
bool batch_scope_is_instrument() { return instrument_nv()->batch_scope == 0; }

bool batch_is_enabled() { return true; }

// The range test runs first, so an unknown group counts as inactive and no record is looked up for
// it. In instrument scope group 5 gets the state of instance 0.
bool batch_is_active(u8 group) { return group < batch_MAX_INSTANCES && ram(answering(group))->active != 0; }

u8 batch_file_by_name(u8 group) { return group < batch_MAX_INSTANCES ? nv(answering(group))->file_by_name : 0; }

u8 batch_number_of_fields(u8 group) { return group < batch_MAX_INSTANCES ? nv(answering(group))->fields : 0; }

void batch_feature_init(u8 instance) {
    if (instance >= batch_MAX_INSTANCES) return;
    batch_nv_t& n = *nv(instance);
    // Has to be cleared before initialise, which copies nv_active to the RAM record and would
    // bring the old batch back as active.
    if (n.nv_active != 0) nvol_write_uint8_m(0, &n.nv_active, kSourceBlock);
    nvol_write_time32_m(0, reinterpret_cast<u8*>(&n.duration), kSourceBlock);
    initialise(instance);
    // Set after initialise, which clears both handover flags.
    ram(instance)->stop_handover = 1;
}

void batch_set_batch_data(u8 k, const char16be* text, u8 instance) {
    if (k < kFieldCount && instance < batch_MAX_INSTANCES)
        nvol_write_string_m(text, data(*nv(instance), k), kDataUnits, kSourceBlock);
}

void batch_set_batch_data_rd(u8 k, const char16be* text, u8 instance) {
    if (k < kFieldCount && instance < batch_MAX_INSTANCES)
        nvol_write_string_m(text, data_running(*nv(instance), k), kDataUnits, kSourceBlock);
}

void batch_set_batch_descriptor(u8 k, const char16be* text, u8 instance) {
    if (k < kFieldCount && instance < batch_MAX_INSTANCES)
        nvol_write_string_m(text, field(*nv(instance), k), kFieldUnits, kSourceBlock);
}

void batch_clear_data_fields(u8*, u8* nvData) {
    batch_nv_t& n = *nv_of(nvData);
    const char16be empty[1] = {0};
    // The setting counts fields from the first and is capped at ten, which keeps the loop inside
    // the record.
    const u8 count = n.on_new_clear < kFieldCount ? n.on_new_clear : kFieldCount;
    for (u8 k = 0; k < count; ++k) {
        // Fields that are already empty are skipped, which saves durable writes.
        if (data(n, k)[0] != 0) nvol_write_string_m(empty, data(n, k), kDataUnits, kSourceBlock);
    }
}

void batch_steriliser_start(u8 instance, const char16be* text) {
    if (instance >= batch_MAX_INSTANCES) return;
    batch_ram_t& r = *ram(instance);
    // Ignored outside steriliser mode or while a batch is active, so the data of a running batch
    // is not overwritten.
    if (nv(instance)->mode != kModeSteriliser || r.active != 0) return;
    batch_set_batch_data(0, text, instance);
    batch_set_batch_data_rd(0, text, instance);
    // Raised only after the text is in both copies of the first data field, so whoever sees the
    // flag finds the text in place.
    r.steriliser_start = 1;
}

void batch_steriliser_stop(u8 instance) {
    if (instance >= batch_MAX_INSTANCES || nv(instance)->mode != kModeSteriliser) return;
    ram(instance)->steriliser_stop = 1;
}

namespace batch_block {

void install_instrument_hooks() {
    BatchHooks hooks;
    // The origin becomes the initiator, so a later stop message can name it. Unlike force_stop in
    // the rules, this leaves active alone and only raises the request, dropping a pending start.
    hooks.request_stop = [](u8 instance, const char16be* origin) {
        if (instance >= batch_MAX_INSTANCES) return;
        batch_ram_t& r = *ram(instance);
        set_initiator(r, origin);
        r.forced_stop = static_cast<u8>(r.forced_stop | 1u);
        r.start_request = static_cast<u8>(r.start_request & ~1u);
    };
    hooks.batch_feature_init = batch_feature_init;
    // The hooks are replaced as a whole, so the steriliser's present hook is carried over; without
    // this line it would be lost.
    hooks.Steriliser_feature_init = instrument_block::batch_hooks().Steriliser_feature_init;
    instrument_block::set_batch_hooks(hooks);
}

// Points into the group's own RAM record, not that of the answering instance, so each group keeps
// its own flag even in instrument scope. An unknown group gets null.
u8* start_handover(u8 group) { return group < batch_MAX_INSTANCES ? &ram(group)->start_handover : nullptr; }
u8* stop_handover(u8 group) { return group < batch_MAX_INSTANCES ? &ram(group)->stop_handover : nullptr; }

}  // namespace batch_block
