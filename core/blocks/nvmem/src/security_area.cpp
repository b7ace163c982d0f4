#include "nvmem/security_area.h"

#include <cstdio>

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
        return 0;
    }
    if (!nv_range_ok(offset, length, kSecuritySize) || (source == nullptr && length > 0)) {
        std::printf("SECURITY WRITE MAX SIZE EXCEEDED\n");
        return 1;
    }
    if (length > 0) nv_window::store(kSecurityOffset + offset, static_cast<const u8*>(source), length);
    return 0;
}

const u8* sysReadSecurity(u32 offset) {
    u8* area = get_security_start_addr();
    if (offset >= kSecuritySize || area == nullptr) {
        std::printf("SECURITY READ MAX SIZE EXCEEDED\n");
        return nullptr;
    }
    return area + offset;
}
