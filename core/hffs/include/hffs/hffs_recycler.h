#pragma once
// Block recycling and wear levelling: blocks that leave a group (or are found stale at start-up) are
// marked for erasing and queued; the collector task "HFFS" erases and formats them one at a time in
// the background into the free pool, which hands out the least-erased block first. A running mean
// erase count stands in for the count of a block whose header was lost.
//
// A block that fails to erase twice is retired (dropped from every count and logged) and collecting
// goes on; a format failure stops the collector for good, and from then on a request that finds no
// free block answers hffsNoFlashAvailable at once instead of waiting under the drive lock.
// Every wait runs on the kernel's monotonic tick, never the wall clock.
#include <atomic>
#include <cstdio>

#include "base/types.h"
#include "hffs/hffs_block_pool.h"
#include "hffs/hffs_sema4.h"
#include "hffs/hffs_status.h"
#include "kernel/kernel.h"

class HffsBlock;
class HffsDriveServices;

// Blocks waiting to be erased, first in first out.
class HffsEraser {
public:
    HffsStatus addBlock(HffsBlock* block);
    HffsBlock* requestBlock();
    u32 numBlocks() const { return list_.itemCount(); }
    HffsStatus dumpBlockDiags(std::FILE* file);
    HffsBlockList& list() { return list_; }

private:
    HffsBlockList list_;
};

// Erased, formatted blocks in ascending order of erase count; among equal counts the newest
// inserted comes first.
class HffsFreePool {
public:
    HffsStatus addBlock(HffsBlock* block);
    // The first block, or the second when the first is the excluded one; none when empty.
    HffsBlock* peekBlock(const HffsBlock* excluded);
    HffsBlock* requestBlock(const HffsBlock* excluded);
    u32 numBlocks() const { return list_.itemCount(); }
    HffsStatus dumpBlockDiags(std::FILE* file);
    HffsBlockList& list() { return list_; }

private:
    HffsBlockList list_;
};

class HffsRecycler {
public:
    enum State : u32 { kIdle = 0, kCollecting = 1, kStopRequested = 2, kStopped = 3 };

    HffsRecycler();
    ~HffsRecycler();
    HffsRecycler(const HffsRecycler&) = delete;
    HffsRecycler& operator=(const HffsRecycler&) = delete;

    HffsStatus init(u8 priority, u16 stackSize, HffsDriveServices* drive);
    void noteEraseCount(u32 count);
    void setNumEraseCounts(u32 count);
    // Works out the mean and starts the collector task: hffsNoRecyclerTask when it cannot start.
    HffsStatus startCollecting();
    // Marks the block for erasing and queues it; counts it free. The block is queued whatever the
    // mark's result, which is returned.
    HffsStatus addStaleBlock(HffsBlock* block);
    HffsStatus addFreeBlock(HffsBlock* block);
    // Every free block back to the eraser (a format of the drive); the counters stay.
    HffsStatus recycleAllBlocks();
    // A free block for a group, skipping `excluded` (the group's last recycled block) unless it is
    // the only one that can come. Waits in 50 ms steps while blocks are being erased; logs after
    // 60 s; after 300 s a critical error and hffsTooFewBlocks. hffsNoFlashAvailable at once when
    // nothing can become free; hffsFailed (and the block left in the pool) when it would take the
    // free bytes below zero.
    HffsStatus requestBlock(HffsBlock** block, const HffsBlock* excluded);
    // Stops the collector and waits until it has; returns at once when none runs.
    void killTask();

    u32 numUnerasedBlocks();
    u32 numFreeBytes() const { return static_cast<u32>(freeBytes_.load() < 0 ? 0 : freeBytes_.load()); }
    u32 numFreeBlocks() const { return freeBlocks_.load(); }
    u32 meanEraseCount() const { return mean_.load(); }
    u64 sumEraseCounts();
    State state() const { return static_cast<State>(state_.load()); }
    // The collector ended on a failure (not by killTask).
    bool collectorFailed() const { return failed_.load(); }
    void lockRecycler() { lock_.acquire(); }
    void unlockRecycler() { lock_.release(); }

    HffsStatus dumpRecyclerDiags(std::FILE* file);
    HffsStatus dumpFreePoolDiags(std::FILE* file);
    HffsStatus dumpEraserDiags(std::FILE* file);

private:
    static void garbageCollectorTask(std::intptr_t self);
    void garbageCollector();
    // The block failed to erase twice: out of every count, logged, freed.
    void retireBlock(HffsBlock* block, HffsStatus status);
    void computeMean();  // lock held

    HffsDriveServices* drive_ = nullptr;
    HffsSema4 lock_;
    HffsEraser eraser_;
    HffsFreePool freePool_;
    std::atomic<u32> state_{kIdle};
    std::atomic<i64> freeBytes_{0};
    std::atomic<u32> freeBlocks_{0};
    HffsBlock* beingErased_ = nullptr;
    f64 sumEraseCounts_ = 0.0;
    u32 numEraseCounts_ = 0;
    std::atomic<u32> mean_{0};
    u8 priority_ = 0;
    u16 stackSize_ = 0;
    TASK_ID task_ = 0;
    std::atomic<bool> failed_{false};
};
