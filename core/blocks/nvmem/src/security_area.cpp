/*
 * Writes, clears and reads the security area, refusing each when the window does not hold the
 * whole area; a write or clear answers 0 only once the sync to the host has succeeded.
 */
#include "nvmem/security_area.h"

#include <cstdio>

#include "board/memory_map.h"
#include "nv_window.h"

int sysWriteSecurity(const void* source, u32 offset, u32 length, u8 clear) {
    if (length > kSecuritySize) {
        std::printf("SECURITY LENGTH TOO LONG\n");
        return 1;
    }
    u8* area = get_security_start_addr();
    if (area == nullptr) {
        std::printf("SECURITY WRITE MAX SIZE EXCEEDED\n");
        return 1;
    }
    if (clear != 0) {
        nv_window::clear(kSecurityOffset, kSecuritySize);
        return sysMemoriesSync() ? 0 : 1;
    }
    if (!nv_range_ok(offset, length, kSecuritySize) || (source == nullptr && length > 0)) {
        std::printf("SECURITY WRITE MAX SIZE EXCEEDED\n");
        return 1;
    }
    // A zero length stores nothing but still syncs, so the answer then depends on the sync alone.
    if (length > 0) nv_window::store(kSecurityOffset + offset, static_cast<const u8*>(source), length);
    // A security change is answered as done by its caller: it is on the host's disk first.
    return sysMemoriesSync() ? 0 : 1;
}

const u8* sysReadSecurity(u32 offset) {
    u8* area = get_security_start_addr();
    // Offset 524,287 is the last one accepted.
    if (offset >= kSecuritySize || area == nullptr) {
        std::printf("SECURITY READ MAX SIZE EXCEEDED\n");
        return nullptr;
    }
    return area + offset;
}
