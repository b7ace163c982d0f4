// The battery-backed store of the groups' modify times.
#include "hffs/hffs_nv_ram.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/power_gate.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_status.h"

namespace {

// Layout of one copy: a 16-bit group count, four-byte times from offset 4, and the checksum at
// 124. The 120 bytes between leave room for 30 times, so a larger kGroups would run into the
// checksum.
constexpr u32 kCountOffset = 0;
constexpr u32 kTimesOffset = 4;
constexpr u32 kChecksumOffset = 124;
constexpr u32 kChecksumBase = 42;

u32 timeOffset(u8 group) { return kTimesOffset + 4U * group; }

}  // namespace

// With a null or short region, region_ is not set; getModifyTime then reports time 0 and
// setModifyTime stores nothing, both with hffsOk.
HffsVxZelphNonVolRam::HffsVxZelphNonVolRam(u8* region, u32 size) {
    if (region == nullptr || size < kStoreSize) {
        hffs_LogErrorMsg(hffsLogNvAttachFailed, nullptr, nullptr);
        return;
    }
    region_ = region;
    // The first copy wins when both are valid. setModifyTime writes it first, so after a cut
    // between the two copies it holds the newer time, and the second is brought into line from it.
    if (copyValid(region_)) {
        store(kCopySize, region_, kCopySize);
    } else if (copyValid(region_ + kCopySize)) {
        store(0, region_ + kCopySize, kCopySize);
    } else {
        initialiseCopy(0);
        initialiseCopy(kCopySize);
        hffs_LogErrorMsg(hffsLogNvVerifyFailed, nullptr, nullptr);
    }
}

// The checksum is kGroups plus kChecksumBase plus the times, modulo 2^32.
bool HffsVxZelphNonVolRam::copyValid(const u8* copy) {
    if (hffsExtractUint16(copy + kCountOffset) != kGroups) return false;
    u32 sum = kGroups + kChecksumBase;
    for (u8 g = 0; g < kGroups; ++g) sum += hffsExtractUint32(copy + timeOffset(g));
    return sum == hffsExtractUint32(copy + kChecksumOffset);
}

void HffsVxZelphNonVolRam::store(u32 offset, const u8* bytes, u32 length) {
    power_gate::store("sram", offset, region_ + offset, bytes, length);
}

void HffsVxZelphNonVolRam::initialiseCopy(u32 offset) {
    u8 copy[kCopySize] = {};
    hffsInstallUint16(copy + kCountOffset, kGroups);
    // The times are all zero here, so count plus base is already the full sum that copyValid works
    // out.
    hffsInstallUint32(copy + kChecksumOffset, kGroups + kChecksumBase);
    store(offset, copy, kCopySize);
}

HffsStatus HffsVxZelphNonVolRam::getModifyTime(u8 group, u32* time) {
    if (group >= kGroups) return hffsGroupOutOfRange;
    *time = region_ != nullptr ? hffsExtractUint32(region_ + timeOffset(group)) : 0;
    return hffsOk;
}

HffsStatus HffsVxZelphNonVolRam::setModifyTime(u8 group, u32 time) {
    if (group >= kGroups) return hffsGroupOutOfRange;
    if (region_ == nullptr) return hffsOk;
    // Every file write stores its group's time: the battery-backed copies are written only on a change.
    if (hffsExtractUint32(region_ + timeOffset(group)) == time &&
        hffsExtractUint32(region_ + kCopySize + timeOffset(group)) == time) {
        return hffsOk;
    }
    // One copy at a time, time before checksum: a cut leaves at most one copy inconsistent, and the
    // next start-up takes the other.
    for (u32 copy : {0U, kCopySize}) {
        // The checksum is moved by the difference, not summed afresh, so the old time must be read
        // before it is overwritten: a time going from 100 to 160 takes a checksum of 1072 to 1132.
        // Unsigned wrap-around agrees with the sum in copyValid.
        const u32 old = hffsExtractUint32(region_ + copy + timeOffset(group));
        u8 bytes[4];
        hffsInstallUint32(bytes, time);
        store(copy + timeOffset(group), bytes, 4);
        hffsInstallUint32(bytes, hffsExtractUint32(region_ + copy + kChecksumOffset) - old + time);
        store(copy + kChecksumOffset, bytes, 4);
    }
    return hffsOk;
}

HffsStatus HffsVxZelphNonVolRam::dumpNvRamDiags(std::FILE* file) {
    if (file == nullptr) return hffsDiagsFailed;
    for (u8 g = 0; g < kGroups; ++g) {
        u32 seconds = 0;
        // The group is in range, so the status needs no test.
        getModifyTime(g, &seconds);
        const std::time_t t = seconds;
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%H:%M:%S %d/%m/%Y", &local);
        if (std::fprintf(file, "\n  Modify-time group %2d: %s", g, text) < 0) return hffsDiagsFailed;
    }
    return hffsOk;
}
