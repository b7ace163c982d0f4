// The batches over the JSON API: the list with each batch's state, one batch's fields, and the
// commands that start and stop a batch and store its field contents. In Instrument scope there is
// one batch, instance 0; in Group scope group g's batch is instance g.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "blockgen/batch.h"
#include "blockgen/qv_group.h"
#include "blockgen/qv_instrument.h"
#include "clock/local_time.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "param/rules.h"
#include "qv_web/web_api.h"
#include "qv_web/web_points.h"
#include "qv_web/web_query.h"
#include "qv_web/web_uri.h"

namespace {

using namespace qv_web;

constexpr u8 kBatchClass = 0xF1;
constexpr i32 kInstrumentScope = 0;
constexpr u8 kMaxFields = 10;
// A stride as well as a length: titles lie end to end, so the title of field k, counted from 0,
// starts at unit k * 21 and its content at k * 61. For k = 2 that is 42 and 122.
constexpr std::size_t kFieldTitleUnits = 21;
constexpr std::size_t kFieldDataUnits = 61;
constexpr std::size_t kQueryText = 201;
constexpr std::size_t kDateUnits = 12;
constexpr u8 kOne = 1;

// Null when the batch has no such block, which is how resolveBatch and the list find out whether a
// batch exists. The pointer leads into the block's own data, so it is used under a ParamDbLock.
const batch_nv_t* batchNv(u8 instance) {
    return reinterpret_cast<const batch_nv_t*>(exe_get_nv_data(make_block_key(kBatchClass, instance)));
}
const batch_ram_t* batchRam(u8 instance) {
    return reinterpret_cast<const batch_ram_t*>(exe_get_RAM_data(make_block_key(kBatchClass, instance)));
}
const qv_group_nv_t* groupNv(u8 g) { return reinterpret_cast<const qv_group_nv_t*>(group_nv(g)); }

// The instance takes bits 16 to 23: instance 3 adds 0x00030000. The OR works because instanceZero
// has those bits clear.
CISP batchParameter(u8 instance, CISP instanceZero) { return instanceZero | (static_cast<CISP>(instance) << 16); }

// The number of fields, never more than the batch holds.
u8 fieldCount(const batch_nv_t& nv) { return std::min(nv.fields, kMaxFields); }

// Read under a ParamDbLock.
bool instrumentScope() { return param_int(qv_instrument_param::S11_Batch_Scope) == kInstrumentScope; }

// The batch the request names: instance 0 in Instrument scope, else the query's group.
bool resolveBatch(const char* url, bool instrument, u8* instance) {
    // The group in the query is not looked at here, so a request that names one still reaches the
    // single batch.
    if (instrument) {
        *instance = 0;
        return batchNv(0) != nullptr;
    }
    // The order matters: *instance is a valid index only after resolve_group has succeeded.
    return resolve_group(url, instance) && batchNv(*instance) != nullptr;
}

// The named batch and its number of fields, read under one hold.
bool resolveBatch(const char* url, u8* instance, u8* fields) {
    // The lock ends with this function, before the caller writes through the session. On failure
    // *fields is left as it was.
    ParamDbLock hold;
    if (!resolveBatch(url, instrumentScope(), instance)) return false;
    *fields = fieldCount(*batchNv(*instance));
    return true;
}

// In Instrument scope the instrument's name, else the group's descriptor.
void addDescriptor(JSONNODE* node, bool instrument, u8 instance) {
    // The group's record is used without a null test, so the caller must have established the
    // group first, through resolve_group or the list's own check.
    if (instrument) {
        add_param_text(node, "desc", qv_instrument_param::S4_Name);
    } else {
        add_text(node, "desc", groupNv(instance)->descriptor, kDescriptorUnits);
    }
}

// The date comes as 16-bit units and is narrowed one by one, ending at a zero or after 12 units.
// The format of the time begins with the space that separates the two.
std::string startedText(i32 startSeconds) {
    BrokenDownTime start{};
    instrument_conv_epoch_to_datetime(static_cast<u32>(startSeconds), &start, 1);
    char16be date[kDateUnits] = {};
    instrument_get_date_string(date, start);
    std::string text;
    for (std::size_t i = 0; i < kDateUnits && date[i].get() != 0; ++i) text += static_cast<char>(date[i].get());
    char time[16];
    std::snprintf(time, sizeof time, " %02u:%02u:%02u", start.hour, start.minute, start.second);
    return text + time;
}

// 3,725,000 ms is 3725 s and gives 01:02:05. Zero and negative durations give 00:00:00. The hours
// wrap at 256, so 257 hours read 01.
std::string durationText(i32 milliseconds) {
    const u32 seconds = milliseconds > 0 ? static_cast<u32>(milliseconds) / 1000 : 0;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", (seconds / 3600) % 256, (seconds % 3600) / 60, seconds % 60);
    return text;
}

// Adds one batch to the list with its first field only. The caller holds the ParamDbLock and has
// checked that the batch exists.
void addListElement(JSONNODE* batches, bool instrument, u8 instance) {
    const batch_nv_t& nv = *batchNv(instance);
    const batch_ram_t& ram = *batchRam(instance);
    JSONNODE* element = add_object(batches, nullptr);
    add_int(element, "mode", nv.mode);
    addDescriptor(element, instrument, instance);
    // Group batches are numbered from 1 for display and 0 marks the instrument-wide one.
    // instanceid below stays zero-based.
    add_int(element, "index", instrument ? 0 : instance + 1);
    add_bool(element, "status", ram.active == 1);
    add_string(element, "started", startedText(nv.start_time_secs));
    add_string(element, "duration", durationText(nv.duration));
    add_text(element, "f1title", nv.field, kFieldTitleUnits);
    // Taken from data_running, while addControl sends nv.data, the stored contents, so the two
    // answers can differ for the same field.
    add_text(element, "f1content", nv.data_running, kFieldDataUnits);
    // The element carries the group's class, not the batch's, paired with the batch instance; in
    // Instrument scope that is group class, instance 0.
    add_int(element, "classid", kGroupClass);
    add_int(element, "instanceid", instance);
}

void addControl(JSONNODE* document, bool instrument, u8 instance) {
    const batch_nv_t& nv = *batchNv(instance);
    addDescriptor(document, instrument, instance);
    add_int(document, "mode", nv.mode);
    // The raw state number, where the list reduces it to true for 1 and false for anything else.
    add_int(document, "status", batchRam(instance)->active);
    add_int(document, "on_new_clear", nv.on_new_clear);
    JSONNODE* fields = add_array(document, "fields");
    // fieldCount limits k to 10 fields, which keeps the offsets below within the title and content
    // arrays.
    for (u8 k = 0; k < fieldCount(nv); ++k) {
        JSONNODE* field = add_object(fields, nullptr);
        add_text(field, "title", nv.field + k * kFieldTitleUnits, kFieldTitleUnits);
        add_text(field, "content", nv.data + k * kFieldDataUnits, kFieldDataUnits);
    }
}

// Writes 1 to the batch's Start or Stop.
int command(webs_t wp, const char* url, CISP instanceZero) {
    // Made before the first check because answer_error needs a document to carry its message.
    JSONNODE* document = json_new(JSON_NODE);
    if (request_session(wp) == nullptr) return answer_error(wp, document, "Could not get valid session");
    u8 instance = 0;
    u8 fields = 0;
    if (!resolveBatch(url, &instance, &fields)) return answer_error(wp, document, "Could not resolve group");
    // The result is not tested here: a refusal is reported through the document, which is sent
    // either way.
    write_through_session(wp, document, batchParameter(instance, instanceZero), PT_EDGE, &kOne);
    return answer(wp, document);
}

}  // namespace

