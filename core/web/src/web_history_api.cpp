// The message and history endpoints of the JSON API, over the session slot's web data cache.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "blockgen/qv_group.h"
#include "custom_message/message_text.h"
#include "param/rules.h"
#include "qv_web/qv_web.h"
#include "qv_web/web_api.h"
#include "qv_web/web_history.h"
#include "qv_web/web_points.h"
#include "qv_web/web_query.h"
#include "web_internal.h"
#include "web_json.h"

using namespace history;

namespace {

// Sent as a category, it has the same effect as leaving the parameter out: Web_uri_group_messages
// then filters nothing.
constexpr i32 kAllCategories = 2147483647;
constexpr i32 kMaxIntervalSeconds = 3600;  // the longest the history readers draw at
constexpr std::size_t kMessageDisplayUnits = 301;
constexpr std::size_t kRecordTimeEnd = 10;  // the time stamp's last byte, plus one
// The text follows at an even offset, so displayText pads a shorter record up to here before
// formatting it.
constexpr std::size_t kRecordTextOffset = 12;
constexpr char kViewLimitText[] = "No older page in this view: it holds 7 pages at most";
static_assert(kWebChunkAttempts == 7, "the text names the number of pages");

struct Category {
    const char* label;
    i32 value;
};
// Both the list sent to the browser and the check on what it sends back, so an entry added here is
// offered and accepted at once. A value is matched whole: 3, the sum of System and Alarms, is
// refused.
constexpr Category kCategories[] = {{"All Messages", kAllCategories},
                                    {"System", 1},
                                    {"Alarms", 2},
                                    {"Power Up", 4},
                                    {"General", 8},
                                    {"Batch", 16},
                                    {"Login", 32},
                                    {"Signing", 64},
                                    {"Audit Trail", 128},
                                    {"Report", 256}};

// A query number within [low, high]; false when it is absent, malformed or out of that range.
bool queryIn(const char* url, const char* name, i32 low, i32 high, i32* out) {
    // The range is tested only after a number was parsed. An out-of-range number is still left in
    // out, so callers must not use it after false.
    return Web_parse_url_as_number(url, name, out) == WebQueryNumber::Number && *out >= low && *out <= high;
}

bool isCategory(i32 value) {
    return std::any_of(std::begin(kCategories), std::end(kCategories),
                       [value](const Category& c) { return c.value == value; });
}

// The text with a closing zero unit, so an empty text still gives one unit to point at.
std::vector<char16be> stored(const std::u16string& text) {
    std::vector<char16be> out(text.begin(), text.end());
    out.emplace_back(u16{0});
    return out;
}

// A message as the list shows it: its local time and text. The record comes from a file, so
// its text is read only within the record.
bool displayText(const MessageSlot& m, char16be* out) {
    // A record too short to hold its time stamp is refused; the caller skips it without counting
    // it towards the limit.
    if (m.body.size() < kRecordTimeEnd) return false;
    // Padding works on a copy, so the cached message keeps its own length. An odd size is rounded
    // up to whole 16-bit units before two zero bytes are added as terminator: 15 bytes become 18,
    // and 10 bytes become 14, an empty text at offset 12.
    std::vector<u8> record(m.body);
    // A record without text shows its time; every text ends inside the record.
    record.resize(std::max(record.size() + (record.size() & 1), kRecordTextOffset) + 2, 0);
    formatMessageForDisplay(record.data(), out, kMessageDisplayUnits);
    return true;
}

// The group's rate: interval B when it is selected, else interval A.
i32 groupRate(u8 group) {
    // Held until the return, so the selection and the interval it picks are read under one lock.
    ParamDbLock hold;
    const auto* nv = reinterpret_cast<const qv_group_nv_t*>(qv_web::group_nv(group));
    const auto* ram = reinterpret_cast<const qv_group_ram_t*>(qv_web::group_ram(group));
    if (nv == nullptr || ram == nullptr) return 0;
    return ram->select_interval_b != 0 ? nv->interval_b : nv->interval_a;
}

// The descriptor of each point slot's channel.
WebSlotDescriptors slotDescriptors(u8 group) {
    WebSlotDescriptors slots;
    // Held over the whole loop, because the descriptors are read through pointers into the
    // database; what leaves the function is copied text.
    ParamDbLock hold;
    const auto* nv = reinterpret_cast<const qv_group_nv_t*>(qv_web::group_nv(group));
    if (nv == nullptr) return slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        qv_web::ChannelView view;
        // A point without a usable channel is skipped but keeps its place, so index i here is
        // still point i of the group.
        if (!qv_web::channel_view(qv_web::decode_point(nv->point[i]), &view) || view.descriptor == nullptr) continue;
        std::u16string text;
        // Stops at the first zero or at the full width, since a descriptor that fills its field
        // need not end in a zero.
        for (std::size_t u = 0; u < qv_web::kDescriptorUnits && view.descriptor[u] != 0; ++u)
            text.push_back(static_cast<char16_t>(static_cast<u16>(view.descriptor[u])));
        slots[i] = std::move(text);
    }
    return slots;
}

}  // namespace

