// The instrument as a whole over the JSON API: the API version, the instrument's identity and
// clock, its system alarms and groups, the demand archive with its commands, and the rack.
#include <algorithm>
#include <cstdio>

#include "alarm/alm_summary.h"
#include "blockgen/alm_summary.h"
#include "blockgen/network.h"
#include "blockgen/qv_group.h"
#include "blockgen/qv_instrument.h"
#include "board/identity.h"
#include "format/enum_text.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "param/rules.h"
#include "qv_web/qv_web.h"
#include "qv_web/web_api.h"
#include "qv_web/web_cisp.h"
#include "qv_web/web_points.h"
#include "qv_web/web_query.h"
#include "qv_web/web_uri.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"
#include "web_internal.h"

namespace {

using namespace qv_web;
namespace instrument = qv_instrument_param;
namespace network = network_param;

constexpr u8 kAlarmSummaryClass = 0xE9;
constexpr u8 kNetworkClass = 0xEA;
constexpr std::size_t kSystemAlarms = 40;
// Upper limit on the slots reported by Web_uri_rack_fitted, and so on the module parameters it
// reads.
constexpr i32 kMaxBaseSize = 16;
constexpr u8 kOne = 1;

// Now, UTC ms.
f64 utcNow() {
    f64 milliseconds = 0;
    ticks_to_utc(&milliseconds, get_ticks());
    return milliseconds;
}

// Reads several parameters, so the caller holds the ParamDbLock for the whole of it.
void addInfo(JSONNODE* document) {
    JSONNODE* info = add_object(document, "info");
    add_param_text(info, "desc", instrument::S4_Name);
    add_param_text(info, "swversion", instrument::S4_Version);
    add_string(info, "hwversion", sysQuillmereGetBootromVersion());
    // Tells whether daylight saving is enabled in the settings, not whether it is in force at this
    // moment.
    add_string(info, "dst", param_int(instrument::S2_DST_Enable) != 0 ? "Yes" : "No");
    // Date and time come from one reading of the clock, so they cannot fall on different sides of
    // midnight.
    const LocalTimeText now = local_time_text(utcNow());
    add_text(info, "date", now.date, std::size(now.date));
    add_string(info, "time", now.time);
    add_int(info, "lang", param_int(instrument::S2_Language));
    // Uses the same https_only test that the security hook consults, so the text matches what is
    // enforced.
    add_string(info, "security", https_only() ? "Secure (HTTPS) only" : "Allow unsecure (HTTP)");
}

}  // namespace

QV_WEB_URI_HANDLER(Web_uri_api) {
    JSONNODE* document = json_new(JSON_NODE);
    // A number here, while Web_uri_ver sends its 1 as a string. A client that checks types would
    // notice if either changed.
    add_int(document, "api", 1);
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_ver) {
    JSONNODE* document = json_new(JSON_NODE);
    add_string(document, "version", "1");
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_instruments) {
    JSONNODE* document = json_new(JSON_NODE);
    {
        ParamDbLock hold;
        addInfo(document);
    }
    return answer(wp, document);
}

// Both arrays are created before the lock is taken, so they are present in the answer even if
// nothing is added to them.
QV_WEB_URI_HANDLER(Web_uri_instruments_system) {
    JSONNODE* document = json_new(JSON_NODE);
    JSONNODE* alarms = add_array(document, "sys_alms");
    JSONNODE* groups = add_array(document, "groups");
    {
        ParamDbLock hold;
        const auto* summary =
            reinterpret_cast<const alm_summary_ram_t*>(exe_get_RAM_data(make_block_key(kAlarmSummaryClass, 0)));
        // Without a summary record the loop does not run and the alarm array stays empty.
        for (std::size_t i = 0; summary != nullptr && i < kSystemAlarms; ++i) {
            const u8 number = summary->list[i];
            // Zero is an unused entry, not the end of the list, so the walk goes on to the entries
            // after it.
            if (number == 0) continue;
            // The number is turned into text through the summary class's own enumeration. These
            // texts may be longer than a descriptor, hence the fourfold limit.
            add_text(alarms, nullptr, PA_Get_Class_Enum_String(kAlarmSummaryClass, 0, number), kDescriptorUnits * 4);
        }
        for (u8 g = 0; g < kGroupCount; ++g) {
            const auto* nv = reinterpret_cast<const qv_group_nv_t*>(group_nv(g));
            const auto* ram = reinterpret_cast<const qv_group_ram_t*>(group_ram(g));
            // A group without both records is dropped and the elements carry no group number, so a
            // position in this array matches the group index only while no group is missing.
            if (nv == nullptr || ram == nullptr) continue;
            JSONNODE* group = add_object(groups, nullptr);
            add_text(group, "desc", nv->descriptor, kDescriptorUnits);
            add_bool(group, "alarm_stat", ram->active != 0);
            add_int(group, "rec_stat", ram->status);
            // The group has two recording intervals; this reports the one currently selected.
            add_int(group, "rec_rate", ram->select_interval_b != 0 ? nv->interval_b : nv->interval_a);
            add_bool(group, "msg_stat", get_new_message_status(g) != 0);
        }
    }
    return answer(wp, document);
}

