/*
 * Turns stale blocks back into writable ones and hands them out by wear. addStaleBlock queues a
 * block in eraser_, the collector task erases and formats it, and it then enters freePool_, from
 * which requestBlock takes the least erased one. lock_ guards the two lists, beingErased_ and the
 * erase-count sums, while state_ and failed_ tell the task and its waiters when to stop. init must
 * come before startCollecting, which spawns the task; killTask ends it.
 */
#include "hffs/hffs_recycler.h"

#include <cstdio>

#include "hffs/hffs_block.h"
#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_format.h"
#include "hffs/hffs_mtd.h"
#include "hffs/hffs_services.h"
#include "kernel/task_table.h"

namespace {

constexpr u32 kCollectorPauseMs = 100;
constexpr u32 kRequestPauseMs = 50;
constexpr u32 kWarnAfterSeconds = 60;
constexpr u32 kGiveUpAfterSeconds = 300;
constexpr u32 kCriticalPauseMs = 5000;

void logAbort(u32 address, HffsStatus status) {
    const i32 error = status;
    hffs_LogErrorMsg(hffsLogRecyclerAborted, &address, &error);
}

}  // namespace

// ---- HffsSema4 ----

HffsSema4::HffsSema4() : sem_(semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE)) {
    // acquire and release do not test the handle, so a semaphore that could not be created is
    // treated as critical at once.
    if (sem_ == nullptr) hffs_CriticalError();
}
HffsSema4::~HffsSema4() {
    if (sem_ != nullptr) semDelete(sem_);
}
// Waits without a timeout. The kernel's mutex may be taken again by the task that holds it, and
// SEM_DELETE_SAFE keeps that task from being deleted meanwhile.
void HffsSema4::acquire() { semTake(sem_, WAIT_FOREVER); }
void HffsSema4::release() { semGive(sem_); }

// ---- HffsEraser, HffsFreePool ----

HffsStatus HffsEraser::addBlock(HffsBlock* block) {
    list_.add(block);
    return hffsOk;
}

// Takes the block off the list, so from here on only the caller knows of it; null when nothing is
// queued.
HffsBlock* HffsEraser::requestBlock() {
    HffsBlockListWalker walker(list_);
    if (walker.first() == nullptr) return nullptr;
    return walker.extractCurrent();
}

HffsStatus HffsFreePool::addBlock(HffsBlock* block) {
    // The list is kept in ascending order of erase count, so its first item is the least worn.
    // With counts 3, 5, 5 and 9, a new block of count 5 passes the 3 and stops at the first 5.
    HffsBlockListWalker walker(list_);
    while (walker.nextItem() != nullptr && walker.nextItem()->whatEraseCount() < block->whatEraseCount()) walker.next();
    walker.insertHere(block);
    return hffsOk;
}

// Leaves the pool unchanged. Only the first block can clash with the excluded one; its successor
// is then offered, or null if there is none.
HffsBlock* HffsFreePool::peekBlock(const HffsBlock* excluded) {
    HffsBlock* first = list_.firstItem();
    if (first != nullptr && excluded != nullptr && first == excluded) {
        return HffsBlockList::after(first);
    }
    return first;
}

HffsBlock* HffsFreePool::requestBlock(const HffsBlock* excluded) {
    HffsBlock* block = peekBlock(excluded);
    if (block == nullptr) return nullptr;
    HffsBlockListWalker walker(list_);
    walker.locate(block);
    return walker.extractCurrent();
}

// ---- HffsRecycler ----

HffsRecycler::HffsRecycler() = default;

HffsRecycler::~HffsRecycler() { killTask(); }

HffsStatus HffsRecycler::init(u8 priority, u16 stackSize, HffsDriveServices* drive) {
    priority_ = priority;
    stackSize_ = stackSize;
    drive_ = drive;
    return hffsOk;
}

// Feeds the sum behind the mean, with setNumEraseCounts giving the divisor: counts of 10, 20 and
// 30 over 3 blocks make a mean of 20.
void HffsRecycler::noteEraseCount(u32 count) {
    lock_.acquire();
    sumEraseCounts_ += count;
    lock_.release();
}

void HffsRecycler::setNumEraseCounts(u32 count) {
    lock_.acquire();
    numEraseCounts_ = count;
    lock_.release();
}

