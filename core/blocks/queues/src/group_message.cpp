/*
 * Encodes a category, a UTC time and a text into one big-endian record and puts it into the queue
 * of one group or of every group. The builders all end in encodeAt and differ in where the time
 * stamp and the text limit come from. Sending builds the record once and hands the same bytes to
 * each addressed queue. The answer reports only a bad group number, not a lost record.
 */
#include "queues/group_message.h"

#include "queues/broadcast_queue.h"
#include "queues/queue_set.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace {

// Writers of group messages are not attached; the id only names them.
constexpr u32 kGroupWriterId = 0;

void writeToGroup(unsigned group, const void* record, std::size_t length) {
    BroadcastQueue* q = g_groupQ[group].queue;
    // The NULL overflow of length 0 means a record that does not fit is replaced by an empty
    // message if two bytes are free.
    if (q != nullptr) write_q(q, record, static_cast<u16>(length), nullptr, 0, kGroupWriterId);
}

std::size_t encodeAt(u8* out, std::size_t max_text, u32 category, const char16be* text, f64 ticks) {
    // The offsets 0, 4, 6, 14 and 16 must match GroupMessageRecord, since build passes its record
    // here as plain bytes.
    store_be<u32>(out, category);
    store_be<u16>(out + 4, kGroupMessageTimeTag);
    f64 utc = 0.0;
    ticks_to_utc(&utc, ticks);
    store_be<f64>(out + 6, utc);
    store_be<u16>(out + 14, kGroupMessageTextTag);
    u8* chars = out + 16;
    std::size_t n = 0;
    if (text != nullptr) {
        while (n < max_text && text[n] != 0) {
            store_be<u16>(chars + 2 * n, text[n]);
            ++n;
        }
    }
    // The terminator is written for a cut or NULL text too, so out needs room for max_text + 1
    // characters. Three characters give 16 + 2 x 4 = 24 bytes.
    store_be<u16>(chars + 2 * n, 0);
    return group_msg::length(n);
}

}  // namespace

std::size_t group_msg::encode(u8* out, std::size_t max_text, u32 category, const char16be* text) {
    return encodeAt(out, max_text, category, text, get_ticks());
}

std::size_t group_msg::build_at(GroupMessageRecord& record, u32 category, const char16be* text, f64 ticks) {
    return encodeAt(reinterpret_cast<u8*>(&record), kGroupMessageMaxText, category, text, ticks);
}

std::size_t group_msg::build(GroupMessageRecord& record, u32 category, const char16be* text) {
    return group_msg::encode(reinterpret_cast<u8*>(&record), kGroupMessageMaxText, category, text);
}

int group_msg::write(const void* record, std::size_t length, u8 group) {
    if (group != kAllGroups && group >= kRecordingGroupCount) return QUEUE_NOT_FOUND;
    if (group != kAllGroups) {
        writeToGroup(group, record, length);
        return QUEUE_OK;
    }
    for (unsigned g = 0; g < kRecordingGroupCount; ++g) writeToGroup(g, record, length);
    return QUEUE_OK;
}

int sendMessageToGroups(u32 category, const char16be* text, u8 group) {
    // Tested before building, so a bad group number costs no encoding.
    if (group != kAllGroups && group >= kRecordingGroupCount) return QUEUE_NOT_FOUND;
    GroupMessageRecord record;
    const std::size_t length = group_msg::build(record, category, text);
    return group_msg::write(&record, length, group);
}

int send_message_to_group_q(u8 group, const char16be* text) {
    // This also refuses kAllGroups, which sendMessageToGroups would accept.
    if (group >= kRecordingGroupCount) return QUEUE_NOT_FOUND;
    return sendMessageToGroups(kGroupMessageText, text, group);
}
