// Recording messages: bounded texts, batch data packing, group message splitting, queue writes.
#include "history/dre_messages.h"

#include <algorithm>
#include <cstring>

#include "queues/broadcast_queue.h"

namespace {

// Units of a terminated text inside data (terminator included); 0 when it runs past the end.
std::size_t textUnits(std::span<const u8> data) {
    // Moves by whole units, so two zero bytes that belong to neighbouring units are not taken for
    // a terminator: 41 00 00 42 has none. 00 41 00 00 gives 2.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        if (data[i] == 0 && data[i + 1] == 0) return i / 2 + 1;
    }
    return 0;
}

std::size_t unitsOf(const std::vector<char16be>& t) {
    std::size_t n = 0;
    while (n < t.size() && t[n] != 0) ++n;
    return n + 1;
}

std::vector<char16be> readText(std::span<const u8> data, std::size_t units) {
    std::vector<char16be> out(units);
    // Copied as bytes, since a text inside a message need not be aligned for 16-bit access. The
    // caller has already checked that the units lie within data.
    std::memcpy(out.data(), data.data(), 2 * units);
    return out;
}

}  // namespace

// Always terminates a field of at least one unit and fills the rest with zeros, so no old content
// remains. A field of 4 units takes ABCDE as ABC and a zero; a null source clears it.
void dreCopyText(char16be* field, std::size_t units, const char16be* src) {
    if (units == 0) return;
    std::size_t i = 0;
    for (; src != nullptr && i + 1 < units && src[i] != 0; ++i) field[i] = src[i];
    for (; i < units; ++i) field[i] = 0;
}

// Writes the head, then all names, then all values, and returns the bytes used, or 0 when not even
// the head fits. Fields that no longer fit are left out without an error.
std::size_t dreBatchPack(const DreBatch& in, std::span<u8> out) {
    if (out.size() < kDreBatchTextsOffset) return 0;
    DRE_MSG_BATCH_DATA_T head{};
    head.startTime = in.startTime;
    head.timeSegment = in.timeSegment;
    head.fileByName = in.fileByName;
    dreCopyText(head.name, kDreBatchNameUnits, in.name.empty() ? nullptr : in.name.data());
    // Fields go in whole (name and value) or not at all.
    std::size_t used = kDreBatchTextsOffset, fields = 0;
    std::vector<std::size_t> nameUnits, valueUnits;
    const std::size_t wanted = std::min({in.fieldNames.size(), in.fieldValues.size(), kDreMaxBatchFields});
    std::size_t namesBytes = 0, valuesBytes = 0;
    for (; fields < wanted; ++fields) {
        const std::size_t n = unitsOf(in.fieldNames[fields]), v = unitsOf(in.fieldValues[fields]);
        // With 20 bytes left, a first field of 3 + 4 units takes 14; a second of 2 + 2 would need
        // 8 more, so packing stops at one field.
        if (used + namesBytes + valuesBytes + 2 * (n + v) > out.size()) break;
        namesBytes += 2 * n;
        valuesBytes += 2 * v;
        nameUnits.push_back(n);
        valueUnits.push_back(v);
    }
    // Known only after the loop above, so the head is copied out after this.
    head.fieldCount = static_cast<u8>(fields);
    std::memcpy(out.data(), &head, kDreBatchTextsOffset);
    for (std::size_t f = 0; f < fields; ++f) {
        std::memcpy(out.data() + used, in.fieldNames[f].data(), 2 * nameUnits[f]);
        out[used + 2 * nameUnits[f] - 2] = out[used + 2 * nameUnits[f] - 1] = 0;
        used += 2 * nameUnits[f];
    }
    for (std::size_t f = 0; f < fields; ++f) {
        std::memcpy(out.data() + used, in.fieldValues[f].data(), 2 * valueUnits[f]);
        out[used + 2 * valueUnits[f] - 2] = out[used + 2 * valueUnits[f] - 1] = 0;
        used += 2 * valueUnits[f];
    }
    return used;
}

// Reads the layout that dreBatchPack writes. A false return can leave *out partly filled, so its
// content must then be discarded.
bool dreBatchUnpack(std::span<const u8> data, DreBatch* out) {
    if (data.size() < kDreBatchTextsOffset) return false;
    DRE_MSG_BATCH_DATA_T head{};
    std::memcpy(static_cast<void*>(&head), data.data(), kDreBatchTextsOffset);
    // The count comes from the data, so it is checked before it drives the loops.
    if (head.fieldCount > kDreMaxBatchFields) return false;
    out->startTime = head.startTime;
    out->timeSegment = head.timeSegment;
    out->fileByName = head.fileByName;
    out->name.assign(head.name, head.name + kDreBatchNameUnits);
    // A name that fills all its units arrives without a terminator; the last unit is given up for
    // one.
    out->name.back() = 0;
    out->fieldNames.clear();
    out->fieldValues.clear();
    std::size_t pos = kDreBatchTextsOffset;
    // The first pass reads the names, the second the values, with pos running on between them.
    // Data that ends early yields 0 units and fails.
    for (int list = 0; list < 2; ++list) {
        auto& texts = list == 0 ? out->fieldNames : out->fieldValues;
        for (u8 f = 0; f < head.fieldCount; ++f) {
            const std::size_t units = textUnits(data.subspan(pos));
            if (units == 0) return false;
            texts.push_back(readText(data.subspan(pos), units));
            pos += 2 * units;
        }
    }
    return true;
}

// The body is a view into message, valid only as long as that buffer. Ten bytes give a body of
// six, and exactly four give an empty one.
bool dreMessageSplit(std::span<const u8> message, u32* category, std::span<const u8>* body) {
    if (message.size() < 4) return false;
    *category = load_be<u32>(message.data());
    *body = message.subspan(4);
    return true;
}

int dreWriteMessage(BroadcastQueue* queue, std::span<const u8> message, u32 writerId) {
    static constexpr u8 kLostData = DRE_MSG_LOST_DATA;
    // The queue takes a 16-bit length, so 65536 bytes would be passed as 0. Empty and oversized
    // messages are reported as QUEUE_FULL without reaching the queue.
    if (message.empty() || message.size() > 0xFFFF) return QUEUE_FULL;
    const u8 type = message[0];
    // Only these three types hand the queue a one-byte lost-data message to go with them; for
    // other types the caller has just the return value to act on.
    const bool lostOnOverflow = type == DRE_MSG_SAMPLE || type == DRE_MSG_ALARMS || type == DRE_MSG_MESSAGE;
    return write_q(queue, message.data(), static_cast<u16>(message.size()), lostOnOverflow ? &kLostData : nullptr,
                   lostOnOverflow ? 1 : 0, writerId);
}
