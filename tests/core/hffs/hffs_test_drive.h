#pragma once
// A small drive for the group and model tests: the in-memory flash, the recycler with its collector,
// the groups and the descriptor table, started from a fresh medium or from the image of an earlier
// run (a restart). Every call that may wait for a block runs on a kernel task (testsupport::runInTask).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hffs/hffs_dir_desc.h"
#include "hffs/hffs_group.h"
#include "testsupport/hffs_doubles.h"

namespace hffs_test {

class TestDrive : public HffsDriveServices, public HffsGroupDriveServices {
public:
    // modifyTimes stands for the battery-backed store and outlives restarts.
    TestDrive(const HffsMtdRamConfig& config, std::vector<u8> image, std::map<u8, u32>* modifyTimes, u32 reserve = 2)
        : modifyTimes_(modifyTimes), reserve_(reserve) {
        mtd = image.empty() ? std::make_unique<HffsMtdRam>(this, config)
                            : std::make_unique<HffsMtdRam>(this, config, std::move(image));
        groups.useThisParentDrive(this);
        recycler.init(84, 4000, this);
    }

    // The scan of every block, the collector, then the rebuild of every group. On a kernel task.
    HffsStatus start() {
        HffsStatus status = mtd->initMtd();
        if (status != hffsOk) return status;
        recycler.setNumEraseCounts(knownCounts_);
        status = recycler.startCollecting();
        if (status != hffsOk) return status;
        return buildStatus = groups.buildFileSystem();
    }
    // Stops the collector (on a kernel task) before the drive goes.
    void stop() { recycler.killTask(); }

    // HffsDriveServices
    HffsStatus acceptBlock(HffsBlock* block) override {
        HffsBlockType type = hffsBlockUnread;
        u8 group = HffsPathname::kNoGroup;
        const HffsStatus status = block->identify(&type, &group);
        if (type != hffsBlockUnformatted && type != hffsBlockUnread) ++knownCounts_;
        if (status == hffsOk && type == hffsBlockInGroup && group < HffsMultiGroups::kMaxGroups) {
            return groups.addBlockToItsGroup(block, group);
        }
        if (status == hffsOk && type == hffsBlockFormattedFree) {
            recycler.addFreeBlock(block);
        } else {
            recycler.addStaleBlock(block);
        }
        return hffsOk;
    }
    u32 nextBlockId() override { return nextId_++; }
    void noteBlockId(u32 id) override {
        if (id >= nextId_) nextId_ = id + 1;
    }
    HffsRecycler* pRecycler() override { return &recycler; }
    void doMaxMinEraseCount(const HffsBlock&) override {}
    void updateWearInfo(u32) override {}

    // HffsGroupDriveServices
    HffsStatus checkRecycler() override { return recycler.numFreeBlocks() < reserve_ ? hffsTooFewBlocks : hffsOk; }
    bool overwriteToZeroAllowed() const override { return mtd->overwriteToZeroAllowed(); }
    u32 getModifyTime(u8 group) override {
        const auto it = modifyTimes_->find(group);
        return it != modifyTimes_->end() ? it->second : 0;
    }
    void setModifyTime(u8 group, u32 time) override { (*modifyTimes_)[group] = time; }
    bool diagsRequired() const override { return false; }

    // Declared in the order they must outlive each other: descriptors go first, blocks last.
    std::unique_ptr<HffsMtdRam> mtd;
    HffsRecycler recycler;
    HffsMultiGroups groups;
    std::unique_ptr<HffsMultiDescs> descs = std::make_unique<HffsMultiDescs>();
    HffsStatus buildStatus = hffsFailed;

private:
    std::map<u8, u32>* modifyTimes_;
    u32 reserve_;
    u32 nextId_ = 0;
    u32 knownCounts_ = 0;
};

// The whole file, or "<missing>"; the status of its read into *status.
inline std::string readWhole(TestDrive& d, const std::string& path, HffsStatus* status = nullptr) {
    HffsFile* file = nullptr;
    HffsDirectory* dir = nullptr;
    if (d.groups.locateFile(HffsPathname(path.c_str()), &file, &dir) != hffsOk) return "<missing>";
    HffsDescriptor* desc = nullptr;
    EXPECT_EQ(d.descs->openFile(file, dir, kHffsReadOnlyAccess, &desc), hffsOk);
    std::string out(file->fileSize(), '\0');
    u32 got = 0;
    const HffsStatus read = static_cast<HffsFileDesc*>(desc)->readFile(reinterpret_cast<u8*>(out.data()),
                                                                       static_cast<u32>(out.size()), &got);
    if (status != nullptr) *status = read;
    EXPECT_EQ(got, out.size()) << path;
    d.descs->close(desc);
    return out;
}

}  // namespace hffs_test