int Web_uri_message_categories(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    JSONNODE* document = json_new(JSON_NODE);
    JSONNODE* list = qv_web::add_array(document, "categories");
    for (const Category& c : kCategories) {
        JSONNODE* entry = qv_web::add_object(list, "");
        qv_web::add_string(entry, "label", c.label);
        qv_web::add_int(entry, "value", c.value);
    }
    return qv_web::answer(wp, document);
}

int Web_uri_group_messages(webs_t wp, const char*, const char*, int, const char* url, const char*, const char*) {
    JSONNODE* document = json_new(JSON_NODE);
    // The -1 of category and limit means not given, which the tests for negative values further
    // down rely on.
    i32 group = -1, category = -1, limit = -1;
    if (!queryIn(url, "group", 0, qv_web::kGroupCount - 1, &group))
        return qv_web::answer_error(wp, document, "Could not resolve group");
    // Absent: every category, or no limit; given, a category of the list and a count.
    const WebQueryNumber categoryGiven = Web_parse_url_as_number(url, "category", &category);
    if (categoryGiven == WebQueryNumber::Malformed ||
        (categoryGiven == WebQueryNumber::Number && !isCategory(category)))
        return qv_web::answer_error(wp, document, "Invalid category requested");
    const WebQueryNumber limitGiven = Web_parse_url_as_number(url, "limit", &limit);
    // A limit of 0 is valid and gives an empty list.
    if (limitGiven == WebQueryNumber::Malformed || (limitGiven == WebQueryNumber::Number && limit < 0))
        return qv_web::answer_error(wp, document, "Invalid limit requested");
    WebDataCache* cache = Web_get_session_history(qv_web::request_session(wp));
    if (cache == nullptr) return qv_web::answer_error(wp, document, "Could not get session");
    clear_new_message_status(static_cast<u8>(group));
    MessageData* messages = nullptr;
    // A cache already on this group is reused, because this path keeps the header and pages of a
    // history view the session may be paging through.
    if (cache->initialised != 0 && cache->group == group)
        messages = WebServer_data_cache_get_messages(cache, kWebMessageSlots);
    if (messages == nullptr || messages->messageCount <= 0) {
        // Taken for another group, a fresh cache or an empty first read. It drops the session's
        // history view, and with messagesOnly set no header or page is read, so the history must
        // be configured again before hgroupsd can answer. The interval of 1 is only a filler that
        // the cache raises to its minimum.
        WebServer_data_cache_initialise(cache, group, 1, true);
        messages = WebServer_data_cache_get_messages(cache, kWebMessageSlots);
    }
    if (messages == nullptr || messages->messageCount <= 0)
        return qv_web::answer_error(wp, document, "Could not get messages");
    if (limit < 0) limit = messages->messageCount;
    JSONNODE* list = qv_web::add_array(document, "messages");
    char16be text[kMessageDisplayUnits];
    // The limit counts listed messages, not examined ones. With category 2, limit 2 and messages
    // of categories 1, 2, 2, 2, the first is passed over, the next two are listed and the loop
    // ends before the fourth.
    for (i32 i = 0, shown = 0; i < messages->messageCount && shown < limit; ++i) {
        const MessageSlot& m = messages->messages[static_cast<std::size_t>(i)];
        if (category >= 0 && category != kAllCategories && m.category != category) continue;
        if (!displayText(m, text)) continue;
        JSONNODE* entry = qv_web::add_object(list, "");
        qv_web::add_text(entry, "message", text, kMessageDisplayUnits);
        qv_web::add_int(entry, "type", m.category);
        ++shown;
    }
    return qv_web::answer(wp, document);
}