QV_WEB_URI_HANDLER(Web_uri_batches) {
    JSONNODE* document = json_new(JSON_NODE);
    {
        // The inner block releases the lock before the answer is sent, so the parameter database
        // is not held during the reply.
        ParamDbLock hold;
        const bool instrument = instrumentScope();
        add_int(document, "scope", instrument ? 0 : 1);
        JSONNODE* batches = add_array(document, "batches");
        for (u8 g = 0; g < kGroupCount; ++g) {
            const qv_group_nv_t* group = groupNv(g);
            // Disabled groups and groups without a batch are left out, so a client should identify
            // an entry by its index or instanceid, not by its place in the array.
            if (group == nullptr || group->enable == 0 || batchNv(g) == nullptr) continue;
            // The one instrument-wide batch is instance 0, whichever group records.
            addListElement(batches, instrument, instrument ? 0 : g);
            // Without this, batch 0 would be listed again for each further enabled group.
            if (instrument) break;
        }
    }
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_batches_scope) {
    JSONNODE* document = json_new(JSON_NODE);
    {
        ParamDbLock hold;
        // 0 is Instrument scope; any other stored value is reported as 1, Group scope.
        add_int(document, "scope", instrumentScope() ? 0 : 1);
    }
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_batch_control) {
    JSONNODE* document = json_new(JSON_NODE);
    // Carries the outcome out of the locked block, so the error is added and the answer sent after
    // the lock is released.
    bool resolved = false;
    {
        ParamDbLock hold;
        const bool instrument = instrumentScope();
        u8 instance = 0;
        resolved = resolveBatch(url, instrument, &instance);
        if (resolved) addControl(document, instrument, instance);
    }
    if (!resolved) add_error(document, "Could not resolve group");
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_batch_start) { return command(wp, url, batch_param::S0_Start); }
QV_WEB_URI_HANDLER(Web_uri_batch_stop) { return command(wp, url, batch_param::S0_Stop); }

