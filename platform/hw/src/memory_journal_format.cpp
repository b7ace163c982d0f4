/*
 * Turns journal structures into their big-endian bytes and supplies the checked primitives that
 * take such bytes apart again. On the writing side, entries are packed into a run, which becomes
 * the payload of one checksummed batch, while a tail record is built in steps: head, data CRC,
 * then the commit word that covers both. On the reading side, readPiece bounds each file access,
 * Work limits the effort and the memory ranges, and EntryCutter recovers entries from payload
 * bytes that arrive in arbitrary pieces. Both sides share crcOf and the kind byte, so a change to
 * either alters the stored format.
 */
#include "memory_journal_format.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "base/be.h"
#include "base/crc.h"
#include "memory_journal_decode.h"

namespace hw::journal {

using namespace detail;

namespace detail {

std::uint32_t crcOf(const std::uint8_t* bytes, std::size_t length) {
    return ~crc::crc32_update(0xFFFFFFFFu, bytes, length);
}

std::uint8_t kindOf(const Entry& entry) {
    return static_cast<std::uint8_t>(entry.device | (entry.fill ? kFillKind : 0));
}

// Accepts one device number plus the optional fill bit: 0x11 is a fill of kSram and 0x02 a run for
// kNor, while 0x10 (no device) and 0x21 (a stray bit) give nullopt. Offset and length are taken
// unchecked; Work::inMemory judges them.
std::optional<Entry> entryOf(std::uint8_t kind, std::uint32_t offset, std::uint32_t length) {
    const std::uint8_t device = kind & kDeviceBits;
    if ((kind & ~(kDeviceBits | kFillKind)) != 0 || (device != kSram && device != kNor)) return std::nullopt;
    Entry e;
    e.device = static_cast<Device>(device);
    e.fill = (kind & kFillKind) != 0;
    e.offset = offset;
    e.length = length;
    return e;
}

std::optional<std::vector<std::uint8_t>> readPiece(const Source& file, std::uint64_t offset, std::uint64_t length) {
    // Comparing length with what remains after offset avoids a sum that could wrap, and happens
    // before the buffer is allocated, so a corrupt length cannot ask for more memory than the
    // file's size.
    if (offset > file.size || length > file.size - offset || length > UINT32_MAX || !file.read) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (length > 0 && !file.read(offset, bytes.data(), static_cast<std::uint32_t>(length))) return std::nullopt;
    return bytes;
}

// The sizes are widened before adding so that they cannot wrap. Memories of 1 MiB and 3 MiB give 4
// * 4 + 64 = 80 MiB. The limits are held by reference and must outlive this object.
Work::Work(const Limits& limits)
    : limits_(limits), budget_(kWorkPerMemoryByte * (std::uint64_t{limits.sramBytes} + limits.norBytes) + kWorkFloor) {}

bool Work::spend(std::uint64_t bytes) {
    if (!affords(bytes)) return false;
    spent_ += bytes;
    return true;
}

bool Work::inMemory(const Entry& entry) const {
    const std::uint32_t size = entry.device == kSram ? limits_.sramBytes : limits_.norBytes;
    // The first test keeps the subtraction from wrapping. In a memory of 100 bytes, an entry of 40
    // fits at offset 60 but not at 61.
    return entry.length <= size && entry.offset <= size - entry.length;
}

bool Work::stopped() {
    constexpr std::uint64_t kAskEvery = 4u << 20;
    if (stopped_ || !limits_.stopped || (askedAt_ != 0 && spent_ - askedAt_ < kAskEvery)) return stopped_;
    // Zero in askedAt_ means the question was never asked, so the mark is kept at 1 or more. A
    // true answer sticks.
    askedAt_ = std::max<std::uint64_t>(spent_, 1);
    stopped_ = limits_.stopped();
    return stopped_;
}

// State survives between calls: left_ counts run data still to come, have_ the head bytes gathered
// so far. After false the entry boundaries are lost, so feeding must end there.
bool EntryCutter::feed(const std::uint8_t* bytes, std::uint32_t length) {
    for (std::uint32_t at = 0; at < length;) {
        if (left_ > 0) {
            const std::uint32_t n = std::min(left_, length - at);
            if (wanted_) {
                Entry part = run_;
                part.length = n;
                // The part points into the caller's buffer, so take must use or copy the bytes
                // before that buffer changes.
                part.bytes = bytes + at;
                take_(part);
                // A run of 50 bytes at offset 100, cut after 20, is handed on as 20 bytes at 100
                // and then 30 at 120.
                run_.offset += n;
            }
            left_ -= n;
            at += n;
            continue;
        }
        // A head whole in these bytes is read where it lies; one cut by their end is gathered.
        const std::uint8_t* head = bytes + at;
        // The kind byte comes first and settles the head's size: 9 bytes for a run, 10 for a fill,
        // whose value is gathered with it.
        const std::uint32_t need = kEntryHeadBytes + ((have_ > 0 ? head_[0] : *head) & kFillKind ? 1u : 0u);
        if (have_ > 0 || length - at < need) {
            const std::uint32_t n = std::min(need - have_, length - at);
            std::copy(bytes + at, bytes + at + n, head_ + have_);
            have_ += n;
            at += n;
            if (have_ < need) continue;
            head = head_;
            have_ = 0;
        } else {
            at += need;
        }
        std::optional<Entry> e = entryOf(head[0], load_be<std::uint32_t>(head + 1), load_be<std::uint32_t>(head + 5));
        if (!e) return false;
        if (e->fill) {
            e->value = head[kEntryHeadBytes];
            if (keep_(*e)) take_(*e);
            continue;
        }
        run_ = *e;
        left_ = e->length;
        // An unwanted run still has left_ set, so its data is skipped and the next head is found
        // in the right place.
        wanted_ = keep_(*e);
    }
    return true;
}

}  // namespace detail

std::uint32_t entryBytes(const Entry& entry) { return kEntryHeadBytes + (entry.fill ? 1u : entry.length); }

// Growing out may move its storage, so entry.bytes must not point into out.
void encodeEntry(const Entry& entry, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + entryBytes(entry));
    std::uint8_t* p = out.data() + at;
    p[0] = kindOf(entry);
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
    // This CRC covers the payload as stored, so it can be checked before inflating. The head CRC
    // covers it in turn and must be computed last.
    store_be<std::uint32_t>(b.data() + 28, crcOf(b.data() + kBatchHeadBytes, stored));
    store_be<std::uint32_t>(b.data() + 32, crcOf(b.data(), 32));
    return b;
}