int Web_uri_group_hist_config(webs_t wp, const char*, const char*, int, const char* url, const char*, const char*) {
    JSONNODE* document = json_new(JSON_NODE);
    i32 group = -1, interval = 0;
    if (!queryIn(url, "group", 0, qv_web::kGroupCount - 1, &group))
        return qv_web::answer_error(wp, document, "Invalid group requested");
    if (!queryIn(url, "interval", 1, kMaxIntervalSeconds, &interval))
        return qv_web::answer_error(wp, document, "Invalid interval requested");
    WebDataCache* cache = Web_get_session_history(qv_web::request_session(wp));
    if (cache == nullptr) return qv_web::answer_error(wp, document, "Unable to connect to history manager");
    // Starts a new view: the session's earlier pages are released, then the header and the newest
    // page are read. The query gives seconds and the cache takes milliseconds; the largest, 3600,
    // becomes 3600000 and fits an i32.
    const HeaderData* header = WebServer_data_cache_initialise(cache, group, interval * 1000, false);
    // Tested before the header, because a connection lost during the read also leaves an empty
    // header, which would otherwise be reported as missing history.
    if (cache->navigator == nullptr) return qv_web::answer_error(wp, document, "Unable to connect to history manager");
    if (header == nullptr || header->points <= 0)
        return qv_web::answer_error(wp, document, "No historical data available");
    std::vector<int> shown;
    const bool anyChannel = Web_map_history_points(cache, slotDescriptors(static_cast<u8>(group)), &shown);
    JSONNODE* desc = qv_web::add_array(document, "desc");
    JSONNODE* spanh = qv_web::add_array(document, "spanh");
    JSONNODE* spanl = qv_web::add_array(document, "spanl");
    JSONNODE* color = qv_web::add_array(document, "color");
    // Each shown point adds one entry to all four arrays, so the same position in each describes
    // the same point. The values in shown are indexes into the header's entries.
    for (int p : shown) {
        const HeaderPoint& point = header->entries[static_cast<std::size_t>(p)];
        const std::vector<char16be> text = stored(point.descriptor.value_or(u""));
        qv_web::add_text(desc, "", text.data(), text.size());
        qv_web::add_number(spanh, "", point.spanHigh);
        qv_web::add_number(spanl, "", point.spanLow);
        qv_web::add_string(color, "", qv_web::colour_text(point.colour));
    }
    // Added beside the arrays rather than replacing them, so the reply still carries the
    // configuration.
    if (!anyChannel) qv_web::add_error(document, "Historical data not valid for this configuration");
    return qv_web::answer(wp, document);
}

