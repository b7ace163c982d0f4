// The recording groups over the JSON API: the list, a group's live values, its active channel
// alarms and their acknowledgement, and its operator notes.
#include <cstdio>
#include <vector>

#include "alarm/alm_summary.h"
#include "alarm/channel_alarm.h"
#include "blockgen/qv_group.h"
#include "model/data_types.h"
#include "param/rules.h"
#include "qv_web/web_api.h"
#include "qv_web/web_cisp.h"
#include "qv_web/web_points.h"
#include "qv_web/web_query.h"
#include "qv_web/web_uri.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace {

using namespace qv_web;

// Limits how many configured points one live-data request goes through, whatever the number of
// slots in the group.
constexpr u8 kLivePointsWalked = 20;
constexpr std::size_t kQueryText = 201;
constexpr std::size_t kNoteUnits = 101;
constexpr u8 kNotes = 10;
// Low 16 bits of the acknowledge parameters of a channel's first and second alarm. addAlarm builds
// identifiers with them and isChannelAcknowledge recognises them.
constexpr u16 kAlarm1Acknowledge = 0x030C;
constexpr u16 kAlarm2Acknowledge = 0x040C;
constexpr u16 kGroupAcknowledge = 0x0301;
constexpr u16 kGroupNote = 0x0400;

const qv_group_nv_t* groupNv(u8 g) { return reinterpret_cast<const qv_group_nv_t*>(group_nv(g)); }
const qv_group_ram_t* groupRam(u8 g) { return reinterpret_cast<const qv_group_ram_t*>(group_ram(g)); }

// Class in the top byte, group in the next, parameter in the low 16 bits. For group index 2 and
// kGroupNote the lower three bytes are 0x020400.
CISP groupParameter(u8 group, u16 parameter) {
    return (static_cast<CISP>(kGroupClass) << 24) | (static_cast<CISP>(group) << 16) | parameter;
}

// The alarm's type decides which stored number is its limit: the reference for types 3 to 5, the
// amount for 6 and 7, the threshold for the rest.
f64 alarmThreshold(const ALM_NV_DATA_T& alarm) {
    switch (alarm.type) {
        case 3:
        case 4:
        case 5: return alarm.reference;
        case 6:
        case 7: return alarm.amount;
        default: return alarm.threshold;
    }
}

// index is 1 or 2, as clients see it, and the stored alarms count from 0, hence the subtraction.
// It must not be 0.
void addAlarm(JSONNODE* alarms, const Point& point, const ChannelView& view, u8 index) {
    const auto& alarm = reinterpret_cast<const ALM_NV_DATA_T*>(view.alarmNv)[index - 1];
    // An alarm with status 0 adds nothing, so a point contributes none, one or two elements.
    if (alarm.status == 0) return;
    JSONNODE* element = add_object(alarms, nullptr);
    JSONNODE* id = add_object(element, "pointid");
    add_int(id, "classid", point.classId);
    add_int(id, "instanceid", point.instance);
    add_text(element, "desc", view.descriptor, kDescriptorUnits);
    add_int(element, "index", index);
    add_number(element, "threshold", alarmThreshold(alarm));
    add_number(element, "pv", view.pv);
    add_int(element, "type", alarm.type);
    add_int(element, "status", alarm.status);
    add_text(element, "units", view.units, kUnitsUnits);
    // The full identifier of this alarm's acknowledge parameter. A client hands it back as id to
    // Web_uri_group_alarm_ack, so it needs no knowledge of how identifiers are built.
    const u32 ack = (static_cast<u32>(point.classId) << 24) | (static_cast<u32>(point.instance) << 16) |
                    (index == 1 ? kAlarm1Acknowledge : kAlarm2Acknowledge);
    // JSON gets the signed form, so a class of 0x80 or above shows as a negative number. The
    // acknowledge handler casts its id back to unsigned and has the same bits again.
    add_int(element, "ack_cisp", static_cast<i32>(ack));
}

