// The tail's records (in its layout now and in the one before) and the version 1 journal, replayed.
#include <cstring>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/crc.h"
#include "memory_journal_replay.h"

namespace hw::journal::detail {
namespace {

struct TailRecord {
    Entry entry;  // its bytes (a fill's value) are in data
    std::vector<std::uint8_t> data;
    std::uint32_t follows = 0;
    std::uint64_t next = 0;  // the place after it
};

// A record of the layout now at place, when it belongs to this epoch and checks out (and follows
// that batch, when one is given).
std::optional<TailRecord> record(const Source& tail, const Header& header, std::optional<std::uint32_t> follows,
                                 std::uint64_t place) {
    if (place % 8 != 0) return std::nullopt;
    const auto head = readPiece(tail, place, kTailHeadBytes);
    if (!head) return std::nullopt;
    const std::uint8_t* h = head->data();
    if (load_be<std::uint32_t>(h) != kTailMagic || load_be<std::uint64_t>(h + 8) != header.salt ||
        load_be<std::uint32_t>(h + 16) != place || (follows && load_be<std::uint32_t>(h + 4) != *follows))
        return std::nullopt;
    const std::optional<Entry> e = entryOf(h[32], load_be<std::uint32_t>(h + 20), load_be<std::uint32_t>(h + 24));
    if (!e) return std::nullopt;
    const std::uint32_t dataBytes = e->fill ? 1 : e->length;
    auto data = readPiece(tail, place + kTailHeadBytes, dataBytes);
    if (!data) return std::nullopt;
    const std::uint64_t word = tailCommitWord(h, e->length, tailDataCrc(tailDataSeed(), data->data(), dataBytes));
    if (std::memcmp(h + kTailCommitAt, &word, sizeof word) != 0) return std::nullopt;
    return TailRecord{*e, std::move(*data), load_be<std::uint32_t>(h + 4), place + tailRecordBytes(dataBytes)};
}

// A record of the layout before ("QMJT"): a 29-byte head (magic, salt, batch followed, place, the
// entry's kind, offset and length), the data, then a CRC of the data and the head.
std::optional<TailRecord> oldRecord(const Source& tail, const Header& header, std::optional<std::uint32_t> follows,
                                    std::uint64_t place) {
    constexpr std::uint32_t kHead = 29;
    const auto head = readPiece(tail, place, kHead);
    if (!head) return std::nullopt;
    const std::uint8_t* h = head->data();
    if (load_be<std::uint32_t>(h) != kOldTailMagic || load_be<std::uint64_t>(h + 4) != header.salt ||
        load_be<std::uint32_t>(h + 16) != place || (follows && load_be<std::uint32_t>(h + 12) != *follows))
        return std::nullopt;
    const std::optional<Entry> e = entryOf(h[20], load_be<std::uint32_t>(h + 21), load_be<std::uint32_t>(h + 25));
    if (!e) return std::nullopt;
    const std::uint32_t dataBytes = e->fill ? 1 : e->length;
    auto rest = readPiece(tail, place + kHead, std::uint64_t{dataBytes} + kCrcBytes);
    if (!rest) return std::nullopt;
    const std::uint32_t crc = ~crc::crc32_update(tailDataCrc(tailDataSeed(), rest->data(), dataBytes), h, kHead);
    if (load_be<std::uint32_t>(rest->data() + dataBytes) != crc) return std::nullopt;
    rest->resize(dataBytes);
    return TailRecord{*e, std::move(*rest), load_be<std::uint32_t>(h + 12), place + kHead + dataBytes + kCrcBytes};
}

std::optional<TailRecord> anyRecord(const Source& tail, const Header& header, std::optional<std::uint32_t> follows,
                                    std::uint64_t place) {
    const auto magic = readPiece(tail, 0, 4);
    if (magic && load_be<std::uint32_t>(magic->data()) == kOldTailMagic) return oldRecord(tail, header, follows, place);
    return record(tail, header, follows, place);
}

// ---- version 1: host-order records of 32 bytes with the epoch in each, data padded to 8 ---------
constexpr std::uint32_t kV1HeaderMagic = 0x484A4D51u;  // "QMJH" read as a host-order word
constexpr std::uint32_t kV1RecordMagic = 0x524A4D51u;  // "QMJR"
constexpr std::uint32_t kV1HeadBytes = 32;
constexpr std::uint32_t kV1HeadFieldsFrom = 8;  // the record CRC covers the data, then these

}  // namespace

std::optional<std::uint32_t> tailFollows(const Source& tail, const Header& header) {
    const std::optional<TailRecord> first = anyRecord(tail, header, std::nullopt, 0);
    return first ? std::optional<std::uint32_t>(first->follows) : std::nullopt;
}

void replayTail(const Source& tail, const Header& header, Work& work, const EntrySink& sink, Replay* out) {
    for (std::uint64_t at = 0; !work.stopped();) {
        const std::optional<TailRecord> r = anyRecord(tail, header, out->batches, at);
        if (!r) return;
        Entry e = r->entry;
        if (e.fill) {
            e.value = r->data[0];
        } else {
            e.bytes = r->data.data();
        }
        const bool in = work.inMemory(e);
        // Each record costs reads of its own beyond its bytes.
        constexpr std::uint32_t kRecordWork = 1024;
        if (!work.spend(kRecordWork + r->data.size() + (in ? e.length : 0))) {
            out->loss =
                "memories.tail holds more writes than these memories could take: the memories are as its first " +
                std::to_string(out->tailRecords) + " records left them, what was written after them is lost";
            return;
        }
        if (in) sink(e, false);
        ++out->tailRecords;
        at = r->next;
    }
}

std::optional<std::uint64_t> versionOneEpoch(const std::uint8_t* h) {
    if (load_le<std::uint32_t>(h) != kV1HeaderMagic || load_le<std::uint32_t>(h + 4) != 1) return std::nullopt;
    if (load_le<std::uint32_t>(h + 16) != crc::crc32_update(0xFFFFFFFFu, h, 16)) return std::nullopt;
    return load_le<std::uint64_t>(h + 8);
}

void replayVersionOne(const Source& file, std::uint64_t epoch, Work& work, const EntrySink& sink, Replay* out) {
    for (std::uint64_t at = kFirstBatch; !work.stopped();) {
        const auto head = readPiece(file, at, kV1HeadBytes);
        if (!head) return;
        const std::uint8_t* h = head->data();
        Entry e;
        const std::uint8_t device = h[24];
        e.fill = h[25] != 0;
        e.value = h[26];
        e.offset = load_le<std::uint32_t>(h + 16);
        e.length = load_le<std::uint32_t>(h + 20);
        if (load_le<std::uint32_t>(h) != kV1RecordMagic || load_le<std::uint64_t>(h + 8) != epoch ||
            (device != kSram && device != kNor))
            return;
        e.device = static_cast<Device>(device);
        // 64 bits: a length near 2^32 must not wrap to a small padded size.
        const std::uint64_t padded = e.fill ? 0 : (std::uint64_t{e.length} + 7u) & ~std::uint64_t{7};
        if (padded > file.size - at - kV1HeadBytes) return;
        const bool in = work.inMemory(e);
        if (!work.spend(padded + (in ? e.length : 0))) return;
        const auto data = readPiece(file, at + kV1HeadBytes, e.fill ? 0 : e.length);
        if (!data) return;
        const std::uint32_t dataCrc = crc::crc32_update(0xFFFFFFFFu, data->data(), data->size());
        if (crc::crc32_update(dataCrc, h + kV1HeadFieldsFrom, kV1HeadBytes - kV1HeadFieldsFrom) !=
            load_le<std::uint32_t>(h + 4))
            return;
        e.bytes = e.fill ? nullptr : data->data();
        if (in) sink(e, false);
        ++out->batches;
        at += kV1HeadBytes + padded;
        out->end = static_cast<std::uint32_t>(std::min<std::uint64_t>(at, UINT32_MAX));
    }
}

}  // namespace hw::journal::detail
