// The history drive's modify-time store as the battery-backed region holds it: any bytes (and any
// region size) attached, read, changed and attached again. Once attached the two copies must agree
// with each other and survive the next attach unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "hffs/hffs_nv_ram.h"

namespace {
using Store = HffsVxZelphNonVolRam;

std::vector<u32> times(Store& store) {
    std::vector<u32> out;
    for (u8 g = 0; g <= Store::kGroups; ++g) {
        u32 t = 0;
        if (store.getModifyTime(g, &t) == hffsOk) out.push_back(t);
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the error log's lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    std::vector<u8> region(data, data + size);
    Store store(region.empty() ? nullptr : region.data(), static_cast<u32>(region.size()));
    if (times(store).size() != Store::kGroups) __builtin_trap();
    store.dumpNvRamDiags(sink);
    if (!store.attached()) return 0;
    // A change of the group named by the first byte, to the time the next four bytes give.
    if (size >= 5) {
        const u32 t = static_cast<u32>(data[1]) << 24 | static_cast<u32>(data[2]) << 16 |
                      static_cast<u32>(data[3]) << 8 | data[4];
        store.setModifyTime(data[0], t);
    }
    const std::vector<u32> before = times(store);
    Store again(region.data(), static_cast<u32>(region.size()));
    if (times(again) != before) __builtin_trap();
    return 0;
}