// Rounds up to a multiple of 8 so that the next record's commit word stays aligned: 1 data byte
// makes 37, stored as 40, and 5 make 41, stored as 48.
std::uint32_t tailRecordBytes(std::uint32_t dataBytes) { return (kTailHeadBytes + dataBytes + 7u) & ~7u; }

void encodeTailHead(const Header& header, std::uint32_t follows, std::uint32_t place, const Entry& entry,
                    std::uint8_t* out) {
    store_be<std::uint32_t>(out, kTailMagic);
    store_be<std::uint32_t>(out + 4, follows);
    store_be<std::uint64_t>(out + 8, header.salt);
    store_be<std::uint32_t>(out + 16, place);
    store_be<std::uint32_t>(out + 20, entry.offset);
    out[32] = kindOf(entry);
    // The commit CRC covers these padding bytes too, so they need a fixed value whatever out held
    // before.
    out[33] = out[34] = out[35] = 0;
}

std::uint32_t tailDataSeed() { return 0xFFFFFFFFu; }

// Returns the register without the final inversion, so a later call can carry on from it: adding
// AB and then CD gives the same as adding ABCD.
std::uint32_t tailDataCrc(std::uint32_t dataCrc, const std::uint8_t* bytes, std::uint32_t length) {
    return crc::crc32_update(dataCrc, bytes, length);
}

// The CRC register after the data runs on over the head (the length in its place, the CRC's
// place left out).
std::uint64_t tailCommitWord(const std::uint8_t* head, std::uint32_t length, std::uint32_t dataCrc) {
    std::uint8_t word[8];
    store_be<std::uint32_t>(word, length);
    // The order is data, head bytes 0 to 23, the length, then bytes 32 to 35. A reader must follow
    // it exactly.
    std::uint32_t crc = crc::crc32_update(dataCrc, head, kTailCommitAt);
    crc = crc::crc32_update(crc, word, 4);
    crc = ~crc::crc32_update(crc, head + kTailCommitAt + 8, kTailHeadBytes - kTailCommitAt - 8);
    store_be<std::uint32_t>(word + 4, crc);
    std::uint64_t inMemory = 0;
    // Copying the bytes unchanged lets a single native 8-byte store lay them down in big-endian
    // order on any host.
    std::memcpy(&inMemory, word, sizeof inMemory);
    return inMemory;
}

}  // namespace hw::journal
