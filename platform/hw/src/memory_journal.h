#pragma once
// The redo journal in front of the memory files. The host writes the pages of a file back to its
// disk in any order, so a host power loss could leave a later write of the flash on disk without an
// earlier one: a state no power cut of the board can leave. Every write of the battery-backed RAM
// and of the NOR flash therefore reaches the journal first, and the memory files themselves change
// only at a checkpoint, after the journal that covers the change is on the disk.
//
// Between syncs the writes are gathered in the process, each byte once however often it changed,
// and each sync puts them on the disk as one batch (memories.journal): what a host power loss
// leaves is the last checkpoint with every batch synced since, the memories as they were at the
// last sync. So that a killed process (a power cut of the board, whose memories keep everything)
// loses nothing, every write also goes at once, as it came, to the journal's tail (memories.tail),
// which the host keeps unless its own power goes; the replay takes the unbroken run of tail records
// after the last batch. memory_journal_format.h has the bytes.
//
// The tail is written through a shared mapping of its file, without a system call: the host holds
// what is stored there as it holds what a write hands it. The file is mapped only once its whole
// space is reserved on the disk (posix_fallocate), so a disk that fills never faults a store into
// it; without that room the tail is not written. The journal's file is written with write calls
// alone: a disk that refuses one makes the sync fail, never a fault.
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory_journal_format.h"

namespace hw {

class MemoryJournal {
public:
    using Device = journal::Device;
    static constexpr Device kSram = journal::kSram;
    static constexpr Device kNor = journal::kNor;
    // Hands one write to the memory it belongs to: length bytes at the memory's offset, taken from
    // bytes, or all set to fill when bytes is null.
    using Apply = std::function<void(Device device, std::uint32_t offset, const std::uint8_t* bytes,
                                     std::uint32_t length, std::uint8_t fill)>;

    static constexpr std::uint32_t kDefaultCapacity = 32u << 20;
    static constexpr std::uint32_t kTailCapacity = 4u << 20;
    static constexpr std::uint64_t kCheckpointEntryBytes = 8u << 20;
    static constexpr std::uint64_t kCheckpointAppliedBytes = 64u << 20;

    MemoryJournal() = default;
    ~MemoryJournal();
    MemoryJournal(const MemoryJournal&) = delete;
    MemoryJournal& operator=(const MemoryJournal&) = delete;

    // Opens the journal at path and its tail beside it (memories.tail), creating them when missing;
    // reserve: their space is reserved on the disk (posix_fallocate). A disk without room for it
    // is no reason to stop: the writes that need the room are refused later, and reservedAll()
    // says so. False with a message when a file cannot be opened.
    bool open(const std::string& path, std::uint32_t capacity, bool reserve, std::string* error);
    bool reservedAll() const;
    // The writes the journal holds beyond the memory files, in order: the batches of the current
    // epoch, then the tail that follows them, within the limits (those of a memory of size 0 are
    // dropped: its file is new). What it could not trust is in the answer's loss. A replay the
    // limits stopped leaves the journal as it found it.
    journal::Replay replay(const Apply& apply, const journal::Limits& limits);
    // In place of the replay, when a memory file is new: what the journal holds is dropped and a
    // new epoch begins.
    void discard();

    void append(Device device, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length);
    void appendFill(Device device, std::uint32_t offset, std::uint8_t fill, std::uint32_t length);

    // Puts every write appended so far on the disk as one batch (nothing to do when none is new).
    // False when the disk refused; the writes are kept for the next sync.
    bool sync();
    // True when a checkpoint is due: the batches of this epoch fill half the journal, or hold so many
    // writes (kCheckpointEntryBytes as their entries take, or kCheckpointAppliedBytes as they put
    // back) that a start would take long to replay.
    bool full() const;
    // A checkpoint: the journal is synced, then the memory files are written (write: the pages
    // changed since the last checkpoint, with every write the batches hold) and synced (sync), and
    // only then does the journal start a new epoch, its batches no longer needed. Appends are held
    // back meanwhile. False, with the journal kept, when a step failed.
    struct Images {
        std::function<bool()> write;
        std::function<bool()> sync;
    };
    bool checkpoint(const Images& images);
    // Why the last sync or checkpoint failed, or empty when it succeeded.
    std::string refusal() const;

