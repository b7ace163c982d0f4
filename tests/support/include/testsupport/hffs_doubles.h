#pragma once
// Doubles for the history flash tests: a drive that hands out sequence numbers and keeps the
// recycler, and a group of one chain of blocks that appends records and data to its newest block.
#include <functional>
#include <memory>
#include <vector>

#include "kernel/kernel.h"

#include "hffs/hffs_block.h"
#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_file.h"
#include "hffs/hffs_records.h"
#include "hffs/hffs_recycler.h"
#include "testsupport/hffs_mtd_ram.h"
#include "testsupport/kernel_task.h"

namespace hffs_test {

// How long a test's task may run on the manual clock (testsupport::runInTask): the file system
// waits on the kernel clock, for blocks up to five minutes.
inline constexpr u64 kTaskTicks1024 = 3600 * 1024;

// A block object of its own for erase block `index`, as a start-up would make it: it lies in a pool
// of its own (with unused objects for the blocks before it), which goes with it.
struct ReleasePool {
    void operator()(HffsBlock* block) const { HffsBlockPool::Release()(&HffsBlockPool::of(*block)); }
};
using OwnedBlock = std::unique_ptr<HffsBlock, ReleasePool>;
inline OwnedBlock ownBlock(HffsMtdBase* mtd, u32 index) {
    return OwnedBlock(&HffsBlockPool::make(mtd, index + 1).release()->block(index));
}

class FakeDrive : public HffsDriveServices {
public:
    HffsStatus acceptBlock(HffsBlock* block) override {
        accepted.push_back(block);
        return hffsOk;
    }
    u32 nextBlockId() override { return nextId++; }
    void noteBlockId(u32 id) override {
        if (id >= nextId) nextId = id + 1;
    }
    HffsRecycler* pRecycler() override { return &recycler; }
    void doMaxMinEraseCount(const HffsBlock& block) override {
        maxErase = std::max(maxErase.load(), block.whatEraseCount());
    }
    void updateWearInfo(u32 mean) override { wearMean = mean; }

    std::vector<HffsBlock*> accepted;  // not owned
    u32 nextId = 0;
    std::atomic<u32> maxErase{0};
    std::atomic<u32> wearMean{0};
    HffsRecycler recycler;
};

// A group whose chain is a list of blocks; records and data go to the newest one.
class FakeGroup : public HffsGroupServices, public HffsChainServices {
public:
    explicit FakeGroup(u8 number = 3) : number_(number) {}
    ~FakeGroup() override {
        for (HffsFile* f : files) delete f;
    }

    // HffsChainServices
    u32 nextBlockId() override { return nextSeq++; }
    void noteBlockId(u32 id) override {
        if (id >= nextSeq) nextSeq = id + 1;
    }
    u8 whatGroupNum() const override { return number_; }
    u32 whatRevRawOffset() const override {
        if (newest.block == nullptr) return 0;
        u32 back = 0;
        for (std::size_t i = blocks.size(); i-- > 0;) {
            if (blocks[i] == newest.block) return back + blocks[i]->whatBlockSize() - static_cast<u32>(newest.offset);
            back += blocks[i]->whatBlockSize();
        }
        return 0;
    }

    // HffsGroupServices
    HffsStatus nonUserWrite(u8* buffer, u32 length, HffsRecordCoreV1p0* record, HffsLogicalUserAddr* where) override {
        HffsBlock* block = blocks.back();
        HffsStatus status = block->setWriteAlignPadCount(kHffsCoreSize);
        if (status != hffsOk) return status;
        record->setWriteAlignPadCount(block->getWriteAlignPadCount());
        record->writeCoreToBuffer(buffer, whatPrevRecOffset());
        i32 raw = -1;
        u32 skipped = 0;
        status = block->nonUserWrite(buffer, length, &raw, &skipped, where);
        if (status == hffsOk) newest = HffsLogicalRawAddr{block, raw};
        return status;
    }
    u32 whatPrevRecOffset() const override { return whatRevRawOffset(); }
    HffsLogicalRawAddr pNewestRecAddr() const override { return newest; }
    HffsStatus userDataWrite(const u8* buffer, u32 length, u32* written) override {
        u32 left = length;
        const HffsStatus status = blocks.back()->writeBytes(buffer, &left, -1, false);
        *written = length - left;
        return status;
    }
    HffsStatus userDataRead(u8* buffer, HffsLogicalUserAddr from, u32 length) override {
        u32 left = length;
        const HffsStatus status = from.block->readUserBytes(buffer, from.offset, &left);
        return status != hffsOk ? status : (left > 0 ? hffsReadFailed : hffsOk);
    }
    HffsStatus computeUserSize(HffsLogicalUserAddr from, HffsLogicalUserAddr to, u32* size) override {
        *size = to.offset - from.offset;
        return hffsOk;
    }
    void setModifyTime(u32 time) override { modifyTime = time; }
    HffsStatus buildFile(const char*, const char* fileName, u8 rootLength, HffsFile** file) override {
        *file = HffsFile::make(fileName, rootLength, 0);
        files.push_back(*file);
        return hffsOk;
    }
    HffsFile* newestFile() const override { return files.empty() ? nullptr : files.back(); }
    HffsFile* locateFileId(u32 id) override {
        for (HffsFile* f : files) {
            if (f->fileId() == id) return f;
        }
        return nullptr;
    }
    void noteFileId(u32 id) override { highestId = std::max(highestId, id); }
    HffsStatus recycleBlocksUpToNextFile(HffsFile* file) override {
        return file == newestFile() ? hffsGroupEmpty : hffsOk;
    }
    HffsStatus removeFileRuntime(HffsFile* file) override {
        std::erase(files, file);
        delete file;
        return hffsOk;
    }
    HffsStatus empty() override { return hffsOk; }

    std::vector<HffsBlock*> blocks;  // not owned
    std::vector<HffsFile*> files;
    HffsLogicalRawAddr newest;
    u32 nextSeq = 0;
    u32 highestId = 0;
    u32 modifyTime = 0;

private:
    u8 number_;
};

}  // namespace hffs_test
