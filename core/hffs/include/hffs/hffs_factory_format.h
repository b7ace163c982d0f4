#pragma once
// The history region as the factory delivers it: every erase block formatted and free, so that the
// first start mounts an empty drive instead of marking and erasing the whole region first.
#include <functional>

#include "base/types.h"

// Programs into a region of blockBytes-sized erase blocks what formatting each erased block
// writes: its block header, erased once, the blocks numbered in address order. `program` writes
// bytes at an offset of the region, which must be erased.
using HffsRegionProgram = std::function<void(u32 offset, const u8* bytes, u32 length)>;
void hffsFactoryFormat(u32 regionBytes, u32 blockBytes, const HffsRegionProgram& program);

// Whether a region of blockBytes-sized erase blocks is large enough for a drive, even on a flash
// that keeps a block in reserve for every group.
bool hffsRegionHoldsDrive(u32 regionBytes, u32 blockBytes);
