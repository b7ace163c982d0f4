#pragma once
// What the journal's encoder and its replay share beyond the format itself: the magic numbers, the
// bounded reads of a file, the replay's budget of work and the cutting of entries out of bytes that
// come piece by piece.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "memory_journal_format.h"

namespace hw::journal::detail {

constexpr std::uint32_t kHeaderMagic = 0x514D4A48u;   // "QMJH"
constexpr std::uint32_t kBatchMagic = 0x514D4A42u;    // "QMJB"
constexpr std::uint32_t kTailMagic = 0x514D4A55u;     // "QMJU"
constexpr std::uint32_t kOldTailMagic = 0x514D4A54u;  // "QMJT": the tail's layout before
constexpr std::uint32_t kVersion = 2;
constexpr std::uint8_t kFillKind = 0x10;
constexpr std::uint8_t kDeviceBits = 0x0F;

std::uint32_t crcOf(const std::uint8_t* bytes, std::size_t length);
std::uint8_t kindOf(const Entry& entry);
// The entry a kind byte, offset and length make; nullopt for a kind no writer makes.
std::optional<Entry> entryOf(std::uint8_t kind, std::uint32_t offset, std::uint32_t length);

// A piece of a file, read whole; nullopt when the file does not hold it.
std::optional<std::vector<std::uint8_t>> readPiece(const Source& file, std::uint64_t offset, std::uint64_t length);

// The replay's budget (see kWorkPerMemoryByte) and the memories' bounds.
class Work {
public:
    explicit Work(const Limits& limits);
    // Spends bytes of work; false, spending nothing, when they are more than is left.
    bool spend(std::uint64_t bytes);
    bool affords(std::uint64_t bytes) const { return bytes <= budget_ - spent_; }
    std::uint64_t spent() const { return spent_; }
    // The entry puts back bytes, all of them in its memory.
    bool inMemory(const Entry& entry) const;
    // Asks whether the process is stopping (no more often than every few MiB of work).
    bool stopped();
    bool wasStopped() const { return stopped_; }

private:
    const Limits& limits_;
    std::uint64_t budget_ = 0;
    std::uint64_t spent_ = 0;
    std::uint64_t askedAt_ = 0;
    bool stopped_ = false;
};

// Cuts a run of encoded entries, given piece by piece, into entries: the head of each whole entry
// is offered to keep (which answers whether it is wanted), and a wanted run's data is handed to take
// as it comes, each part an entry of its own at the offset it continues at. feed is false once the
// bytes make no entry.
class EntryCutter {
public:
    using Keep = std::function<bool(const Entry& whole)>;
    using Take = std::function<void(const Entry& part)>;
    EntryCutter(Keep keep, Take take) : keep_(std::move(keep)), take_(std::move(take)) {}
    bool feed(const std::uint8_t* bytes, std::uint32_t length);
    // The bytes fed so far end with a whole entry.
    bool whole() const { return have_ == 0 && left_ == 0; }

private:
    Keep keep_;
    Take take_;
    std::uint8_t head_[kEntryHeadBytes + 1] = {};  // a fill's value is its last byte
    std::uint32_t have_ = 0;
    Entry run_;               // the run whose data comes
    std::uint32_t left_ = 0;  // of its data
    bool wanted_ = false;
};

}  // namespace hw::journal::detail
