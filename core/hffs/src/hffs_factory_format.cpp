/*
 * Stamps a block header at the start of each whole block of a region through a caller-supplied
 * program function, and tests whether a region has enough blocks to hold a drive.
 */
#include "hffs/hffs_factory_format.h"

#include "hffs/hffs_drive.h"
#include "hffs/hffs_format.h"

void hffsFactoryFormat(u32 regionBytes, u32 blockBytes, const HffsRegionProgram& program) {
    // Also rules out a zero divisor below.
    if (blockBytes < kHffsBlockHdrSize) return;
    u8 header[kHffsBlockHdrSize];
    const u32 blocks = regionBytes / blockBytes;
    for (u32 block = 0; block < blocks; ++block) {
        HffsBlockHdrV1p0::build(header, block, 1);
        program(block * blockBytes, header, kHffsBlockHdrSize);
    }
}

bool hffsRegionHoldsDrive(u32 regionBytes, u32 blockBytes) {
    return blockBytes != 0 && HffsDrive::enoughBlocks(regionBytes / blockBytes, HffsMultiGroups::kMaxGroups);
}
