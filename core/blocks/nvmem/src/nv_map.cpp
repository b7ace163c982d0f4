/*
 * Turns the fixed region offsets into window addresses, answering NULL for a region the window
 * cannot hold.
 */
#include "nvmem/nv_map.h"

#include "nv_window.h"

namespace {

u8* regionStart(u32 offset, u32 length) { return nv_window::covers(offset, length) ? nv_window::at(offset) : nullptr; }

}  // namespace

u8* get_security_start_addr() { return regionStart(kSecurityOffset, kSecuritySize); }

u8* get_HFFS_non_vol_memory_region_addr() { return regionStart(kHffsRegionOffset, kHffsRegionSize); }

u32 get_mkt_nv_memory_pool_region_size() {
    // Compared before subtracting, because the unsigned difference would wrap for a window shorter
    // than the offset.
    return nv_window::size() > kMktPoolOffset ? nv_window::size() - kMktPoolOffset : 0;
}

u8* get_mkt_nv_memory_pool_region_addr() {
    return get_mkt_nv_memory_pool_region_size() > 0 ? nv_window::at(kMktPoolOffset) : nullptr;
}