// Called with lock_ held. The fraction is dropped, and with no counts the previous mean stands.
void HffsRecycler::computeMean() {
    if (numEraseCounts_ != 0) mean_.store(static_cast<u32>(sumEraseCounts_ / numEraseCounts_));
}

u64 HffsRecycler::sumEraseCounts() {
    lock_.acquire();
    const auto sum = static_cast<u64>(sumEraseCounts_);
    lock_.release();
    return sum;
}

HffsStatus HffsRecycler::startCollecting() {
    // Set before the spawn, because the task sits idle while the state is kIdle.
    state_.store(kCollecting);
    lock_.acquire();
    computeMean();
    lock_.release();
    if (drive_ != nullptr) drive_->updateWearInfo(mean_.load());
    if (stackSize_ == 0) return hffsNoRecyclerTask;
    // VX_FP_TASK is needed because the collector does floating-point arithmetic on the erase-count
    // sum.
    task_ = taskSpawn(task_table::kHffsCollector.name, priority_, VX_FP_TASK, stackSize_, garbageCollectorTask,
                      reinterpret_cast<std::intptr_t>(this));
    if (task_ == ERROR) {
        // Zero is what killTask takes as "no task", so ERROR must not stay in task_.
        task_ = 0;
        return hffsNoRecyclerTask;
    }
    return hffsOk;
}

HffsStatus HffsRecycler::addStaleBlock(HffsBlock* block) {
    HffsSema4Guard guard(lock_);
    // Queued before its mark is written: the collector cannot take it while the lock is held, and a
    // write that never returns leaves the block with its owner.
    eraser_.addBlock(block);
    // The block counts as free from the moment it is queued. The collector therefore adds nothing
    // to these totals when it finishes, and subtracts only when a block is lost.
    freeBytes_ += block->whatBlockSize();
    ++freeBlocks_;
    return HffsBlockHdrV1p0::markForErase(block);
}

HffsStatus HffsRecycler::addFreeBlock(HffsBlock* block) {
    lock_.acquire();
    freePool_.addBlock(block);
    freeBytes_ += block->whatBlockSize();
    ++freeBlocks_;
    lock_.release();
    return hffsOk;
}

// Moves the whole pool back to the eraser. The free totals stay as they are, because queued blocks
// are already part of them.
HffsStatus HffsRecycler::recycleAllBlocks() {
    HffsSema4Guard guard(lock_);
    HffsStatus status = hffsOk;
    while (HffsBlock* block = freePool_.requestBlock(nullptr)) {
        eraser_.addBlock(block);
        status = HffsBlockHdrV1p0::markForErase(block);
    }
    return status;
}

// The block being erased has left the queue and is not included.
u32 HffsRecycler::numUnerasedBlocks() {
    lock_.acquire();
    const u32 n = eraser_.numBlocks();
    lock_.release();
    return n;
}

// Blocks the caller until a block is ready, none can come, or the wait runs out. The excluded
// block is a preference only: it is handed out when it is the last one left and no other is on its
// way.
HffsStatus HffsRecycler::requestBlock(HffsBlock** block, const HffsBlock* excluded) {
    *block = nullptr;
    const u32 start = tickGet();
    const auto rate = static_cast<u32>(sysClkRateGet());
    bool warned = false;
    for (;;) {
        lock_.acquire();
        if (HffsBlock* candidate = freePool_.peekBlock(excluded)) {
            // Checked before the block leaves the pool, so a refusal loses nothing.
            if (freeBytes_.load() - i64{candidate->whatBlockSize()} < 0) {
                lock_.release();
                return hffsFailed;
            }
            *block = freePool_.requestBlock(excluded);
            freeBytes_ -= candidate->whatBlockSize();
            --freeBlocks_;
            lock_.release();
            return hffsOk;
        }
        // Nothing will arrive if no block is queued or in work, or if the collector has failed or
        // stopped.
        const bool nothingComing =
            (beingErased_ == nullptr && eraser_.numBlocks() == 0) || failed_.load() || state_.load() == kStopped;
        if (nothingComing) {
            if (excluded == nullptr || freePool_.numBlocks() == 0) {
                lock_.release();
                return hffsNoFlashAvailable;
            }
            // The pool holds just the excluded block, so the next pass may take it.
            excluded = nullptr;
        }
        // The lock must be free during the pause, or the collector could not deliver the block
        // being waited for.
        lock_.release();

        const u32 waited = (tickGet() - start) / rate;  // 32-bit unsigned: right across the tick wrap
        // Whole seconds are compared, so the warning comes at 61 and the end at 301.
        if (waited > kWarnAfterSeconds && !warned) {
            hffs_LogErrorMsg(hffsLogWaited1Min, nullptr, nullptr);
            warned = true;
        } else if (waited > kGiveUpAfterSeconds) {
            hffs_LogErrorMsg(hffsLogWaited5Mins, nullptr, nullptr);
            std::printf("\nCritical error in 5 sec ...\n");
            pauseTime(kCriticalPauseMs);
            // The critical callback may return, so the caller still gets an error status.
            hffs_CriticalError();
            return hffsTooFewBlocks;
        }
        pauseTime(kRequestPauseMs);
    }
}

