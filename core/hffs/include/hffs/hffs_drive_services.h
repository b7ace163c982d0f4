#pragma once
// What the blocks, the flash access and the recycler need of the drive and of a group's chain of
// blocks. The history drive and the group chains implement these; tests give small doubles.
#include "base/types.h"
#include "hffs/hffs_status.h"

class HffsBlock;
class HffsRecycler;

class HffsDriveServices {
public:
    virtual ~HffsDriveServices() = default;
    // Start-up scan: every block of the region is offered once; a non-zero result stops the scan.
    virtual HffsStatus acceptBlock(HffsBlock* block) = 0;
    // Drive-wide block sequence numbers: hands out the next one / keeps the counter above id.
    virtual u32 nextBlockId() = 0;
    virtual void noteBlockId(u32 id) = 0;
    virtual HffsRecycler* pRecycler() = 0;
    // Called by the collector task, under the recycler lock but not the drive lock: the wear
    // figures these keep must be safe to read from other tasks at the same time.
    virtual void doMaxMinEraseCount(const HffsBlock& block) = 0;
    virtual void updateWearInfo(u32 meanEraseCount) = 0;
};

// The chain of blocks of one group, as a block sees it.
class HffsChainServices {
public:
    virtual ~HffsChainServices() = default;
    // Per-group block sequence numbers: the next one / keep the counter above id.
    virtual u32 nextBlockId() = 0;
    virtual void noteBlockId(u32 id) = 0;
    virtual u8 whatGroupNum() const = 0;
    // Reverse raw offset from the end of the chain's newest block to the group's newest record,
    // 0 when the group has none.
    virtual u32 whatRevRawOffset() const = 0;
};

// What a group needs of its drive.
class HffsGroupDriveServices {
public:
    virtual ~HffsGroupDriveServices() = default;
    virtual HffsRecycler* pRecycler() = 0;
    // hffsTooFewBlocks when the recycler holds fewer free blocks than the drive keeps in reserve.
    virtual HffsStatus checkRecycler() = 0;
    // Whether programmed bytes may be programmed again to zero (deletion marks in place).
    virtual bool overwriteToZeroAllowed() const = 0;
    // The group's last modify time kept across restarts, 0 when unknown.
    virtual u32 getModifyTime(u8 group) = 0;
    virtual void setModifyTime(u8 group, u32 time) = 0;
    // Start-up records are kept for the diagnostics file.
    virtual bool diagsRequired() const = 0;
};
