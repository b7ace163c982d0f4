/*
 * Translates offsets in user data to offsets in a raw block that also holds skipped areas. The
 * table is sorted by user offset; an entry holds the first user offset after a skip and the
 * running total skipped, so raw is user plus that total. init must succeed before newSkipEntry
 * records skips, in ascending raw order, for the lookups to search. Skips of 16 at raw 0 and 8 at
 * raw 100 give {0,16} and {84,24}, so user 84 is raw 108.
 */
#include "hffs/hffs_user_map.h"

#include <cstring>

#include "hffs/hffs_services.h"

HffsUserToRawMap::~HffsUserToRawMap() { hffs_heap::hffs_free(table_); }

HffsStatus HffsUserToRawMap::init() {
    hffs_heap::hffs_free(table_);
    // With no table and a zero count, resizeTable copies nothing, and if it fails newSkipEntry and
    // the lookups answer hffsNoMemory.
    table_ = nullptr;
    count_ = 0;
    if (resizeTable() != hffsOk) return hffsNoMemory;
    table_[0] = Entry{0, 0};
    count_ = 1;
    return hffsOk;
}

HffsStatus HffsUserToRawMap::resizeTable() {
    const u32 grown = capacity() + kGrowth;
    if (grown > kMaxEntries) return hffsNoMemory;
    auto* table = static_cast<Entry*>(hffs_heap::hffs_malloc(grown * sizeof(Entry)));
    if (table == nullptr) return hffsNoMemory;
    if (count_ > 0) std::memcpy(table, table_, count_ * sizeof(Entry));
    // The old table goes only once the new one is filled, so a failed growth keeps the map intact.
    hffs_heap::hffs_free(table_);
    table_ = table;
    return hffsOk;
}

HffsStatus HffsUserToRawMap::newSkipEntry(u32 rawStart, u32 size, u32* userOffset) {
    if (table_ == nullptr || count_ == 0) return hffsNoMemory;
    Entry& last = table_[count_ - 1];
    // A skip starting where the last one ended has no user data before it, so it widens that
    // entry: after {84,24}, 4 bytes at raw 108 give {84,28}.
    if (rawStart == last.user + last.skipped) {
        last.skipped += size;
    } else {
        if (count_ == capacity() && resizeTable() != hffsOk) return hffsNoMemory;
        // Read again through table_, because resizeTable may have freed the memory that last
        // refers to.
        const Entry previous = table_[count_ - 1];
        table_[count_++] = Entry{rawStart - previous.skipped, previous.skipped + size};
    }
    *userOffset = table_[count_ - 1].user;
    return hffsOk;
}

HffsStatus HffsUserToRawMap::userOffsetToRaw(u32 user, u32* raw, i32* next) const {
    *next = -1;
    if (table_ == nullptr) {
        *raw = user;
        return hffsNoMemory;
    }
    if (count_ == 0) {
        *raw = user;
        return hffsMapEmpty;
    }
    if (user < table_[0].user) {
        *raw = user;
        *next = static_cast<i32>(table_[0].user);
        return hffsOk;
    }
    if (user >= table_[count_ - 1].user) {
        *raw = user + table_[count_ - 1].skipped;
        return hffsOk;
    }
    u32 low = 0;
    u32 high = count_ - 1;  // table_[low].user <= user < table_[high].user
    while (high - low > 1) {
        const u32 mid = low + (high - low) / 2;
        if (table_[mid].user <= user) {
            low = mid;
        } else {
            high = mid;
        }
    }
    *raw = user + table_[low].skipped;
    *next = static_cast<i32>(table_[high].user);
    return hffsOk;
}

HffsStatus HffsUserToRawMap::nonUserSize(u32* skipped) const {
    if (table_ == nullptr) return hffsNoMemory;
    if (count_ == 0) return hffsMapEmpty;
    *skipped = table_[count_ - 1].skipped;
    return hffsOk;
}

HffsStatus HffsUserToRawMap::dumpMapDiags(std::FILE* file, u32 blockSize) const {
    if (file == nullptr) return hffsDiagsFailed;
    if (table_ == nullptr || count_ == 0)
        return std::fprintf(file, "\n  NO MAPPING DATA!!!") < 0 ? hffsDiagsFailed : hffsOk;
    u32 previousUser = 0;
    for (u32 i = 0; i < count_; ++i) {
        const Entry& e = table_[i];
        // Totals are cumulative, so the entry's own skip is the difference: {84,24} after {0,16}
        // prints size 8 at raw 84 + 24 - 8 = 100.
        const u32 skipHere = i == 0 ? e.skipped : e.skipped - table_[i - 1].skipped;
        if (std::fprintf(file, "\n  Skip %lu: RawStart=%08lXh, SkipSize=%lu, PrevUserSize=%lu, UserOffset=%08lXh",
                         static_cast<unsigned long>(i), static_cast<unsigned long>(e.user + e.skipped - skipHere),
                         static_cast<unsigned long>(skipHere), static_cast<unsigned long>(e.user - previousUser),
                         static_cast<unsigned long>(e.user)) < 0) {
            return hffsDiagsFailed;
        }
        previousUser = e.user;
    }
    const Entry& last = table_[count_ - 1];
    return std::fprintf(file, "\n  FinalSize=%lu (User and/or Unused)",
                        static_cast<unsigned long>(blockSize - last.user - last.skipped)) < 0
               ? hffsDiagsFailed
               : hffsOk;
}