// The id comes from the query and could name any parameter. Just the two acknowledge parameters of
// I/O and virtual channels pass, so a request cannot use this route to write a 1 somewhere else.
bool isChannelAcknowledge(u32 id) {
    const u8 classId = static_cast<u8>(id >> 24);
    const u16 parameter = static_cast<u16>(id & 0xFFFF);
    const bool channelClass =
        (classId >= kFirstIoChannelClass && classId <= kLastIoChannelClass) || classId == kVirtualChannelClass;
    return channelClass && (parameter == kAlarm1Acknowledge || parameter == kAlarm2Acknowledge);
}

}  // namespace

// Lists each group up to kGroupCount without consulting its enable flag, so the array position
// equals instanceid.
QV_WEB_URI_HANDLER(Web_uri_groups_enabled) {
    JSONNODE* document = json_new(JSON_NODE);
    add_int(document, "count", kGroupCount);
    JSONNODE* groups = add_array(document, "groups");
    {
        ParamDbLock hold;
        for (u8 g = 0; g < kGroupCount; ++g) {
            JSONNODE* group = add_object(groups, nullptr);
            add_int(group, "classid", kGroupClass);
            add_int(group, "instanceid", g);
            add_int(group, "groupno", g + 1);
            // A group without a record keeps its place in the list; its descriptor is passed on as
            // null.
            const qv_group_nv_t* nv = groupNv(g);
            add_text(group, "desc", nv != nullptr ? nv->descriptor : nullptr, kDescriptorUnits);
        }
    }
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_group_runtime_data) {
    JSONNODE* document = json_new(JSON_NODE);
    u8 g = 0;
    if (!resolve_group(url, &g)) return answer_error(wp, document, "Could not resolve group");
    f64 now = 0;
    ticks_to_utc(&now, get_ticks());
    char timestamp[48];
    // Milliseconds with one decimal, sent as a string rather than a JSON number.
    std::snprintf(timestamp, sizeof timestamp, "%.1f", now);
    add_string(document, "timestamp", timestamp);
    // Indexed by slot in the group, not by position among the configured points. Unless the query
    // gives a usable filter in p, the array is ignored and the points are not narrowed.
    u8 selected[kGroupPoints] = {};
    const bool filtered = Web_parse_url_as_boolean_filter(url, "p", selected, kGroupPoints) == 1;
    JSONNODE* color = add_array(document, "color");
    JSONNODE* status = add_array(document, "status");
    JSONNODE* pv = add_array(document, "pv");
    JSONNODE* spanh = add_array(document, "spanh");
    JSONNODE* spanl = add_array(document, "spanl");
    JSONNODE* desc = add_array(document, "desc");
    JSONNODE* units = add_array(document, "units");
    // Beyond the seven arrays every client reads: the decimal places each value is shown with.
    JSONNODE* resolution = add_array(document, "res");
    bool anyPoint = false;
    {
        ParamDbLock hold;
        const qv_group_nv_t& nv = *groupNv(g);
        u8 passed = 0;
        // Empty slots do not count towards the limit, but points the filter leaves out do. With 20
        // configured points ahead of it, a slot is not reached even when p selects it.
        for (u16 slot = 0; slot < kGroupPoints && passed < kLivePointsWalked; ++slot) {
            const Point point = decode_point(nv.point[slot]);
            if (!point.counted) continue;
            ++passed;
            // Set before the filter is applied, so the error at the end means that the group has
            // no points, not that the filter matched none.
            anyPoint = true;
            ChannelView view;
            // A point left out here is missing from all eight arrays at once. That keeps them the
            // same length, with entry i of each describing the same point.
            if ((filtered && selected[slot] == 0) || !channel_view(point, &view)) continue;
            add_string(color, nullptr, colour_text(view.colour));
            add_text(status, nullptr, status_text(view.status), kDescriptorUnits);
            add_number(pv, nullptr, view.pv);
            add_number(spanh, nullptr, view.spanHigh);
            add_number(spanl, nullptr, view.spanLow);
            add_text(desc, nullptr, view.descriptor, kDescriptorUnits);
            add_text(units, nullptr, view.units, kUnitsUnits);
            add_int(resolution, nullptr, view.resolution);
        }
    }
    if (!anyPoint) add_error(document, "No points configured in this group");
    return answer(wp, document);
}

