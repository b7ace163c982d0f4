// Diagnostics dumps of blocks and of the recycler's lists.
#include <cstdio>

#include "hffs/hffs_block.h"
#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_mtd.h"
#include "hffs/hffs_recycler.h"

namespace {
HffsStatus printed(int n) { return n < 0 ? hffsDiagsFailed : hffsOk; }
}  // namespace

HffsStatus HffsBlock::dumpBlockDiags(std::FILE* file) {
    if (file == nullptr) return hffsDiagsFailed;
    HffsVersion version{};
    HffsBlockHdrV1p0::getVersion(this, &version);
    HffsStatus status = printed(std::fprintf(
        file,
        "\nVer=%u.%u, Grp=%u, Stat=%d, DrvSeq=%08lXh, GrpSeq=%08lXh, Add=%08lXh, Erase=%08lXh, "
        "Prev=%08lXh, NonHd=%04Xh, 1stUnUse=%08lXh, Pad=%lu",
        version.major, version.minor, groupNum_, static_cast<int>(lastStatus_),
        static_cast<unsigned long>(whatBlockId()), static_cast<unsigned long>(whatGroupSeqNum()),
        static_cast<unsigned long>(whatBlockAddr()), static_cast<unsigned long>(eraseCount_),
        static_cast<unsigned long>(whatPrevRecord()), unsigned{headerSize_},
        static_cast<unsigned long>(static_cast<u32>(writePos_)), static_cast<unsigned long>(whatPadCount())));
    if (status == hffsOk) status = map_.dumpMapDiags(file, whatBlockSize());
    if (status == hffsOk) status = mtd()->dumpMtdDiags(file);
    return status;
}

namespace {
// A block of the free or the erase pool: the two lines differ only in how they name the header size.
HffsStatus dumpPoolBlock(std::FILE* file, HffsBlock& block, const char* headerLabel) {
    if (file == nullptr) return hffsDiagsFailed;
    HffsVersion version{};
    HffsBlockHdrV1p0::getVersion(&block, &version);
    const HffsStatus status = printed(std::fprintf(
        file, "\nVer=%u.%u, Stat=%d, DrvSeq=%08lXh, Add=%08lXh, Erase=%08lXh, %s=%04Xh, 1stUnUse=%08lXh", version.major,
        version.minor, block.lastStatus(), static_cast<unsigned long>(block.whatBlockId()),
        static_cast<unsigned long>(block.whatBlockAddr()), static_cast<unsigned long>(block.whatEraseCount()),
        headerLabel, block.whatHeaderSize(), static_cast<unsigned long>(static_cast<u32>(block.whatWritePos()))));
    return status == hffsOk ? block.mtd()->dumpMtdDiags(file) : status;
}
}  // namespace

HffsStatus HffsBlock::dumpFreePoolDiags(std::FILE* file) { return dumpPoolBlock(file, *this, "1stNonHd"); }

HffsStatus HffsBlock::dumpErasePoolDiags(std::FILE* file) { return dumpPoolBlock(file, *this, "NonHd"); }

namespace {
template <typename Line>
HffsStatus dumpList(std::FILE* file, HffsBlockList& list, Line line) {
    if (file == nullptr) return hffsDiagsFailed;
    HffsStatus status = printed(std::fprintf(file, "\n    NumBlks=%lu", static_cast<unsigned long>(list.itemCount())));
    for (HffsBlock* b = list.firstItem(); b != nullptr && status == hffsOk; b = HffsBlockList::after(b))
        status = line(b);
    return status;
}
}  // namespace

HffsStatus HffsEraser::dumpBlockDiags(std::FILE* file) {
    return dumpList(file, list_, [file](HffsBlock* b) { return b->dumpErasePoolDiags(file); });
}

HffsStatus HffsFreePool::dumpBlockDiags(std::FILE* file) {
    return dumpList(file, list_, [file](HffsBlock* b) { return b->dumpFreePoolDiags(file); });
}

HffsStatus HffsRecycler::dumpFreePoolDiags(std::FILE* file) {
    lock_.acquire();
    const HffsStatus status = freePool_.dumpBlockDiags(file);
    lock_.release();
    return status;
}

HffsStatus HffsRecycler::dumpEraserDiags(std::FILE* file) {
    lock_.acquire();
    const HffsStatus status = eraser_.dumpBlockDiags(file);
    lock_.release();
    return status;
}

HffsStatus HffsRecycler::dumpRecyclerDiags(std::FILE* file) {
    if (file == nullptr) return hffsDiagsFailed;
    lock_.acquire();
    HffsStatus status = printed(std::fprintf(file, "\n\n*** RECYCLER DIAGS ***\n  Blocks in Free Pool ..."));
    if (status == hffsOk) status = freePool_.dumpBlockDiags(file);
    if (status == hffsOk) status = printed(std::fprintf(file, "\n  Blocks in Eraser ..."));
    if (status == hffsOk) status = eraser_.dumpBlockDiags(file);
    if (status == hffsOk) {
        if (beingErased_ == nullptr) {
            status = printed(std::fprintf(file, "\n  Block currently being erased ...\n    NONE"));
        } else {
            status = printed(std::fprintf(file, "\n  Block currently being erased ..."));
            if (status == hffsOk) status = beingErased_->dumpErasePoolDiags(file);
        }
    }
    lock_.release();
    return status;
}
