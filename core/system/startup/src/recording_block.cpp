// The recording engine block and what it reads of the other blocks: the recording groups, the I/O
// channels, the virtual channels and their alarms, the batches and the instrument.
#include "startup/recording_block.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "alarm/channel_alarm.h"
#include "batch/batch.h"
#include "blockgen/batch.h"
#include "blockgen/io_module.h"
#include "blockgen/qv_group.h"
#include "blockgen/virtualchan.h"
#include "board/memory_map.h"
#include "board/watchdog.h"
#include "clock/local_time.h"
#include "clock/time_zone.h"
#include "engine/engine_services.h"
#include "flashvol/flash_vol.h"
#include "group/group.h"
#include "instrument/instrument.h"
#include "io_blocks/io_module.h"
#include "model/instances.h"
#include "param/rules.h"
#include "queues/queue_set.h"
#include "startup/app_start.h"
#include "startup/service_wiring.h"
#include "startup/system_block.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "virtualchan/virtualchan.h"
#include "wiring/wire_table.h"

// Supplies the recording engine with what it records and how it is described, through a table of
// callbacks over the parameter records. Most callbacks take a group number or a channel slot, find
// the matching record and report no data, zero or an untouched output when there is none.
// create_recording_block installs the writer's hooks, builds the block over that table and
// registers its steps with the engine. At shutdown app_prepare_stop stops the block, moves the
// waiting group messages on and asks the task for a final flush.
fb_dre* g_pDreFB = nullptr;

namespace {

// Each backplane slot has its own module class: slot 0 is 0x8E and slot 15 is 0x9D.
constexpr u8 kIoModuleClassFirst = 0x8E;
constexpr u8 kModules = 16;
constexpr u8 kCompressionHigh = 1;

// Null when the group has no record; the callers that read fields through it test for that first.
const qv_group_nv_t* groupNv(u8 g) {
    return reinterpret_cast<const qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, g)));
}

qv_group_ram_t* groupRam(u8 g) {
    return reinterpret_cast<qv_group_ram_t*>(exe_get_RAM_data(make_block_key(qv_group_CLASS_ID, g)));
}

// An I/O point answers while its slot's expected module has it, a virtual channel (slots 512 up)
// always; anything else is no data.
bool channelValue(void*, u16 slot, f64* value, u8* status, u8* pointState) {
    f32 pv = 0;
    *pointState = 0;
    if (slot >= kDreIoSlots) {
        // The clamp comes before the narrowing to u8, which would otherwise turn offset 256 into
        // channel 0 and return another channel's value.
        if (!virtualchan_get_pv(static_cast<u8>(std::min<u16>(slot - kDreIoSlots, 255)), &pv, status)) return false;
        *value = pv;
        return true;
    }
    // Sixteen points to a module: slot 35 is module 2, point 3.
    const u8 module = static_cast<u8>(slot / 16), point = static_cast<u8>(slot % 16);
    // The module number is tested first, so the class passed on stays within the sixteen module
    // classes. A refused slot leaves value and status as they were.
    if (module >= kModules || point >= io_module_get_number_of_instances(kIoModuleClassFirst + module)) return false;
    io_module_ai_get_pv(module, point, &pv, status);
    *value = pv;
    return true;
}

