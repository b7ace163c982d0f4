#pragma once
// A block's map from user offsets (user-data bytes only) to raw offsets: pairs {user offset U,
// bytes skipped before it S} in increasing order; from U(i) up to U(i+1), raw = user + S(i).
#include <cstdio>

#include "base/types.h"
#include "hffs/hffs_status.h"

class HffsUserToRawMap {
public:
    static constexpr u32 kGrowth = 25;
    // A 16-bit count, and the capacity taken from it, keep the object small (every erase block has
    // one); a block's records come nowhere near this many.
    static constexpr u32 kMaxEntries = 0xFFFF / kGrowth * kGrowth;

    HffsUserToRawMap() = default;
    ~HffsUserToRawMap();
    HffsUserToRawMap(const HffsUserToRawMap&) = delete;
    HffsUserToRawMap& operator=(const HffsUserToRawMap&) = delete;

    // Frees any old table; one entry {0, 0}.
    HffsStatus init();
    // Records size non-user bytes at rawStart; a region that adjoins the last one grows it.
    // *userOffset = the user offset at which the region lies. hffsNoMemory beyond kMaxEntries.
    HffsStatus newSkipEntry(u32 rawStart, u32 size, u32* userOffset);
    // *next = user offset of the next skip region, or -1 after the last one.
    HffsStatus userOffsetToRaw(u32 user, u32* raw, i32* next) const;
    HffsStatus nonUserSize(u32* skipped) const;
    HffsStatus dumpMapDiags(std::FILE* file, u32 blockSize) const;
    u32 entryCount() const { return count_; }

private:
    struct Entry {
        u32 user;
        u32 skipped;
    };
    HffsStatus resizeTable();
    // The table grows only when full, kGrowth entries at a time, and holds at least one entry.
    u32 capacity() const { return table_ == nullptr ? 0 : (count_ + kGrowth - 1) / kGrowth * kGrowth; }

    Entry* table_ = nullptr;
    u16 count_ = 0;
};
