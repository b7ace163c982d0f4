#pragma once
// The PC tool's graphical wiring layout, kept opaque in the first 128 KB of the reserved boot flash.
#include "base/types.h"

inline constexpr u32 kWiringRegionSize = 0x20000;
inline constexpr u32 kDefaultWiringLayoutSize = 86;

// The layout a blank region reads as: 0x01, 0x02, then zeros.
extern const u8 default_gw_layout[kDefaultWiringLayoutSize];
// The highest offset written or read so far.
extern u32 wiring_used;

// erase non-zero: erases the whole region and nothing else. Otherwise programs length bytes at
// offset in chunks of the flash's write buffer and checks them. 0 when done; 1 when the range
// leaves the region (nothing programmed), the flash reports a failure or a byte reads back
// differently (a region must be erased before it is programmed again).
int sysWriteGraphicalWiring(const void* source, u32 offset, u32 length, u8 erase);

// Address of the 2 layout bytes at offset (valid until the next read): from default_gw_layout for
// offsets below 86 while the region is blank, else from flash. NULL for offsets whose 2 bytes
// would leave the region.
const u8* sysReadGraphicalWiring(u32 offset);