// The collector looks at the state only between blocks, so an erase under way is finished first.
void HffsRecycler::killTask() {
    if (task_ == 0 || taskIsGone(task_)) return;
    state_.store(kStopRequested);
    while (state_.load() != kStopped && !taskIsGone(task_)) pauseTime(kCollectorPauseMs);
    // kStopped is stored just before the task function returns; this pause gives the task time to
    // leave.
    pauseTime(kCollectorPauseMs);
}

void HffsRecycler::garbageCollectorTask(std::intptr_t self) {
    reinterpret_cast<HffsRecycler*>(self)->garbageCollector();
}

// Drops a block that failed to erase twice. It goes into no list, and its count leaves the mean: a
// sum of 60 over 3 blocks that loses one with count 30 gives 15. An unformatted block's count is
// not subtracted.
void HffsRecycler::retireBlock(HffsBlock* block, HffsStatus status) {
    block->logMtdErrors();
    lock_.acquire();
    beingErased_ = nullptr;
    freeBytes_ -= block->whatBlockSize();
    --freeBlocks_;
    if (numEraseCounts_ > 0) --numEraseCounts_;
    if (block->whatBlockType() != hffsBlockUnformatted) sumEraseCounts_ -= block->whatEraseCount();
    computeMean();
    lock_.release();
    logAbort(block->whatBlockAddr(), status);
}

void HffsRecycler::garbageCollector() {
    while (state_.load() == kIdle) pauseTime(kCollectorPauseMs);
    HffsStatus status = hffsFailed;
    for (;;) {
        if (state_.load() == kStopRequested) {
            state_.store(kStopped);
            return;
        }
        lock_.acquire();
        // Taking the block and noting it in beingErased_ happen under one lock, so requestBlock
        // cannot see an empty queue while a block is still in work.
        HffsBlock* block = eraser_.requestBlock();
        beingErased_ = block;
        lock_.release();
        if (block != nullptr) {
            status = block->erase();
            // One retry before the block is given up.
            if (status != hffsOk) status = block->erase();
            if (status != hffsOk) {
                retireBlock(block, status);
            } else {
                status = block->format(mean_.load());
                // Unlike a failed erase, which costs one block, a failed format ends the
                // collector.
                if (status != hffsOk) break;
                lock_.acquire();
                // One more erase over the same number of blocks.
                sumEraseCounts_ += 1.0;
                computeMean();
                if (drive_ != nullptr) {
                    drive_->doMaxMinEraseCount(*block);
                    drive_->updateWearInfo(mean_.load());
                }
                freePool_.addBlock(block);
                beingErased_ = nullptr;
                lock_.release();
            }
        }
        pauseTime(kCollectorPauseMs);
    }
    // Stopped for good: the block is dropped from every count.
    lock_.acquire();
    // Still set from the failed format, since the loop is left before it is cleared.
    HffsBlock* block = beingErased_;
    beingErased_ = nullptr;
    if (block != nullptr) {
        freeBytes_ -= block->whatBlockSize();
        --freeBlocks_;
    }
    // Makes waiting requestBlock calls stop counting on new blocks.
    failed_.store(true);
    lock_.release();
    logAbort(block != nullptr ? block->whatBlockAddr() : 0, status);
}
