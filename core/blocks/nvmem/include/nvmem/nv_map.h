#pragma once
// The regions of the battery-backed non-volatile RAM window, as offsets from its start.
#include "base/types.h"

inline constexpr u32 kFramPrimaryOffset = 0x0;
inline constexpr u32 kFramSize = 0x8000;  // each copy
inline constexpr u32 kEepromOffset = 0x8000;
inline constexpr u32 kEepromSize = 0x80000;
inline constexpr u32 kFramSecondaryOffset = 0x88000;
inline constexpr u32 kSecurityOffset = 0x90000;
inline constexpr u32 kSecuritySize = 0x80000;
inline constexpr u32 kHffsRegionOffset = 0x110000;
inline constexpr u32 kHffsRegionSize = 500;
inline constexpr u32 kMktPoolOffset = 0x1101F4;

static_assert(kEepromOffset == kFramPrimaryOffset + kFramSize);
static_assert(kFramSecondaryOffset == kEepromOffset + kEepromSize);
static_assert(kSecurityOffset == kFramSecondaryOffset + kFramSize);
static_assert(kHffsRegionOffset == kSecurityOffset + kSecuritySize);
static_assert(kMktPoolOffset == kHffsRegionOffset + kHffsRegionSize);

// True when [offset, offset + length) lies inside a region of size bytes; never wraps.
constexpr bool nv_range_ok(u32 offset, u32 length, u32 size) { return offset <= size && length <= size - offset; }

// Region starts inside the mapped window (NULL when the window is too small to hold them).
u8* get_security_start_addr();
u8* get_HFFS_non_vol_memory_region_addr();
u8* get_mkt_nv_memory_pool_region_addr();
// Bytes of the mkt pool: the rest of the window.
u32 get_mkt_nv_memory_pool_region_size();