    // Test mode "drop unsynced": no tail, so a killed process loses every write not yet synced, as
    // the host's disk would after a power loss.
    void setDropUnsynced(bool drop);
    // The host power loss itself, in process: of the tail written since the last sync, only the
    // pages (4 KiB) that keepPage(n) keeps for n = 0, 1, ... stay; the others hold nothing the
    // replay takes. Returns the number of tail pages written since the sync. The power is then off
    // for good: nothing more is appended, synced or checkpointed (the memories' own copies, which
    // still hold everything, must not reach the files).
    std::uint32_t loseUnsynced(const std::function<bool(std::uint32_t page)>& keepPage);

    struct Counts {
        std::uint64_t records = 0;
        std::uint64_t syncs = 0;        // syncs that wrote a batch
        std::uint64_t bytesSynced = 0;  // batch bytes put on the disk
        std::uint64_t checkpoints = 0;
    };
    Counts counts() const;
    // Bytes of the writes appended but not yet synced (as a batch would hold them).
    std::uint32_t unsyncedBytes() const;

private:
    // The bytes of one memory page written since the last sync.
    struct PendingPage {
        std::uint8_t bytes[journal::kPage];
        std::bitset<journal::kPage> written;
    };
    using PageKey = std::uint64_t;  // device << 32 | page

    bool syncLocked();
    bool writeHeaderLocked();
    void newEpochLocked();
    std::vector<std::uint8_t> batchPayloadLocked(std::uint64_t* applied) const;
    void pend(const journal::Entry& entry);
    void clearPendingLocked();
    void toTail(const journal::Entry& entry);
    void resetTailLocked();
    bool reserve(int fd, std::uint32_t bytes);
    bool mapTail(bool reserveSpace);

    int fd_ = -1;
    int tailFd_ = -1;
    std::uint32_t capacity_ = 0;
    bool reserved_ = false;
    bool dropUnsynced_ = false;
    bool lost_ = false;  // loseUnsynced has run
    journal::Header header_;
    bool headerOnDisk_ = false;   // the current epoch's header is written (else the next sync writes it)
    bool convertFirst_ = false;   // an old journal on the disk: only a checkpoint may replace it
    std::uint32_t sequence_ = 0;  // batches of this epoch synced
    std::uint32_t end_ = journal::kFirstBatch;
    std::uint64_t entriesSinceCheckpoint_ = 0;  // what this epoch's batches hold, unpacked
    std::uint64_t appliedSinceCheckpoint_ = 0;  // and the bytes they put back
    std::map<PageKey, std::unique_ptr<PendingPage>> pending_;
    // In order, before the pages' bytes; a fill of the range an earlier one filled takes its place
    // (left of length 0, no entry), found by its range.
    std::vector<journal::Entry> pendingFills_;
    std::map<std::pair<PageKey, std::uint32_t>, std::size_t> fillOf_;
    // The tail: its mapping (null when it is not written), where the next record goes, and the last
    // one while a write that carries on where it ends may join it.
    std::uint8_t* tail_ = nullptr;
    std::uint32_t tailEnd_ = 0;
    bool tailOk_ = true;  // a tail that ran out of room ends until the next sync
    bool tailOpen_ = false;
    std::uint32_t tailOpenAt_ = 0;
    journal::Entry tailOpenEntry_;
    std::uint32_t tailOpenCrc_ = 0;  // the CRC register after its data
    std::string refusal_;
    Counts counts_;
    // Recursive: a test's host power loss falls inside a sync or checkpoint of this journal, in
    // the thread that holds it, and loses the tail there (loseUnsynced).
    mutable std::recursive_mutex lock_;
};

}  // namespace hw
