#pragma once
// The bytes of the memories' journal (memories.journal) and of its tail (memories.tail), and their
// replay. Big-endian throughout.
//
// memories.journal: a header page, then the batches of the current epoch, one per sync, each one
// piece: a 36-byte head (magic "QMJB", sequence number from 1, the epoch's salt, its own offset in
// the file, the payload's length as stored and as its entries take, payload CRC, head CRC) and the
// payload, a run of entries (the bytes a memory took since the last sync, or a range it set to one
// value), zlib-compressed unless that saves nothing (both lengths equal). A batch is applied whole
// or not at all; the replay stops at the first one that does not check out, and says what that
// lost when the journal proves the batch had been synced (a later batch of the epoch follows it, or
// the tail follows one). The header (magic "QMJH",
// version 2, epoch, salt, CRC) changes only at a checkpoint, after both memory files are on the
// disk: a new salt, drawn at random, so that no batch of an earlier epoch or of another run, at
// whatever place it was left, is ever taken for one of the current epoch.
//
// memories.tail: every write since the last sync, as it came, each a record at an 8-byte boundary:
// a 36-byte head (magic "QMJU", the batch it follows, the salt, its own offset, the entry's offset,
// its length and CRC, its kind) and the data (a fill's value). The CRC is of the data, then of the
// head, so that a record grows by a write that carries on where it ends without its bytes being
// read again; length and CRC are one aligned 8-byte word, stored last, so a killed process leaves
// a record whole as it was or as it grew, never between. The board writes the tail through a
// shared mapping and never syncs it: a killed process leaves all of it to the host, a host power
// loss any part of it; the replay takes the unbroken run of records that follows the last batch.
// Tails of the layout before (magic "QMJT": records end to end, the CRC after the data) are still
// read.
//
// Version 1 journals (a mapped file of host-order records, each with its epoch) are still read:
// an instrument updated with records in its journal keeps them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hw::journal {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kFirstBatch = kPage;  // the header has the first page to itself
constexpr std::uint32_t kHeaderBytes = 28;
constexpr std::uint32_t kBatchHeadBytes = 36;
constexpr std::uint32_t kEntryHeadBytes = 9;  // kind, offset, length
constexpr std::uint32_t kTailHeadBytes = 36;
constexpr std::uint32_t kTailCommitAt = 24;  // the record's length and CRC, one aligned 8-byte word
constexpr std::uint32_t kCrcBytes = 4;

enum Device : std::uint8_t { kSram = 1, kNor = 2 };

// One write of a memory: length bytes at offset, taken from bytes, or all set to value (fill).
struct Entry {
    Device device = kSram;
    bool fill = false;
    std::uint8_t value = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
};
// synced: the entry came from a batch of the journal; else from the tail or a version 1 journal, and
// must be journalled again to reach the disk.
using EntrySink = std::function<void(const Entry& entry, bool synced)>;

struct Header {
    std::uint64_t epoch = 0;
    std::uint64_t salt = 0;
};

// Appends an entry's bytes (head, then its data or fill value) to out.
void encodeEntry(const Entry& entry, std::vector<std::uint8_t>& out);
std::uint32_t entryBytes(const Entry& entry);

// The header page's first bytes for a new epoch.
std::vector<std::uint8_t> encodeHeader(const Header& header);
// A batch of the given entries (a run of encoded entries) at its place in the file.
std::vector<std::uint8_t> encodeBatch(const Header& header, std::uint32_t sequence, std::uint32_t place,
                                      const std::vector<std::uint8_t>& entries);
// A tail record's bytes in the tail: its head and data, to the next 8-byte boundary.
std::uint32_t tailRecordBytes(std::uint32_t dataBytes);
// A tail record's head for one entry at its place in the tail, all but its commit word (length and
// CRC), which tailCommitWord gives once the data is in place: the word as it lies in the tail, in
// memory order, from the CRC register after the data (seeded with tailDataSeed(); a fill's data is
// its value byte).
void encodeTailHead(const Header& header, std::uint32_t follows, std::uint32_t place, const Entry& entry,
                    std::uint8_t* out);
std::uint32_t tailDataSeed();
std::uint32_t tailDataCrc(std::uint32_t dataCrc, const std::uint8_t* bytes, std::uint32_t length);
std::uint64_t tailCommitWord(const std::uint8_t* head, std::uint32_t length, std::uint32_t dataCrc);

// A file to replay: its size, and a read of length bytes at offset (within the size) into out,
// false when the file could not be read.
struct Source {
    std::uint64_t size = 0;
    std::function<bool(std::uint64_t offset, std::uint8_t* out, std::uint32_t length)> read;
};

// What a replay may put back and spend: the memories' sizes (an entry that does not lie wholly in
// its memory is dropped before any work, as are all of a memory of size 0) and a question asked
// between pieces of work, whose true ends the replay where it is (the process is stopping).
struct Limits {
    std::uint32_t sramBytes = 0;
    std::uint32_t norBytes = 0;
    std::function<bool()> stopped;
};
// A replay's whole work (bytes read to check, inflated, or put into a memory) is bounded by this
// many times the memories' size, and a floor: a journal of these memories never needs as much (a
// checkpoint comes first), so no journal or tail, however made, holds a start up for long.
constexpr std::uint64_t kWorkPerMemoryByte = 4;
constexpr std::uint64_t kWorkFloor = 64u << 20;

struct Replay {
    enum class Found {
        Blank,    // no journal yet (a new file or one never written)
        Current,  // a header of this version: its batches were replayed
        Old,      // a version 1 journal: its records were replayed
        Damaged,  // a header that does not check out: nothing could be replayed
    };
    Found found = Found::Blank;
    Header header;
    std::uint32_t batches = 0;        // batches replayed
    std::uint32_t end = kFirstBatch;  // the offset after the last batch replayed
    std::uint32_t tailRecords = 0;    // tail records replayed
    std::uint64_t work = 0;           // bytes read to check, inflated and put back
    bool stopped = false;             // ended by Limits::stopped: what it handed on is only a part
    // What was lost and what the memories are left as, in a sentence; empty when nothing that had
    // been synced was lost.
    std::string loss;
};

// Replays the journal, then its tail, handing every entry applied to sink, batch by batch: each
// batch's entries are handed only once the whole batch has checked out (a run's bytes may come in
// pieces, each an entry of its own). Every length and offset read from either file is checked
// against what the file holds before it is used, and every entry against its memory.
Replay replay(const Source& journal, const Source& tail, const Limits& limits, const EntrySink& sink);

}  // namespace hw::journal