// What a channel's non-volatile record says of how it is shown: scales, format, texts, alarm types.
// I/O points and virtual channels name these fields alike.
template <typename Nv>
void fillPointHeader(const Nv& n, DRE_PT_HDR_T* header) {
    // Row 0 is scale A and row 1 scale B, each in the order span low, span high, zone low, zone
    // high that the loop below relies on.
    const f32 spans[2][4] = {{n.span_low_a, n.span_high_a, n.zone_low_a, n.zone_high_a},
                             {n.span_low_b, n.span_high_b, n.zone_low_b, n.zone_high_b}};
    const u8 colours[2] = {n.colour_a, n.colour_b};
    for (int k = 0; k < 2; ++k) {
        DRE_PT_SCALE_T& scale = header->scale[k];
        scale.spanLow = spans[k][0];
        scale.spanHigh = spans[k][1];
        scale.zoneLow = spans[k][2];
        scale.zoneHigh = spans[k][3];
        scale.colour = colours[k];
        // The record has one scale type and one count of major divisions, so both scales receive
        // the same.
        scale.scaleType = n.scale_type;
        scale.majorDivisions = n.major_div;
    }
    header->type = 0;
    // The alarm records lie one after the other and each starts with its type, so alarm 0 is read
    // at 0 and alarm 1 at ALM_RECORD_BYTES.
    for (std::size_t k = 0; k < 2; ++k)
        header->alarmTypes[k] = alarm_map_alarm_type_to_uhh_enumeration(n.alarm[k * ALM_RECORD_BYTES]);
    header->pvFormat = n.pv_format;
    header->resolution = n.resolution;
    header->minorA = header->minorB = n.minor_div;
    dreCopyText(header->descriptor, std::size(header->descriptor), n.descriptor);
    dreCopyText(header->units, std::size(header->units), n.units);
    // Compiled only for record types that have the open and closed texts. For the others the
    // header keeps what the caller had there.
    if constexpr (requires { n.open_string; }) {
        dreCopyText(header->openText, std::size(header->openText), n.open_string);
        dreCopyText(header->closedText, std::size(header->closedText), n.closed_string);
    }
}

bool pointHeader(void*, u16 slot, DRE_PT_HDR_T* header) {
    if (slot >= kDreIoSlots) {
        const u16 v = static_cast<u16>(slot - kDreIoSlots);
        // Compared as a u16, before the cast to u8 below, so a large slot is refused and cannot
        // wrap round to a low channel.
        if (v >= virtualchan_MAX_INSTANCES) return false;
        const auto* n = reinterpret_cast<const virtualchan_nv_t*>(
            exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, static_cast<u8>(v))));
        if (n == nullptr) return false;
        fillPointHeader(*n, header);
        return true;
    }
    const u8 module = static_cast<u8>(slot / 16), point = static_cast<u8>(slot % 16);
    if (module >= kModules || point >= io_module_get_number_of_instances(kIoModuleClassFirst + module)) return false;
    const auto* n = reinterpret_cast<const io_module_nv_t*>(
        exe_get_nv_data(make_block_key(static_cast<u8>(kIoModuleClassFirst + module), point)));
    if (n == nullptr) return false;
    fillPointHeader(*n, header);
    return true;
}

// Slots 0..511 name I/O points (module slot / 16, point % 16), 512 + v virtual channel v + 1.
u8 channelAlarmStatus(void*, u16 slot, u8 alarm) {
    // The module class is formed as in the functions above: slot 35 asks class 0x90, instance 3.
    if (slot < kDreIoSlotCount)
        return alm_get_status(static_cast<u8>(kIoModuleClassFirst + slot / 16), slot % 16, alarm);
    if (slot >= 512) return alm_get_status(ALM_CLASS_VIRTUAL, static_cast<u8>(slot - 512), alarm);
    return 0;
}

void groupTexts(void*, u8 g, DRE_SEG_HDR_T* segment) {
    const qv_group_nv_t* n = groupNv(g);
    // Without a record the segment header is left as the caller prepared it.
    if (n == nullptr) return;
    dreCopyText(segment->descriptor, 21, n->descriptor);
    segment->gridType = n->grid_type;
    segment->majorDivisions = n->major_divisions;
    segment->minorDivisions = n->minor_divisions;
}

const batch_ram_t* batchRam(u8 instance) {
    return reinterpret_cast<const batch_ram_t*>(exe_get_RAM_data(make_block_key(batch_CLASS_ID, instance)));
}

batch_nv_t* batchNv(u8 instance) {
    return reinterpret_cast<batch_nv_t*>(exe_get_nv_data(make_block_key(batch_CLASS_ID, instance)));
}

// Copies a fixed-size field and trims it to its text and one null: a four-character name in a
// 21-unit field comes back as 5 units. The trim needs dreCopyText to leave a null within the given
// units.
std::vector<char16be> batchText(const char16be* text, std::size_t units) {
    std::vector<char16be> out(units, 0);
    dreCopyText(out.data(), units, text);
    out.resize(unicode_len(out.data()) + 1u);
    return out;
}

