// The reply and the status member of every JSON API answer, and the typed members and parameter
// reads the handlers build their documents from.
#include "qv_web/web_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "alarm/alm_summary.h"
#include "clock/clock_step.h"
#include "clock/local_time.h"
#include "kernel/kernel.h"
#include "model/data_types.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "qv_web/web_cisp.h"
#include "qv_web/web_points.h"
#include "qv_web/web_query.h"
#include "qv_web/web_request.h"
#include "strings/unicode.h"
#include "web_json.h"

namespace {

constexpr CISP kResetLoginTimeout = 0xE8000316;
constexpr CISP kInstrumentMode = 0xE8000405;
constexpr CISP kTimeZone = 0xE8000202;
constexpr CISP kDstActive = 0xE8000102;
constexpr u8 kConfigurationMode = 2;

// The widened name is a temporary that lasts until the end of the statement. The same node comes
// back, so the call can wrap json_new directly.
JSONNODE* named(JSONNODE* node, const char* name) {
    json_set_name(node, qv_web::wide(name).data());
    return node;
}

}  // namespace

// Takes over the document and deletes it on every path, so the caller must not touch it
// afterwards. Any code but 200, or a null document, sends a reply without a body of ours. The
// return value is 1 in both cases and says nothing of success.
int Web_send_response(webs_t wp, JSONNODE* document, int code) {
    wp->flags &= ~WEBS_HEADER_DONE;
    if (code != 200 || document == nullptr) {
        json_delete(document);
        websResponse(wp, code, nullptr, nullptr, WEB_HTML);
        return 1;
    }
    std::string text = qv_web::json_text(document);
    json_delete(document);
    // The large document is already gone here, so the refusal is a new one with its own status
    // line. It still goes out with code 200, and a page has to look for the "error" member to tell
    // it from an answer.
    if (text.size() > kWebReplyMax) {
        JSONNODE* refusal = json_new(JSON_NODE);
        qv_web::add_error(refusal, "Reply too large");
        Web_generate_json_status_line(refusal, wp);
        text = qv_web::json_text(refusal);
        json_delete(refusal);
    }
    websResponse(wp, 200, text.c_str(), nullptr, WEB_JSON);
    return 1;
}

// Adds the inst_status object that the pages read with each answer. Without a session nothing is
// added and no login time-out is restarted, so the document goes out with what the handler put in.
void Web_generate_json_status_line(JSONNODE* document, webs_t wp) {
    WebSession* session = qv_web::request_session(wp);
    if (document == nullptr || session == nullptr) return;
    // Restarts the slave's login time-out of this session's connection; its result does not matter,
    // so the reply does not wait for it. The time-out counts minutes: a restart a second keeps it as
    // fresh as one per reply, and a busy page's replies do not each cost a Modbus write.
    if (static_cast<i32>(tickGet() - session->loginTimeoutDue) >= 0) {
        // The signed difference in the test keeps working when the tick counter wraps: with a due
        // tick of 0xFFFFFFF0 and a present tick of 0x10 it is 0x20, so the restart is due.
        const u8 one = 1;
        qv_web::post_cisp_write(kResetLoginTimeout, PT_BIT, &one, &session->socket);
        session->loginTimeoutDue = tickGet() + static_cast<u32>(sysClkRateGet());
    }
    JSONNODE* status = qv_web::add_object(document, "inst_status");
    qv_web::add_string(status, "username", session->user);
    // Taken only after the post above, which may wait for the reply to an earlier owed write; the
    // parameter database must not stay locked during that wait. From here to the end the values
    // are read under one hold.
    ParamDbLock hold;
    qv_web::add_bool(status, "config_mode", qv_web::param_int(kInstrumentMode) == kConfigurationMode);
    qv_web::add_bool(status, "sys_alm_status", alarm_global_sys_alarm_get() != 0);
    qv_web::add_bool(status, "proc_alm_status", alarm_global_any_chan_alarm_get() != 0);
    qv_web::add_int(status, "tz", qv_web::param_int(kTimeZone));
    qv_web::add_bool(status, "dst_active", qv_web::param_int(kDstActive) != 0);
    char change[48];
    std::snprintf(change, sizeof change, "%.1f", getDstChangeTime());
    qv_web::add_string(status, "dst_change_time", change);
}

