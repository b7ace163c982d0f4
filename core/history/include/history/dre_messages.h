#pragma once
// The recording messages that the recording engine writes into "DREQ" and the recording task
// reads, and the header set they share under "DREH". Every message of a type below 128 carries the
// header generation it was made under. Texts are the instrument's 16-bit big-endian texts; a text
// field of k units holds at most k - 1 characters and the terminator.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/be.h"
#include "base/types.h"

struct BroadcastQueue;

enum : u8 {
    DRE_MSG_SAMPLE = 0,
    DRE_MSG_ALARMS = 1,
    DRE_MSG_MESSAGE = 2,
    DRE_MSG_BATCH_START = 3,
    DRE_MSG_BATCH_STOP = 4,
    DRE_MSG_SYNC = 5,
    DRE_MSG_RECSTATUS = 6,
    DRE_MSG_LOST_DATA = 128,
    DRE_MSG_STOP = 129,
    DRE_MSG_DETACH = 130,
};

// The first 16 bytes of every message whose type is below 128.
struct DRE_MSG_HDR_T {
    u8 type;
    u8 spare;
    u16 generation;
    u8 group;
    u8 spare2[3];
    f64 time;
};
static_assert(sizeof(DRE_MSG_HDR_T) == 16 && offsetof(DRE_MSG_HDR_T, time) == 8);

struct DRE_MSG_PV_ETC_T {
    f64 value;
    u8 status;
    u8 pointState;  // 4, + 1 colour B, + 2 span and zone B
    u8 spare[6];
};
static_assert(sizeof(DRE_MSG_PV_ETC_T) == 16);

// Type 0: the header and one DRE_MSG_PV_ETC_T per value.
struct DRE_MSG_SAMPLE_T {
    DRE_MSG_HDR_T hdr;
    DRE_MSG_PV_ETC_T values[1];  // the first; the values run on
};
static_assert(offsetof(DRE_MSG_SAMPLE_T, values) == 16);
constexpr std::size_t dreSampleLength(std::size_t values) {
    return offsetof(DRE_MSG_SAMPLE_T, values) + sizeof(DRE_MSG_PV_ETC_T) * values;
}

// Type 1: the header and one 2-bit state per alarm, then seven spare bytes.
struct DRE_MSG_ALARMS_T {
    DRE_MSG_HDR_T hdr;
    u8 states[8];  // the first; the states and the spare bytes run on
};
static_assert(offsetof(DRE_MSG_ALARMS_T, states) == 16);
constexpr std::size_t dreAlarmsLength(std::size_t alarms) { return offsetof(DRE_MSG_ALARMS_T, states) + alarms + 7; }

// Type 2: the header, the time since the group's last sample, and the group message as read from
// the group's queue (u32 category and body, big-endian, kept as they stand).
struct DRE_MSG_MESSAGE_T {
    DRE_MSG_HDR_T hdr;
    f64 sinceLastSample;
    u16 length;     // L, bytes of the group message
    u8 message[6];  // the first of L bytes; the message runs on
};
static_assert(offsetof(DRE_MSG_MESSAGE_T, message) == 26);
constexpr std::size_t dreMessageLength(std::size_t groupMessageLength) { return groupMessageLength + 31; }

inline constexpr std::size_t kDreBatchNameUnits = 21;  // 20 characters in a 42-byte field
inline constexpr std::size_t kDreMaxBatchFields = 10;
inline constexpr std::size_t kDreBatchDataCopy = 1704;  // bytes of batch data the writer keeps

// Type 3 from its time on; field names and values are packed texts after fieldCount.
struct DRE_MSG_BATCH_DATA_T {
    f64 startTime;
    i32 timeSegment;
    u8 fileByName;
    u8 spare;
    char16be name[kDreBatchNameUnits];
    u8 fieldCount;
    u8 spare2;
};
static_assert(offsetof(DRE_MSG_BATCH_DATA_T, name) == 14 && offsetof(DRE_MSG_BATCH_DATA_T, fieldCount) == 56);
inline constexpr std::size_t kDreBatchTextsOffset = 58;  // the packed texts, from startTime

// Type 3: the header's first eight bytes, then the batch data, whose start time stands in the
// header's time field.
struct DRE_MSG_BATCH_START_T {
    u8 type;
    u8 spare;
    u16 generation;
    u8 group;
    u8 spare2[3];
    DRE_MSG_BATCH_DATA_T data;  // the packed texts follow
};
static_assert(offsetof(DRE_MSG_BATCH_START_T, data) == offsetof(DRE_MSG_HDR_T, time));

struct DRE_MSG_BATCH_STOP_T {
    DRE_MSG_HDR_T hdr;
    char16be name[24];
};
static_assert(sizeof(DRE_MSG_BATCH_STOP_T) == 64);

struct DRE_MSG_RECSTATUS_T {
    DRE_MSG_HDR_T hdr;
    f64 sinceLastSample;
    u8 status;  // 0 Not Recording, 1 Disabled, 2 Messages Only, 3 Enabled, 4 Paused
    u8 spare[7];
};
static_assert(sizeof(DRE_MSG_RECSTATUS_T) == 32);

inline constexpr std::size_t kDreSyncLength = 6;
inline constexpr std::size_t kDreStopLength = 16;
inline constexpr std::size_t kDreOneByteLength = 1;  // lost data, detach

// Copies at most units - 1 characters of src into a field of units and terminates it.
void dreCopyText(char16be* field, std::size_t units, const char16be* src);

// Batch data in memory, before packing.
struct DreBatch {
    f64 startTime = 0;
    i32 timeSegment = 0;
    u8 fileByName = 0;
    std::vector<char16be> name;                                  // terminated
    std::vector<std::vector<char16be>> fieldNames, fieldValues;  // each terminated
};

// Packs batch data (from startTime on) into out; fields beyond 10 and texts that do not fit are
// left out whole, so the data always stays readable. Answers the bytes used.
std::size_t dreBatchPack(const DreBatch& in, std::span<u8> out);
// Reads packed batch data of length bytes; false when a text or the field count runs past them.
bool dreBatchUnpack(std::span<const u8> data, DreBatch* out);

// The group message of a type-2 message: its category and its body, both as they stand. False
// when the lengths do not hold together.
bool dreMessageSplit(std::span<const u8> message, u32* category, std::span<const u8>* body);

// Writes a message to "DREQ": samples, alarms and group messages are replaced by the one-byte
// lost-data message when they do not fit, every other message by an empty one. The queue's answer.
int dreWriteMessage(BroadcastQueue* queue, std::span<const u8> message, u32 writerId);

// Generation protocol of the recording task.
class DreGenerationCheck {
public:
    enum class Verdict { Handle, Drop };
    // applyHeaderSet applies the current header set and answers its generation.
    template <typename Apply>
    Verdict check(u16 messageGeneration, Apply applyHeaderSet) {
        if (applied_ && messageGeneration == generation_) return Verdict::Handle;
        generation_ = applyHeaderSet();
        applied_ = true;
        return messageGeneration == generation_ ? Verdict::Handle : Verdict::Drop;
    }
    bool applied() const { return applied_; }
    u16 generation() const { return generation_; }

private:
    bool applied_ = false;
    u16 generation_ = 0;
};
