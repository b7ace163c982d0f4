#include "nvmem/graphical_wiring.h"

#include <algorithm>
#include <cstdio>
#include <vector>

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

// The flash programs whole words at even addresses and refuses to turn 0 bits back into 1, so a
// write that starts or ends inside a word carries that word's other byte as the flash holds it.
std::vector<u8> alignedWords(u32 offset, const u8* bytes, u32 length, u32& start) {
    start = offset & ~1u;
    const u32 stop = (offset + length + 1) & ~1u;
    std::vector<u8> words(stop - start);
    words.front() = flashByte(start);
    words.back() = flashByte(stop - 1);
    std::copy(bytes, bytes + length, words.begin() + (offset - start));
    return words;
}

bool programmed(u32 offset, const u8* bytes, u32 length) {
    for (u32 i = 0; i < length; ++i) {
        if (flashByte(offset + i) != bytes[i]) return false;
    }
    return true;
}

}  // namespace

int sysWriteGraphicalWiring(const void* source, u32 offset, u32 length, u8 erase) {
    if (erase != 0) {
        char message[64] = {};
        const bool erased = m29ewSimpleEraseRomRange(reservedFlashGetStartAddress(), kWiringRegionSize, message) == 0;
        // Whatever the caller answers is on the host's disk first.
        return erased && sysMemoriesSync() ? 0 : 1;
    }
    if (!nv_range_ok(offset, length, kWiringRegionSize) || (source == nullptr && length > 0)) {
        std::printf("WIRING WRITE MAX SIZE EXCEEDED\n");
        return 1;
    }
    wiring_used = std::max(wiring_used, offset + length);
    if (length == 0) return 0;
    const auto* bytes = static_cast<const u8*>(source);
    u32 start = 0;
    const std::vector<u8> words = alignedWords(offset, bytes, length, start);
    const int bufferSize = m29ewWriteBufferSizeGet();
    const u32 chunk = bufferSize >= 2 ? static_cast<u32>(bufferSize) & ~1u : 2;
    char message[64] = {};
    for (u32 done = 0; done < words.size();) {
        const u32 n = std::min<u32>(chunk, static_cast<u32>(words.size()) - done);
        if (m29ewSimpleWrite(reservedFlashGetStartAddress() + start + done, words.data() + done, n, message) != 0) {
            return 1;
        }
        done += n;
    }
    return programmed(offset, bytes, length) && sysMemoriesSync() ? 0 : 1;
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
