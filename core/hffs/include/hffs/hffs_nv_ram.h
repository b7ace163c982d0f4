#pragma once
// Per-group modify times kept across restarts: the abstract store the drive uses, and its
// battery-backed form, two big-endian copies of 128 bytes each (count 30, reserved word, 30 times,
// checksum = count + 42 + sum of the times), the second a spare the first is repaired from.
#include <cstdio>

#include "base/types.h"
#include "hffs/hffs_status.h"

class HffsNonVolRam {
public:
    virtual ~HffsNonVolRam() = default;
    // 0 with *time, or a failure (group out of range).
    virtual HffsStatus getModifyTime(u8 group, u32* time) = 0;
    virtual HffsStatus setModifyTime(u8 group, u32 time) = 0;
    // "Modify-time group" lines for the diagnostics file; hffsDiagsFailed on no file or a print error.
    virtual HffsStatus dumpNvRamDiags(std::FILE* file) = 0;
};

class HffsVxZelphNonVolRam : public HffsNonVolRam {
public:
    static constexpr u32 kGroups = 30;
    static constexpr u32 kCopySize = 128;
    static constexpr u32 kStoreSize = 2 * kCopySize;

    // Without a region, or with one below kStoreSize bytes, error 13 is logged and nothing is kept
    // (every time reads 0). Otherwise the copies are validated: a bad first copy is repaired from
    // the second, a good first one refreshes the second, both bad are re-initialised (error 14).
    HffsVxZelphNonVolRam(u8* region, u32 size);

    HffsStatus getModifyTime(u8 group, u32* time) override;
    HffsStatus setModifyTime(u8 group, u32 time) override;
    HffsStatus dumpNvRamDiags(std::FILE* file) override;
    bool attached() const { return region_ != nullptr; }

private:
    static bool copyValid(const u8* copy);
    // Writes bytes of the region through the power gate (the battery-backed window's writes may be cut).
    void store(u32 offset, const u8* bytes, u32 length);
    void initialiseCopy(u32 offset);

    u8* region_ = nullptr;
};