// Looks the session up by the client's address together with its cookie. The result can be null,
// also for a request without a cookie, and callers have to check it.
WebSession* qv_web::request_session(webs_t wp) {
    if (wp == nullptr || !wp->sessionCookie) return nullptr;
    return Web_get_session(wp->ipaddr.c_str(), wp->sessionCookie->c_str());
}

// The status has to be added first, because sending deletes the document.
int qv_web::answer(webs_t wp, JSONNODE* document) {
    Web_generate_json_status_line(document, wp);
    return Web_send_response(wp, document, 200);
}

// The error travels as a member of a normal 200 answer, beside the status, and the document is
// used up as in answer().
int qv_web::answer_error(webs_t wp, JSONNODE* document, const char* error) {
    add_error(document, error);
    return answer(wp, document);
}

// The value starts at -1, so a parse that leaves it untouched is refused like a number out of
// range. The range is checked before narrowing, since 256 as a u8 would pass for group 0. *group
// is written only when the result is true.
bool qv_web::resolve_group(const char* url, u8* group) {
    i32 value = -1;
    Web_parse_url_as_int(url, "group", &value);
    if (value < 0 || value >= kGroupCount || group_nv(static_cast<u8>(value)) == nullptr) return false;
    *group = static_cast<u8>(value);
    return true;
}

// Unlike the posted login restart, this write waits for the slave's answer, so the result is the
// real outcome. With a null document a failure is reported by the return value alone; otherwise
// its text becomes the "error" member.
bool qv_web::write_through_session(webs_t wp, JSONNODE* document, CISP cisp, u8 type, const void* value) {
    WebSession* session = request_session(wp);
    if (session == nullptr) {
        if (document != nullptr) add_error(document, "Could not get valid session");
        return false;
    }
    const u8 result = Web_CISP_write(cisp, type, value, &session->socket);
    if (result == WEB_CISP_OK) return true;
    if (document != nullptr) Web_generate_json_string_from_modbus_excp(document, result);
    return false;
}

void qv_web::add_string(JSONNODE* node, const char* name, const std::string& text) {
    json_push_back(node, json_new_a(wide(name).data(), wide_utf8(text).data()));
}

// Takes text as the parameters store it, big-endian UTF-16 of a given number of units, where
// add_string takes UTF-8.
void qv_web::add_text(JSONNODE* node, const char* name, const char16be* text, std::size_t units) {
    json_push_back(node, json_new_a(wide(name).data(), wide(text, units).data()));
}

// Rounds down to whole seconds and clamps to what a u32 epoch can hold: 1999 ms gives second 1,
// and a time before 1970 gives 0.
qv_web::LocalTimeText qv_web::local_time_text(f64 utcMs) {
    const f64 s = std::floor(utcMs / 1000.0);
    const u32 utc = s <= 0 ? 0 : s >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(s);
    BrokenDownTime local{};
    instrument_conv_epoch_to_datetime(utc, &local, 1);
    LocalTimeText out{};
    instrument_get_date_string(out.date, local);
    std::snprintf(out.time, sizeof out.time, "%02d:%02d:%02d", local.hour, local.minute, local.second);
    // The local date and time are turned back into seconds without the local conversion, so the
    // difference from utc is the offset: one hour ahead gives 3600, thus 3600000 ms. The
    // subtraction is done in 64 bits so that zones behind UTC come out negative.
    out.offsetMs = static_cast<i32>((static_cast<i64>(instrument_conv_datetime_to_epoch(&local, 0)) - utc) * 1000);
    return out;
}

// Joins date and time into one string with a space between. The date's own terminator has to go,
// or the text would end there, and a single one is put back at the end.
void qv_web::add_local_time(JSONNODE* node, const char* name, f64 utcMs) {
    const LocalTimeText t = local_time_text(utcMs);
    std::vector<json_char> text = wide(t.date, std::size(t.date));
    text.pop_back();  // its terminator
    text.push_back(' ');
    for (const char* c = t.time; *c != 0; ++c) text.push_back(static_cast<u8>(*c));
    text.push_back(0);
    json_push_back(node, json_new_a(wide(name).data(), text.data()));
}

