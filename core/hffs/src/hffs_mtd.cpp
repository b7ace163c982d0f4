/*
 * Turns a flash device into a pool of block objects and offers each to the drive, once a derived
 * class has set the geometry and valid_.
 */
#include "hffs/hffs_mtd.h"

#include "hffs/hffs_block.h"
#include "hffs/hffs_drive_services.h"

HffsMtdBase::~HffsMtdBase() = default;

HffsStatus HffsMtdBase::initMtd() {
    if (!valid_) return hffsNoFlash;
    blocks_ = HffsBlockPool::make(this, blockCount_);
    if (!blocks_) return hffsNoMemory;
    for (u32 i = 0; i < blockCount_; ++i) {
        // The drive gets pointers into the pool, which therefore has to live as long as they are
        // used. The first refusal ends the loop.
        const HffsStatus status = drive_->acceptBlock(&blocks_->block(i));
        if (status != hffsOk) return status;
    }
    return hffsOk;
}

// Default for a device without error texts: both results are empty strings, never left unset.
void HffsMtdBase::getErrorStrings(char* text1, char* text2) {
    text1[0] = '\0';
    text2[0] = '\0';
}

HffsStatus HffsMtdBase::dumpMtdDiags(std::FILE* file) const {
    if (file == nullptr) return hffsDiagsFailed;
    const int n = std::fprintf(
        file, "\n  MTD: BlockSize=%luKB, BlockCount=%lu, OverwriteToZeroAllowed=%s, AtomicWriteAlignSize=%u",
        static_cast<unsigned long>(blockSize() / 1024), static_cast<unsigned long>(blockCount()),
        overwriteToZero_ ? "True" : "False", static_cast<unsigned>(atomicWriteAlignSize_));
    return n < 0 ? hffsDiagsFailed : hffsOk;
}