// Moves one page through the view that hgroupsh set up and answers with it. The position is kept
// in the session's cache, so the reply depends on the requests before it.
int Web_uri_group_hist_data(webs_t wp, const char*, const char*, int, const char* url, const char*, const char*) {
    JSONNODE* document = json_new(JSON_NODE);
    i32 group = -1, direction = -1;
    if (!queryIn(url, "group", 0, qv_web::kGroupCount - 1, &group))
        return qv_web::answer_error(wp, document, "Invalid group requested");
    // 0 older, 1 newer.
    if (!queryIn(url, "direction", 0, 1, &direction))
        return qv_web::answer_error(wp, document, "Invalid direction requested");
    WebDataCache* cache = Web_get_session_history(qv_web::request_session(wp));
    // A cache that was never initialised passes this test, so that the next one can report it as
    // such rather than as a lost connection.
    if (cache == nullptr || (cache->initialised != 0 && cache->navigator == nullptr))
        return qv_web::answer_error(wp, document, "Unable to connect to history manager");
    if (cache->header == nullptr) return qv_web::answer_error(wp, document, "Uninitialised history cache");
    if (cache->group != group)
        return qv_web::answer_error(wp, document, "Data does not match originally requested group");
    // Remembered before moving, because at either end of the view the cache returns its current
    // page again. After an initialise it is null, so the first request for an older page gets the
    // newest page instead of an error.
    const WebChunk* shown = cache->answered;
    const WebChunk* chunk =
        direction == 0 ? WebServer_data_cache_get_next_chunk(cache) : WebServer_data_cache_get_prev_chunk(cache);
    // Older than the oldest page: it is said, not answered with that page once more.
    if (chunk == nullptr || (direction == 0 && chunk == shown)) {
        // Tells a view that is full from a history that has ended: the page says more was
        // recorded, yet the attempts are used up. The first page is not counted; six reads can
        // follow it, and the seventh attempt is counted without reading, which makes 7 pages.
        const bool limited = chunk != nullptr && chunk->end == 0 && cache->chunksAdded >= kWebChunkAttempts;
        return qv_web::answer_error(wp, document, limited ? kViewLimitText : "No more history available");
    }
    // Set only once a page is certain to be sent, so a refused request leaves the last answered
    // page as it was.
    cache->answered = chunk;
    // The next older page is read while this reply is built and written, so that the following
    // request finds it and this one does not wait for it.
    if (chunk->end == 0) qv_web::request_next_chunk(cache);
    char time[48];
    std::snprintf(time, sizeof time, "%.1f", chunk->stime);
    qv_web::add_string(document, "stime", time);
    JSONNODE* data = qv_web::add_array(document, "data");
    f32 values[kWebShownPoints];
    // The values form one flat array, n for each sample and the newest sample first, as the cache
    // stores them. A page with few samples still has a stime a full page length before its etime.
    for (int s = 0; s < chunk->samples; ++s) {
        const int n = Web_history_sample_values(cache, chunk, s, values);
        for (int i = 0; i < n; ++i) qv_web::add_number(data, "", values[i]);
    }
    std::snprintf(time, sizeof time, "%.1f", chunk->etime);
    qv_web::add_string(document, "etime", time);
    // Taken from the group's present configuration, not from the interval the page was read at,
    // and 0 when the group has no data.
    qv_web::add_int(document, "rec_rate", groupRate(static_cast<u8>(group)));
    // The page's times as the instrument shows time: its local date and time of the page's start
    // and newest sample, its offset from UTC at the newest, and for the time axis the offset from
    // the page's start and from each daylight-saving change within the page: [UTC ms, offset ms].
    qv_web::add_local_time(document, "local_stime", chunk->stime);
    qv_web::add_local_time(document, "local_etime", chunk->etime);
    qv_web::add_int(document, "local_offset", qv_web::local_time_text(chunk->etime).offsetMs);
    JSONNODE* offsets = qv_web::add_array(document, "local_offsets");
    for (const qv_web::LocalOffset& o : qv_web::local_offsets(chunk->stime, chunk->etime)) {
        JSONNODE* from = qv_web::add_array(offsets, "");
        // Milliseconds since 1970 exceed 32 bits, so the time goes out as a number; an offset of
        // some hours fits an int.
        qv_web::add_number(from, "", o.fromMs);
        qv_web::add_int(from, "", o.offsetMs);
    }
    return qv_web::answer(wp, document);
}

void qv_web::define_history_handlers() {
    websUrlHandlerDefine("/api/v1/instruments/1/messages/categories", nullptr, 0, Web_uri_message_categories, 0);
    websUrlHandlerDefine("/api/v1/instruments/1/messages", nullptr, 0, Web_uri_group_messages, 0);
    // Has to be requested before hgroupsd, which answers with an error until a header exists for
    // the same group.
    websUrlHandlerDefine("/api/v1/instruments/1/hgroupsh", nullptr, 0, Web_uri_group_hist_config, 0);
    websUrlHandlerDefine("/api/v1/instruments/1/hgroupsd", nullptr, 0, Web_uri_group_hist_data, 0);
}
