#include "nvmem/graphical_wiring.h"

#include <algorithm>
#include <cstdio>

#include "board/memory_map.h"
#include "board/raw_flash.h"
#include "nvmem/nv_map.h"

const u8 default_gw_layout[kDefaultWiringLayoutSize] = {0x01, 0x02};
u32 wiring_used = 0;

namespace {

u8 wiring_read_buf[2];

// One byte of the region; the flash reads whole 16-bit words, the even byte first.
u8 flashByte(u32 offset) {
    const u32 address = reservedFlashGetStartAddress() + offset;
    const u8* word = m29ewSimpleReadSingleRomBuffer(address & ~1u, 2);
    if (word == nullptr) return 0xFF;
    return word[address & 1u];
}

bool regionBlank() { return flashByte(0) == 0xFF && flashByte(1) == 0xFF; }

bool programChunk(u32 offset, const u8* bytes, u32 length) {
    char message[64] = {};
    if (m29ewSimpleWrite(reservedFlashGetStartAddress() + offset, bytes, length, message) != 0) return false;
    for (u32 i = 0; i < length; ++i) {
        if (flashByte(offset + i) != bytes[i]) return false;
    }
    return true;
}

}  // namespace

int sysWriteGraphicalWiring(const void* source, u32 offset, u32 length, u8 erase) {
    if (erase != 0) {
        char message[64] = {};
        return m29ewSimpleEraseRomRange(reservedFlashGetStartAddress(), kWiringRegionSize, message) == 0 ? 0 : 1;
    }
    if (!nv_range_ok(offset, length, kWiringRegionSize) || (source == nullptr && length > 0)) {
        std::printf("WIRING WRITE MAX SIZE EXCEEDED\n");
        return 1;
    }
    wiring_used = std::max(wiring_used, offset + length);
    const int bufferSize = m29ewWriteBufferSizeGet();
    const u32 chunk = bufferSize > 0 ? static_cast<u32>(bufferSize) : 1;
    const auto* bytes = static_cast<const u8*>(source);
    for (u32 done = 0; done < length;) {
        const u32 n = std::min(chunk, length - done);
        if (!programChunk(offset + done, bytes + done, n)) return 1;
        done += n;
    }
    return 0;
}

const u8* sysReadGraphicalWiring(u32 offset) {
    if (!nv_range_ok(offset, sizeof wiring_read_buf, kWiringRegionSize)) {
        std::printf("WIRING READ MAX SIZE EXCEEDED\n");
        return nullptr;
    }
    wiring_used = std::max(wiring_used, offset);
    const bool blank = regionBlank();
    for (u32 i = 0; i < sizeof wiring_read_buf; ++i) {
        const u32 at = offset + i;
        wiring_read_buf[i] = blank && at < kDefaultWiringLayoutSize ? default_gw_layout[at] : flashByte(at);
    }
    return wiring_read_buf;
}