// Answers with an empty object and reads nothing.
QV_WEB_URI_HANDLER(Web_uri_instruments_status) { return answer(wp, json_new(JSON_NODE)); }

QV_WEB_URI_HANDLER(Web_uri_instruments_archivectrl) {
    JSONNODE* document = json_new(JSON_NODE);
    {
        ParamDbLock hold;
        add_param_text(document, "last_time", network::S4_Last_Archive);
        const auto* ram = reinterpret_cast<const network_ram_t*>(exe_get_RAM_data(make_block_key(kNetworkClass, 0)));
        // False also when the network block has no RAM record.
        add_bool(document, "status", ram != nullptr && ram->archive_busy != 0);
    }
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_instruments_archivestart) {
    JSONNODE* document = json_new(JSON_NODE);
    // -1 lies outside the accepted range, so a parameter missing from the query ends in the error
    // answers below.
    i32 destination = -1;
    i32 type = -1;
    Web_parse_url_as_int(url, "dest", &destination);
    Web_parse_url_as_int(url, "type", &type);
    // Both are bytes: a value beyond one would otherwise be cut to another, valid one.
    if (destination < 0 || destination > 0xFF) {
        add_error(document, "Invalid archive destination");
    } else if (type < 0 || type > 0xFF) {
        add_error(document, "Invalid archive type");
    } else {
        const u8 archiveTo = static_cast<u8>(destination);
        const u8 archive = static_cast<u8>(type);
        // The destination is written first, and the archive type only if that succeeded. Otherwise
        // an archive could be asked for with the destination left from an earlier request.
        if (write_through_session(wp, document, network::S4_Archive_To, PT_U8, &archiveTo)) {
            write_through_session(wp, document, network::S4_Archive, PT_U8, &archive);
        }
    }
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_instruments_archivestop) {
    JSONNODE* document = json_new(JSON_NODE);
    // Cancels through the session like the start commands, so a refusal lands in the document here
    // too.
    write_through_session(wp, document, network::S4_Cancel_All, PT_BIT, &kOne);
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_rack_fitted) {
    JSONNODE* document = json_new(JSON_NODE);
    {
        ParamDbLock hold;
        // The stored size is forced into 0 to 16 before it drives the loop: -1 reports no slots
        // and 20 reports 16. The slots value sent is the clamped one, so it equals the length of
        // the fitted array.
        const i32 slots = std::clamp(param_int(instrument::S4_Base_Size), 0, kMaxBaseSize);
        add_int(document, "slots", slots);
        JSONNODE* fitted = add_array(document, "fitted");
        // The distance between the parameters of two neighbouring modules, taken from the first
        // two. It relies on the later modules following at the same spacing.
        const CISP stride = instrument::S10_Module_2_Fitted - instrument::S10_Module_1_Fitted;
        for (i32 slot = 0; slot < slots; ++slot) {
            // Slots count from 0 and modules from 1: slot 3 reads Module_1 plus three strides,
            // which is module 4.
            add_int(fitted, nullptr, param_int(instrument::S10_Module_1_Fitted + stride * static_cast<CISP>(slot)));
        }
    }
    return answer(wp, document);
}