// The group's own batch gives the start; the fields come from the instance answering for the group.
void batchData(void*, u8 g, bool header, DreBatch* out) {
    constexpr std::size_t kFieldUnits = 21, kDataUnits = 61;
    const u8 fields = batch_scope_is_instrument() ? 0 : g;
    // With instrument scope, group 3 takes its fields from instance 0. Its start comes from
    // instance 0 too when a header is asked for, and otherwise from instance 3.
    const u8 start = header ? fields : g;
    const batch_ram_t* r = batchRam(start);
    const batch_nv_t* n = batchNv(start);
    batch_nv_t* f = batchNv(fields);
    // Checked before anything is written, so out is either filled from all three records or left
    // alone.
    if (r == nullptr || n == nullptr || f == nullptr) return;
    out->startTime = r->start_ticks;
    out->timeSegment = static_cast<i32>(static_cast<u32>(r->start_segment));
    out->fileByName = batch_file_by_name(g);
    out->name = batchText(r->initiator, std::size(r->initiator));
    // The count is asked for the group, even where the texts come from instance 0, and is capped
    // at what the history format can hold.
    const u8 count = std::min<u8>(batch_number_of_fields(g), kDreMaxBatchFields);
    for (u8 k = 0; k < count; ++k) {
        // Names and values are packed end to end, 21 and 61 units each, so field 2 starts at unit
        // 42 of the names and 122 of the values. They are appended, so out must arrive with both
        // lists empty.
        out->fieldNames.push_back(batchText(f->field + kFieldUnits * k, kFieldUnits));
        out->fieldValues.push_back(batchText(f->data + kDataUnits * k, kDataUnits));
    }
}

// The instrument's name, language, country, zone and daylight-saving rule, as the history keeps them.
void instrumentLocale(void*, DreLocale* out) {
    const auto widen = [](char16be* field, std::size_t units, const char* text) {
        // One unit less than the field has, which keeps the last one for the null.
        unicode_ncopyFromAscii(field, text, static_cast<u16>(units - 1));
    };
    instrument_get_name(out->name, std::size(out->name));
    widen(out->language, std::size(out->language), instrument_get_language());
    widen(out->country, std::size(out->country), instrument_get_country());
    widen(out->zone, std::size(out->zone), instrument_convert_timezone_to_text());
    out->zoneOffsetMs = instrument_calculate_TIMEZONE() * 1000;
    instrument_convert_dst_start_to_text(out->dstStart, std::size(out->dstStart));
    instrument_convert_dst_end_to_text(out->dstEnd, std::size(out->dstEnd));
    out->dstEnabled = instrument_get_dst_enabled();
}

void restartAfterWriteFailure(void*) {
    // The tick rate is the number of ticks in a second, so this waits five seconds at any rate. It
    // blocks the task that calls the hook, and the board restarts afterwards.
    taskDelay(5 * sysClkRateGet());
    sysQuillmereWatchdogResetNow();
}

