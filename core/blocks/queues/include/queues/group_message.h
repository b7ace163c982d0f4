#pragma once
// The record every writer of group messages puts into a recording group's queue (audit trail,
// alarms, custom messages, system messages): category, UTC time, text; all big-endian.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"

inline constexpr u16 kGroupMessageTimeTag = 1;
inline constexpr u16 kGroupMessageTextTag = 4;
// The writers build the record in 424 bytes: longer texts are cut to this many characters.
inline constexpr std::size_t kGroupMessageMaxText = 203;

// Categories of group messages.
inline constexpr u32 kGroupMessageOwn = 1;  // recording engine and archiver messages
inline constexpr u32 kGroupMessageAlarm = 2;
inline constexpr u32 kGroupMessageText = 8;
inline constexpr u32 kGroupMessageLogin = 32;  // log in and log out
inline constexpr u32 kGroupMessageSignature = 64;
inline constexpr u32 kGroupMessageChange = 128;  // parameter, security and adjust changes

// Group number that addresses every recording group.
inline constexpr u8 kAllGroups = 255;

struct GroupMessageRecord {
    be32 category;
    be16 timeTag;
    bedouble utcMilliseconds;
    be16 textTag;
    char16be text[kGroupMessageMaxText + 1];  // terminated; only 2 x (n + 1) bytes are sent
};
static_assert(offsetof(GroupMessageRecord, timeTag) == 4);
static_assert(offsetof(GroupMessageRecord, utcMilliseconds) == 6);
static_assert(offsetof(GroupMessageRecord, textTag) == 14);
static_assert(offsetof(GroupMessageRecord, text) == 16);
static_assert(sizeof(GroupMessageRecord) == 424);

namespace group_msg {

// Bytes of a record holding a text of n characters.
constexpr std::size_t length(std::size_t textLength) { return 2 * (textLength + 9); }

// Fills a record stamped with the current system time; answers its length in bytes.
std::size_t build(GroupMessageRecord& record, u32 category, const char16be* text);
// The same stamped with a system time (ticks) the writer took earlier, such as a text's first character.
std::size_t build_at(GroupMessageRecord& record, u32 category, const char16be* text, f64 ticks);

// The same record for writers whose texts run longer than GroupMessageRecord holds: out has room
// for length(max_text) bytes and a longer text is cut at max_text characters.
std::size_t encode(u8* out, std::size_t max_text, u32 category, const char16be* text);
// Writes length bytes of an encoded record to one group's queue, or every group's for kAllGroups;
// answers as sendMessageToGroups.
int write(const void* record, std::size_t length, u8 group);

}  // namespace group_msg

// Writes one record to the queue of group (0..29), or of every group for kAllGroups. A group whose
// queue is not resolved, or is full, loses the record. 0, or QUEUE_NOT_FOUND for a group number
// that names no group.
int sendMessageToGroups(u32 category, const char16be* text, u8 group);
// The same with category kGroupMessageText for one group.
int send_message_to_group_q(u8 group, const char16be* text);