// The first entry is the offset at fromMs; each later one gives the first second at which a new
// offset holds. When toMs is not after fromMs, the first entry is the only one.
std::vector<qv_web::LocalOffset> qv_web::local_offsets(f64 fromMs, f64 toMs) {
    // Looked at every hour (no rule changes the offset twice within one), and where it differs
    // the change is found to the second.
    constexpr f64 kLookEvery = 3600;
    auto offsetAt = [](f64 seconds) { return local_time_text(seconds * 1000.0).offsetMs; };
    f64 at = std::floor(fromMs / 1000.0);
    const f64 last = std::floor(toMs / 1000.0);
    std::vector<LocalOffset> out{{at * 1000.0, offsetAt(at)}};
    while (at < last) {
        // The last step is cut short at the end of the range, so a change within a final part hour
        // is still found.
        const f64 next = std::min(at + kLookEvery, last);
        const i32 offset = offsetAt(next);
        if (offset != out.back().offsetMs) {
            // The offset is the old one at before and the new one at from, and the halving keeps
            // it so until they are one second apart. For a step from 0 to 3600 with the change at
            // 1800 it ends with before at 1799 and from at 1800, which is the entry stored.
            f64 before = at, from = next;
            while (from - before > 1) {
                const f64 middle = std::floor((before + from) / 2);
                (offsetAt(middle) == offset ? from : before) = middle;
            }
            out.push_back({from * 1000.0, offset});
        }
        at = next;
    }
    return out;
}

void qv_web::add_int(JSONNODE* node, const char* name, i32 value) {
    json_push_back(node, json_new_i(wide(name).data(), value));
}

void qv_web::add_number(JSONNODE* node, const char* name, f64 value) {
    // Array elements (no name) are most of a history page: no name to widen.
    json_push_back(node, json_new_f(name == nullptr || *name == '\0' ? nullptr : wide(name).data(), value));
}

void qv_web::add_bool(JSONNODE* node, const char* name, bool value) {
    json_push_back(node, json_new_b(wide(name).data(), value ? 1 : 0));
}

// The child is pushed while still empty and filled by the caller through the returned pointer. It
// belongs to the parent from then on and must not be deleted by itself.
JSONNODE* qv_web::add_object(JSONNODE* node, const char* name) {
    JSONNODE* child = named(json_new(JSON_NODE), name);
    json_push_back(node, child);
    return child;
}

JSONNODE* qv_web::add_array(JSONNODE* node, const char* name) {
    JSONNODE* child = named(json_new(JSON_ARRAY), name);
    json_push_back(node, child);
    return child;
}

void qv_web::add_error(JSONNODE* node, const char* text) { add_string(node, "error", text); }

// Turns UTF-8 into host-order units with a terminator, the form a PT_STRING write takes its value
// in. A size of 0 still gets a buffer of one unit.
std::vector<u16> qv_web::utf16_text(const char* utf8, std::size_t units) {
    std::vector<char16be> stored(units > 0 ? units : 1);
    const u16 n = utf8ToUtf16String(stored.data(), utf8, static_cast<u16>(stored.size()));
    std::vector<u16> text(stored.begin(), stored.begin() + n);
    text.push_back(0);
    return text;
}

// Floating values are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Types not listed are
// read as a single byte; text belongs in param_text.
i32 qv_web::param_int(CISP cisp) {
    ParamValue value;
    switch (get_parameter_value(cisp, &value)) {
        case PT_I16: return value.i16v;
        case PT_TIME32:
        case PT_I32:
        case PT_CISP: return value.i32v;
        case PT_F32:
        case PT_F32_STATUS: return static_cast<i32>(value.f32v);
        default: return value.byte;
    }
}

// Keeps the fraction of floating parameters, and leaves every other type to param_int, which reads
// the parameter a second time.
f64 qv_web::param_number(CISP cisp) {
    ParamValue value;
    const u8 type = get_parameter_value(cisp, &value);
    return type == PT_F32 || type == PT_F32_STATUS ? value.f32v : param_int(cisp);
}

std::vector<json_char> qv_web::param_text(CISP cisp) {
    const u8* high = PA_Get_High_Limit(cisp);
    const auto* text = reinterpret_cast<const char16be*>(PA_Get_Value_Pointer(cisp));
    // The braces give a vector holding just the terminator, not an empty one, so data() is still a
    // valid empty string for the JSON call.
    if (PA_Get_Type(cisp) != PT_STRING || high == nullptr || text == nullptr) return {0};
    return wide(text, *high);
}

void qv_web::add_param_text(JSONNODE* node, const char* name, CISP cisp) {
    json_push_back(node, json_new_a(wide(name).data(), param_text(cisp).data()));
}