// The callbacks look up their records at each call, so a changed setting counts from the next call
// on. The queues, the MAC address and the history directory are handed over as they stand now,
// which is why start-up copies the address and creates the queues before the blocks.
DreBlockData blockData() {
    DreBlockData d;
    d.group_enabled = [](void*, u8 g) {
        const qv_group_nv_t* n = groupNv(g);
        return n != nullptr && n->enable != 0;
    };
    d.interval_ms = [](void*, u8 g, bool b) { return b ? getRecordingIntervalB(g) : getRecordingInterval(g); };
    d.uhh_compression = [](void*, u8 g) -> u8 {
        const qv_group_nv_t* n = groupNv(g);
        // Only the high setting gives 1; another value or a missing record gives 0.
        return n != nullptr && n->uhh_compression == kCompressionHigh ? 1 : 0;
    };
    d.point_reference = [](void*, u8 g, u8 i) -> u16 {
        const u8* nv = reinterpret_cast<const u8*>(groupNv(g));
        // Module in the high byte, channel in the low one: module 2, channel 3 is 0x0203. This is
        // not the slot numbering that channelValue and pointHeader take.
        return static_cast<u16>(getPointModule(nv, i) << 8 | getPointChannel(nv, i));
    };
    // Hands out the address of the byte in the group's run-time record, not its value, so the
    // engine works on the group's own suspend parameter. Null when the group has no record.
    d.suspend_byte = [](void*, u8 g) -> u8* {
        qv_group_ram_t* r = groupRam(g);
        return r != nullptr ? &r->suspend : nullptr;
    };
    d.suspend_wired = [](void*, u8 g) {
        // The instance sits above the low 16 bits of the parameter's address, so group 3 adds
        // 0x30000. A source other than CISP_NONE means that a wire drives the parameter.
        return exe_get_source(qv_group_param::S2_Suspend | static_cast<CISP>(g) << 16) != CISP_NONE;
    };
    d.select_interval_b = [](void*, u8 g) -> u8 {
        const qv_group_ram_t* r = groupRam(g);
        return r != nullptr ? r->select_interval_b : 0;
    };
    d.group_texts = groupTexts;
    d.batch_start_request = [](void*, u8 g) { return batch_block::start_handover(g); };
    d.batch_stop_request = [](void*, u8 g) { return batch_block::stop_handover(g); };
    d.batch_active = [](void*, u8 g) { return batch_is_enabled() && batch_is_active(g); };
    d.batch_data = batchData;
    d.channel_value = channelValue;
    d.point_header = pointHeader;
    d.virtual_channels = virtualchan_MAX_INSTANCES;
    d.alarm_status = channelAlarmStatus;
    d.system_alarm = [](void*, u32 number, u32 active) { raise_system_alarm(number, active); };
    d.clone_mode = [](void*) { return instIsInCloneMode() != 0; };
    d.config_mode = [](void*) { return inConfigMode(); };
    d.locale = instrumentLocale;
    d.mac = g_macAddress;
    d.history_directory = getFlashVolName(FLASH_DRIVE_HISTORY);
    d.dre_queue = &g_dreQ;
    d.group_queues = g_groupQ;
    d.history_services.utcSeconds = system_os_clock_seconds;
    d.history_services.systemAlarm = raise_system_alarm;
    d.storage_full = [](void*) { return sysStorageFull(); };
    return d;
}

}  // namespace

void create_recording_block() {
    if (g_pDreFB != nullptr) return;
    // Static because the writer is given its address, which must stay valid after this function
    // returns.
    static const DreWriterHooks writerHooks{nullptr, restartAfterWriteFailure,
                                            [](void*, u32 number, u32 active) { raise_system_alarm(number, active); },
                                            [](void*) { return sysStorageFull(); }};
    // Set before the block is built, so the hooks are in place before it can write anything.
    dre_set_writer_hooks(&writerHooks);
    g_pDreFB = new fb_dre(blockData());
    // Comes last, as the engine receives the block's address as the context of its steps.
    install_system_block(FB_DRE, {C_inter_dre_start, C_inter_dre_recreate, C_inter_dre_update, g_pDreFB});
}

// Returns true at once when there is no block or no running task, since nothing would answer the
// flush request. Otherwise the result is that of the final flush. If the semaphore is not obtained
// in time, the move is skipped and the flush is still requested. The timeout applies to each of
// the two waits, so a value of 100 can hold the caller for about 200.
bool app_prepare_stop(u32 timeout) {
    DreTask* task = g_pDreFB != nullptr ? g_pDreFB->beginStop() : nullptr;
    if (task == nullptr || !task->running()) return true;
    // A message sent before the stop (a write's effect) waits in its group's queue for the block's
    // next cycle; moved now, with the engine held out by its semaphore, it reaches the final flush.
    if (semTake(g_ParameterDBSem, static_cast<int>(timeout)) == OK) {
        g_pDreFB->moveGroupMessages();
        release_ParameterDBSem();
    }
    return dreRequestAndWait(task->exchange(), DRE_REQ_FINAL_FLUSH, timeout);
}
