#include "memory_journal_format.h"

#include <algorithm>
#include <optional>

#include <zlib.h>

#include "base/be.h"
#include "base/crc.h"

namespace hw::journal {
namespace {

constexpr std::uint32_t kHeaderMagic = 0x514D4A48u;  // "QMJH"
constexpr std::uint32_t kBatchMagic = 0x514D4A42u;   // "QMJB"
constexpr std::uint32_t kTailMagic = 0x514D4A54u;    // "QMJT"
constexpr std::uint32_t kVersion = 2;
constexpr std::uint8_t kFillKind = 0x10;
constexpr std::uint8_t kDeviceBits = 0x0F;

std::uint32_t crcOf(const std::uint8_t* bytes, std::size_t length) {
    return ~crc::crc32_update(0xFFFFFFFFu, bytes, length);
}

// The entry at bytes[at], within end: its length taken from the bytes only once they are known to
// hold it. nullopt when the bytes hold no whole entry of a memory.
std::optional<Entry> decodeEntry(const std::uint8_t* bytes, std::uint32_t end, std::uint32_t* at) {
    if (end - *at < kEntryHeadBytes) return std::nullopt;
    const std::uint8_t* p = bytes + *at;
    const std::uint8_t kind = p[0];
    const std::uint8_t device = kind & kDeviceBits;
    if ((kind & ~(kDeviceBits | kFillKind)) != 0 || (device != kSram && device != kNor)) return std::nullopt;
    Entry e;
    e.device = static_cast<Device>(device);
    e.fill = (kind & kFillKind) != 0;
    e.offset = load_be<std::uint32_t>(p + 1);
    e.length = load_be<std::uint32_t>(p + 5);
    *at += kEntryHeadBytes;
    const std::uint32_t data = e.fill ? 1u : e.length;
    if (end - *at < data) return std::nullopt;
    if (e.fill) {
        e.value = bytes[*at];
    } else {
        e.bytes = bytes + *at;
    }
    *at += data;
    return e;
}

// A piece of a file, read whole; nullopt when the file does not hold it.
std::optional<std::vector<std::uint8_t>> readPiece(const Source& file, std::uint64_t offset, std::uint64_t length) {
    if (offset > file.size || length > file.size - offset || !file.read) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (length > 0 && !file.read(offset, bytes.data(), static_cast<std::uint32_t>(length))) return std::nullopt;
    return bytes;
}

// A batch of the current epoch: its head checks out and names this place and number.
struct BatchHead {
    std::uint32_t stored = 0;
    std::uint32_t plain = 0;
    std::uint32_t payloadCrc = 0;
};
std::optional<BatchHead> batchHead(const Source& file, const Header& header, std::uint32_t at, std::uint32_t sequence) {
    const auto head = readPiece(file, at, kBatchHeadBytes);
    if (!head) return std::nullopt;
    const std::uint8_t* h = head->data();
    if (load_be<std::uint32_t>(h) != kBatchMagic || load_be<std::uint32_t>(h + 32) != crcOf(h, 32) ||
        load_be<std::uint32_t>(h + 4) != sequence || load_be<std::uint64_t>(h + 8) != header.salt ||
        load_be<std::uint32_t>(h + 16) != at)
        return std::nullopt;
    return BatchHead{load_be<std::uint32_t>(h + 20), load_be<std::uint32_t>(h + 24), load_be<std::uint32_t>(h + 28)};
}

// The batch's entries, once its payload checks out, inflates to exactly the length its head gives,
// and every entry in it is whole. They point into plain.
std::optional<std::vector<Entry>> batchEntries(const std::vector<std::uint8_t>& payload, const BatchHead& head,
                                               std::vector<std::uint8_t>* plain) {
    if (crcOf(payload.data(), payload.size()) != head.payloadCrc || head.plain > kMaxBatchEntryBytes)
        return std::nullopt;
    if (head.plain == head.stored) {
        *plain = payload;
    } else {
        plain->resize(head.plain);
        uLongf length = head.plain;
        if (uncompress(plain->data(), &length, payload.data(), static_cast<uLong>(payload.size())) != Z_OK ||
            length != head.plain)
            return std::nullopt;
    }
    std::vector<Entry> entries;
    const auto end = static_cast<std::uint32_t>(plain->size());
    for (std::uint32_t at = 0; at < end;) {
        const std::optional<Entry> e = decodeEntry(plain->data(), end, &at);
        if (!e) return std::nullopt;
        entries.push_back(*e);
    }
    return entries;
}

// The tail record at place, when it belongs to this epoch and follows that batch; its entry is
// handed to sink. Answers the offset after it, or nullopt.
std::optional<std::uint32_t> tailRecord(const Source& tail, const Header& header, std::uint32_t follows,
                                        std::uint32_t place, const EntrySink& sink) {
    const auto head = readPiece(tail, place, kTailRecordHeadBytes);
    if (!head) return std::nullopt;
    const std::uint8_t* h = head->data();
    if (load_be<std::uint32_t>(h) != kTailMagic || load_be<std::uint64_t>(h + 4) != header.salt ||
        load_be<std::uint32_t>(h + 12) != follows || load_be<std::uint32_t>(h + 16) != place)
        return std::nullopt;
    const bool fill = (h[kTailHeadBytes] & kFillKind) != 0;
    const std::uint64_t data = fill ? 1 : load_be<std::uint32_t>(h + kTailHeadBytes + 5);
    const auto rest = readPiece(tail, std::uint64_t{place} + kTailRecordHeadBytes, data + kCrcBytes);
    if (!rest) return std::nullopt;
    const auto dataBytes = static_cast<std::uint32_t>(data);
    const std::uint32_t dataCrc = tailDataCrc(tailDataSeed(), rest->data(), dataBytes);
    if (load_be<std::uint32_t>(rest->data() + dataBytes) != tailCrc(dataCrc, h)) return std::nullopt;
    std::vector<std::uint8_t> entry(h + kTailHeadBytes, h + kTailRecordHeadBytes);
    entry.insert(entry.end(), rest->begin(), rest->begin() + dataBytes);
    std::uint32_t at = 0;
    const std::optional<Entry> e = decodeEntry(entry.data(), static_cast<std::uint32_t>(entry.size()), &at);
    if (!e) return std::nullopt;
    sink(*e, false);
    return place + kTailRecordHeadBytes + dataBytes + kCrcBytes;
}

// The batch a tail follows, when its first record belongs to this epoch (a tail begins anew after
// every sync that put a batch on the disk: it names the last batch synced).
std::optional<std::uint32_t> tailFollows(const Source& tail, const Header& header) {
    std::uint32_t follows = 0;
    const auto head = readPiece(tail, 0, kTailHeadBytes);
    if (!head || load_be<std::uint32_t>(head->data()) != kTailMagic ||
        load_be<std::uint64_t>(head->data() + 4) != header.salt)
        return std::nullopt;
    follows = load_be<std::uint32_t>(head->data() + 12);
    // Only a whole record says it: the first is checked as the replay would take it.
    if (!tailRecord(tail, header, follows, 0, [](const Entry&, bool) {})) return std::nullopt;
    return follows;
}

// ---- version 1: host-order records of 32 bytes with the epoch in each, data padded to 8 ---------
constexpr std::uint32_t kV1HeaderMagic = 0x484A4D51u;  // "QMJH" read as a host-order word
constexpr std::uint32_t kV1RecordMagic = 0x524A4D51u;  // "QMJR"
constexpr std::uint32_t kV1HeadBytes = 32;
constexpr std::uint32_t kV1HeadFieldsFrom = 8;  // the record CRC covers the data, then these

std::optional<std::uint64_t> v1Epoch(const std::uint8_t* h) {
    if (load_le<std::uint32_t>(h) != kV1HeaderMagic || load_le<std::uint32_t>(h + 4) != 1) return std::nullopt;
    if (load_le<std::uint32_t>(h + 16) != crc::crc32_update(0xFFFFFFFFu, h, 16)) return std::nullopt;
    return load_le<std::uint64_t>(h + 8);
}

void replayV1(const Source& file, std::uint64_t epoch, const EntrySink& sink, Replay* out) {
    for (std::uint64_t at = kFirstBatch;;) {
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
        const auto data = readPiece(file, at + kV1HeadBytes, e.fill ? 0 : e.length);
        if (!data || padded > file.size - at - kV1HeadBytes) return;
        const std::uint32_t dataCrc = crc::crc32_update(0xFFFFFFFFu, data->data(), data->size());
        if (crc::crc32_update(dataCrc, h + kV1HeadFieldsFrom, kV1HeadBytes - kV1HeadFieldsFrom) !=
            load_le<std::uint32_t>(h + 4))
            return;
        e.bytes = e.fill ? nullptr : data->data();
        sink(e, false);
        ++out->batches;
        at += kV1HeadBytes + padded;
        out->end = static_cast<std::uint32_t>(std::min<std::uint64_t>(at, UINT32_MAX));
    }
}

bool blank(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

std::uint32_t entryBytes(const Entry& entry) { return kEntryHeadBytes + (entry.fill ? 1u : entry.length); }

void encodeEntry(const Entry& entry, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + entryBytes(entry));
    std::uint8_t* p = out.data() + at;
    p[0] = static_cast<std::uint8_t>(entry.device | (entry.fill ? kFillKind : 0));
    store_be<std::uint32_t>(p + 1, entry.offset);
    store_be<std::uint32_t>(p + 5, entry.length);
    if (entry.fill) {
        p[kEntryHeadBytes] = entry.value;
    } else if (entry.length > 0) {
        std::copy(entry.bytes, entry.bytes + entry.length, p + kEntryHeadBytes);
    }
}

std::vector<std::uint8_t> encodeHeader(const Header& header) {
    std::vector<std::uint8_t> h(kHeaderBytes);
    store_be<std::uint32_t>(h.data(), kHeaderMagic);
    store_be<std::uint32_t>(h.data() + 4, kVersion);
    store_be<std::uint64_t>(h.data() + 8, header.epoch);
    store_be<std::uint64_t>(h.data() + 16, header.salt);
    store_be<std::uint32_t>(h.data() + 24, crcOf(h.data(), 24));
    return h;
}

std::vector<std::uint8_t> encodeBatch(const Header& header, std::uint32_t sequence, std::uint32_t place,
                                      const std::vector<std::uint8_t>& entries) {
    std::vector<std::uint8_t> b(kBatchHeadBytes + compressBound(static_cast<uLong>(entries.size())));
    uLongf stored = static_cast<uLongf>(b.size() - kBatchHeadBytes);
    // The fastest level: what a sync holds (values that move a little, words of a record) packs
    // several times at it.
    if (compress2(b.data() + kBatchHeadBytes, &stored, entries.data(), static_cast<uLong>(entries.size()), 1) != Z_OK ||
        stored >= entries.size()) {
        stored = static_cast<uLongf>(entries.size());
        std::copy(entries.begin(), entries.end(), b.begin() + kBatchHeadBytes);
    }
    b.resize(kBatchHeadBytes + stored);
    store_be<std::uint32_t>(b.data(), kBatchMagic);
    store_be<std::uint32_t>(b.data() + 4, sequence);
    store_be<std::uint64_t>(b.data() + 8, header.salt);
    store_be<std::uint32_t>(b.data() + 16, place);
    store_be<std::uint32_t>(b.data() + 20, static_cast<std::uint32_t>(stored));
    store_be<std::uint32_t>(b.data() + 24, static_cast<std::uint32_t>(entries.size()));
    store_be<std::uint32_t>(b.data() + 28, crcOf(b.data() + kBatchHeadBytes, stored));
    store_be<std::uint32_t>(b.data() + 32, crcOf(b.data(), 32));
    return b;
}

void encodeTailHead(const Header& header, std::uint32_t follows, std::uint32_t place, const Entry& entry,
                    std::uint8_t* out) {
    store_be<std::uint32_t>(out, kTailMagic);
    store_be<std::uint64_t>(out + 4, header.salt);
    store_be<std::uint32_t>(out + 12, follows);
    store_be<std::uint32_t>(out + 16, place);
    out[kTailHeadBytes] = static_cast<std::uint8_t>(entry.device | (entry.fill ? kFillKind : 0));
    store_be<std::uint32_t>(out + kTailHeadBytes + 1, entry.offset);
    store_be<std::uint32_t>(out + kTailHeadBytes + 5, entry.length);
}

std::uint32_t tailDataSeed() { return 0xFFFFFFFFu; }

std::uint32_t tailDataCrc(std::uint32_t dataCrc, const std::uint8_t* bytes, std::uint32_t length) {
    return crc::crc32_update(dataCrc, bytes, length);
}

std::uint32_t tailCrc(std::uint32_t dataCrc, const std::uint8_t* head) {
    return ~crc::crc32_update(dataCrc, head, kTailRecordHeadBytes);
}

Replay replay(const Source& journal, const Source& tail, const EntrySink& sink) {
    Replay r;
    const auto first = readPiece(journal, 0, std::min<std::uint64_t>(journal.size, kPage));
    if (!first || first->size() < kHeaderBytes || blank(first->data(), kHeaderBytes)) {
        // Nothing written yet. A journal cut shorter than its header, or a blank header with
        // batches or a tail after it, was damaged: what it held cannot be told.
        const auto batch = readPiece(journal, kFirstBatch, kBatchHeadBytes);
        const auto records = readPiece(tail, 0, kTailHeadBytes);
        if ((first && !blank(first->data(), first->size())) || (batch && !blank(batch->data(), batch->size())) ||
            (records && !blank(records->data(), records->size()))) {
            r.found = Replay::Found::Damaged;
            r.loss =
                "memories.journal has lost its header: the memories are as the last checkpoint left them, what was "
                "written since is lost";
        }
        return r;
    }
    const std::uint8_t* h = first->data();
    if (const std::optional<std::uint64_t> epoch = v1Epoch(h)) {
        r.found = Replay::Found::Old;
        r.header.epoch = *epoch;
        replayV1(journal, *epoch, sink, &r);
        return r;
    }
    if (load_be<std::uint32_t>(h) != kHeaderMagic || load_be<std::uint32_t>(h + 4) != kVersion ||
        load_be<std::uint32_t>(h + 24) != crcOf(h, 24)) {
        r.found = Replay::Found::Damaged;
        r.loss =
            "the header of memories.journal does not check out: the memories are as the last checkpoint left them, "
            "what was written since is lost";
        return r;
    }
    r.found = Replay::Found::Current;
    r.header.epoch = load_be<std::uint64_t>(h + 8);
    r.header.salt = load_be<std::uint64_t>(h + 16);
    for (;;) {
        const std::optional<BatchHead> head = batchHead(journal, r.header, r.end, r.batches + 1);
        if (!head || std::uint64_t{r.end} + kBatchHeadBytes + head->stored > UINT32_MAX) break;
        const auto payload = readPiece(journal, std::uint64_t{r.end} + kBatchHeadBytes, head->stored);
        std::vector<std::uint8_t> plain;
        const auto entries = payload ? batchEntries(*payload, *head, &plain) : std::nullopt;
        if (!entries) break;
        for (const Entry& e : *entries) sink(e, true);
        ++r.batches;
        r.end += kBatchHeadBytes + head->stored;
    }
    // A tail that follows a later batch than the last replayed says that batch was synced whole: it
    // has been damaged since, and what it and those after it held is lost.
    const std::optional<std::uint32_t> follows = tailFollows(tail, r.header);
    if (follows && *follows > r.batches) {
        r.loss = "batch " + std::to_string(r.batches + 1) +
                 " of memories.journal does not check out: the memories are as the batch before it left them, what "
                 "was written since is lost";
        return r;
    }
    for (std::uint32_t at = 0;;) {
        const std::optional<std::uint32_t> next = tailRecord(tail, r.header, r.batches, at, sink);
        if (!next) break;
        at = *next;
        ++r.tailRecords;
    }
    return r;
}

}  // namespace hw::journal
