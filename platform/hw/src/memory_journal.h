#pragma once
// The redo journal in front of the memory files (memories.journal in the state directory). The host
// writes the pages of a file back to its disk in any order, so a host power loss could leave a
// later write of the flash on disk without an earlier one: a state no power cut of the board can
// leave. Every write of the battery-backed RAM and of the NOR flash is therefore appended here, in
// the order the memories took them, and the memory files themselves change only at a checkpoint,
// after the journal that covers the change is on disk. What a host power loss leaves is the last
// checkpoint, every record synced since, and of the records written after them only those in an
// unbroken run (each carries its epoch and a checksum; the replay stops at the first that is not
// whole): the memories as they were after some write, as a power cut there would have left them.
//
// The journal is a mapped file, so the records outlive the process (a kill or a crash loses
// nothing the host keeps); a sync writes the records since the last one to the disk.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hw {

class MemoryJournal {
public:
    enum Device : std::uint8_t { kSram = 1, kNor = 2 };
    // Hands one record to the memory it belongs to: length bytes at the memory's offset, taken from
    // bytes, or all set to fill when bytes is null.
    using Apply = std::function<void(Device device, std::uint32_t offset, const std::uint8_t* bytes,
                                     std::uint32_t length, std::uint8_t fill)>;

    static constexpr std::uint32_t kDefaultCapacity = 32u << 20;

    MemoryJournal() = default;
    ~MemoryJournal();
    MemoryJournal(const MemoryJournal&) = delete;
    MemoryJournal& operator=(const MemoryJournal&) = delete;

    // Maps the file (created sparse at capacity bytes when missing or smaller; a journal that had
    // to grow keeps its size); false with a message when it cannot be opened.
    bool open(const std::string& path, std::uint32_t capacity, std::string* error);
    // The records of the current epoch, in order, up to the first that is not whole.
    void replay(const Apply& apply) const;

    void append(Device device, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length);
    void appendFill(Device device, std::uint32_t offset, std::uint8_t fill, std::uint32_t length);

    // Puts every record appended so far on the disk (nothing to do when none is new). False when
    // the disk refused.
    bool sync();
    // True when so much has been appended since the last checkpoint that one is due. A journal
    // that fills up before one runs grows rather than hold a writer back.
    bool full() const;
    // The journal is synced, then writeImages (which must put every memory file, with every write
    // the records hold, on the disk) runs with appends held back, and the journal starts a new
    // epoch: its records are no longer needed. False, with the journal kept, when a step failed.
    bool checkpoint(const std::function<bool()>& writeImages);

    // Test mode "drop unsynced": records wait in the process until a sync writes them to the file,
    // so a killed process loses every write not yet synced, as the host's disk would after a power
    // loss.
    void setDropUnsynced(bool drop);
    // The host power loss itself, in process: of the bytes appended to the file since the last
    // sync, only the pages (4 KiB) that keepPage(n) keeps for n = 0, 1, ... stay; the others hold
    // what they held before. Returns the number of pages written since the sync. The power is then
    // off for good: nothing more is appended, synced or checkpointed (the memories' own copies,
    // which still hold everything, must not reach the files).
    std::uint32_t loseUnsynced(const std::function<bool(std::uint32_t page)>& keepPage);

    struct Counts {
        std::uint64_t records = 0;
        std::uint64_t syncs = 0;        // syncs that wrote something
        std::uint64_t bytesSynced = 0;  // record bytes put on the disk
        std::uint64_t checkpoints = 0;
    };
    Counts counts() const;
    // Bytes of records appended but not yet synced.
    std::uint32_t unsyncedBytes() const;

private:
    bool syncLocked();
    void startEpochLocked();
    // Where a record of so many bytes goes, growing the file when it is full; null when it cannot.
    std::uint8_t* reserveLocked(std::uint32_t bytes);
    bool growLocked(std::uint64_t atLeast);

    std::uint8_t* map_ = nullptr;
    int fd_ = -1;
    std::uint32_t capacity_ = 0;
    std::uint64_t epoch_ = 0;
    std::uint32_t end_ = 0;     // file offset after the last record appended
    std::uint32_t synced_ = 0;  // file offset up to which the records are on the disk
    // The last record, while it is not synced yet, may grow by a write that follows it.
    std::uint32_t openRecord_ = 0;  // its offset, 0 when none may grow
    std::uint32_t openDataCrc_ = 0;
    bool dropUnsynced_ = false;
    bool lost_ = false;                 // loseUnsynced has run
    std::vector<std::uint8_t> staged_;  // drop mode: bytes from synced_ on, not in the file yet
    Counts counts_;
    mutable std::mutex lock_;
};

}  // namespace hw
