#pragma once
// One parsed path of the history drive: a directory name, or a directory name, one separator and a
// file name ('/' and '\' both separate, runs of them count as one). The group is read from the two
// hex digits 8 characters before the end of the file's root (or of a lone directory name).
#include "base/types.h"
#include "hffs/hffs_status.h"

class HffsPathname {
public:
    static constexpr u32 kNameSize = 256;
    static constexpr u32 kMaxComponent = 99;
    static constexpr u32 kMinRoot = 16;
    static constexpr u8 kNoGroup = 255;
    static constexpr u8 kGroupLimit = 30;  // group numbers are 0..29; anything else is no group

    explicit HffsPathname(const char* path);

    // Copies src, collapsing each run of separators into its first; the result always ends in a
    // NUL. Returns the characters copied, or 0 when the source does not end within limit bytes
    // (1000 when limit is 0); a non-zero limit also NUL-fills dst up to limit bytes.
    static u32 pathCopy(char* dst, const char* src, u32 limit);
    HffsStatus parseUhh();

    HffsStatus status() const { return status_; }
    const char* dirName() const { return dirName_; }
    const char* fileName() const { return fileName_; }
    u8 rootLen() const { return rootLength_; }
    // *group: the group number, or kNoGroup when the path is not valid.
    HffsStatus whatGroupNum(u8* group) const;
    HffsStatus dirMatch(const char* name) const;
    HffsStatus fileMatch(const char* name) const;

private:
    HffsStatus status_ = hffsBadPath;
    char name_[kNameSize] = {};
    bool copied_ = false;
    char* dirName_ = nullptr;
    char* fileName_ = nullptr;
    u8 rootLength_ = 0;
    u8 group_ = kNoGroup;
};