QV_WEB_URI_HANDLER(Web_uri_global_alarms) {
    JSONNODE* document = json_new(JSON_NODE);
    {
        ParamDbLock hold;
        add_bool(document, "system", alarm_global_sys_alarm_get() != 0);
        add_bool(document, "process", alarm_global_any_chan_alarm_get() != 0);
    }
    return answer(wp, document);
}

// An empty alarms array is a normal answer: the group has no active alarm, or its RAM record is
// not there.
QV_WEB_URI_HANDLER(Web_uri_group_alarms) {
    JSONNODE* document = json_new(JSON_NODE);
    u8 g = 0;
    if (!resolve_group(url, &g)) return answer_error(wp, document, "Could not resolve group");
    JSONNODE* alarms = add_array(document, "alarms");
    {
        ParamDbLock hold;
        const qv_group_ram_t* ram = groupRam(g);
        const qv_group_nv_t& nv = *groupNv(g);
        // The active flag spares walking the slots when there is nothing to report. Unlike the
        // live data, this goes through the whole group with no limit of 20 points.
        for (u16 slot = 0; ram != nullptr && ram->active != 0 && slot < kGroupPoints; ++slot) {
            const Point point = decode_point(nv.point[slot]);
            ChannelView view;
            // Slots that give no channel view are passed over here; the point's counted flag is
            // not consulted.
            if (!channel_view(point, &view)) continue;
            addAlarm(alarms, point, view, 1);
            addAlarm(alarms, point, view, 2);
        }
    }
    return answer(wp, document);
}

// Without an id the whole group is acknowledged; with one, a single channel alarm.
QV_WEB_URI_HANDLER(Web_uri_group_alarm_ack) {
    JSONNODE* document = json_new(JSON_NODE);
    i32 id = -1;
    const WebQueryNumber given = Web_parse_url_as_number(url, "id", &id);
    const u8 one = 1;
    // Kept apart from Absent: a mistyped id is refused instead of falling through to acknowledging
    // the whole group.
    if (given == WebQueryNumber::Malformed) {
        add_error(document, "Invalid parameters");
    } else if (given == WebQueryNumber::Absent) {
        u8 g = 0;
        if (!resolve_group(url, &g)) return answer_error(wp, document, "Invalid parameters");
        // A refused write is reported in the document by write_through_session, so its result is
        // not tested.
        write_through_session(wp, document, groupParameter(g, kGroupAcknowledge), PT_BIT, &one);
    } else if (isChannelAcknowledge(static_cast<u32>(id))) {
        write_through_session(wp, document, static_cast<CISP>(id), PT_BIT, &one);
    } else {
        add_error(document, "Invalid parameters");
    }
    return answer(wp, document);
}

// One address for two uses: a non-empty send stores a new note, otherwise the stored notes are
// listed. An empty send therefore counts as a request for the list.
QV_WEB_URI_HANDLER(Web_uri_group_notes) {
    JSONNODE* document = json_new(JSON_NODE);
    u8 g = 0;
    if (!resolve_group(url, &g)) return answer_error(wp, document, "Could not resolve group");
    char send[kQueryText];
    Web_parse_url_as_str(url, "send", send, sizeof send);
    if (send[0] != '\0') {
        char decoded[kQueryText];
        // Undecodable text is rejected before the session write, so it leaves the notes unchanged.
        if (Web_unescape_uri_string(decoded, sizeof decoded, send) != 1) {
            return answer_error(wp, document, "Invalid parameters");
        }
        const std::vector<u16> note = utf16_text(decoded, kQueryText);
        write_through_session(wp, document, groupParameter(g, kGroupNote), PT_STRING, note.data());
        // The reply to a store does not contain the notes; a client that wants them asks again
        // without send.
        return answer(wp, document);
    }
    JSONNODE* notes = add_array(document, "notes");
    {
        ParamDbLock hold;
        const qv_group_nv_t& nv = *groupNv(g);
        // The notes lie end to end, 101 units apart, so note 3, counted from 0, starts at unit
        // 303. Ten entries are sent even if some are empty, which keeps the positions fixed.
        for (u8 n = 0; n < kNotes; ++n) add_text(notes, nullptr, nv.note + n * kNoteUnits, kNoteUnits);
    }
    return answer(wp, document);
}