// Works in two passes: the first decodes the given fields into a list, the second writes that
// list.
QV_WEB_URI_HANDLER(Web_uri_batch_store) {
    JSONNODE* document = json_new(JSON_NODE);
    if (request_session(wp) == nullptr) return answer_error(wp, document, "Could not get valid session");
    u8 instance = 0;
    u8 fields = 0;
    if (!resolveBatch(url, &instance, &fields)) return answer_error(wp, document, "Could not resolve group");
    // Every field is decoded before anything is written: a malformed one changes nothing.
    std::vector<std::pair<u8, std::vector<u16>>> given;
    // Query names count from 1: field1, field2 and so on up to the batch's field count. A
    // parameter numbered beyond that is not looked at.
    for (u8 k = 1; k <= fields; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "field%u", k);
        char raw[kQueryText];
        Web_parse_url_as_str(url, name, raw, sizeof raw);
        // An absent field and an empty one are treated alike: the stored content stays, so an
        // empty value does not clear a field.
        if (raw[0] == '\0') continue;
        char decoded[kQueryText];
        if (Web_unescape_uri_string(decoded, sizeof decoded, raw) != 1) {
            return answer_error(wp, document, "Invalid parameters");
        }
        given.emplace_back(k, utf16_text(decoded, kQueryText));
    }
    // Every given field is written; the first refusal is the answer.
    bool failed = false;
    for (const auto& [k, text] : given) {
        // Relies on the data parameters being numbered consecutively: field 3 is S0_Data_1 + 2.
        const CISP data = batchParameter(instance, batch_param::S0_Data_1 + (k - 1));
        // The write stands before the || so that it still runs after an earlier refusal. If field
        // 2 of 3 is refused, its error goes into the document, failed becomes true, and field 3 is
        // written with a null document so that it cannot replace that error.
        failed = !write_through_session(wp, failed ? nullptr : document, data, PT_STRING, text.data()) || failed;
    }
    return answer(wp, document);
}
