#pragma once
// The fixed layout of the history flash format: block header, group-type header, record core.
#include "base/types.h"
#include "hffs/hffs_status.h"

class HffsBlock;

// Block header V1.0 at raw offset 0.
inline constexpr u32 kHffsBlockHdrSize = 89;
inline constexpr u32 kHffsBannerOffset = 6;
inline constexpr u32 kHffsBannerSize = 75;  // 74 characters and the NUL
inline constexpr u32 kHffsEraseCountOffset = 81;
inline constexpr u32 kHffsBlockHdrCrcOffset = 85;
inline constexpr u32 kHffsEraseMarkSize = 10;
// The banner of every formatted block. Part of the format: never change it.
inline constexpr char kHffsBanner[] = "Quillmere History Flash File System - erase block format V1.0 - keep out!!";
static_assert(sizeof(kHffsBanner) == kHffsBannerSize);

// Group-type header V1.0 right after the block header.
inline constexpr u32 kHffsTypeHdrOffset = kHffsBlockHdrSize;
inline constexpr u32 kHffsTypeHdrSize = 18;
inline constexpr u32 kHffsGroupAreaOffset = kHffsTypeHdrOffset + kHffsTypeHdrSize;  // 107
inline constexpr u8 kHffsGroupBlockType = 1;

// Record core V1.0.
inline constexpr u32 kHffsCoreSize = 14;
inline constexpr u8 kHffsMagic0 = 0xFE;
inline constexpr u8 kHffsMagic1 = 0xFB;
inline constexpr u32 kHffsBodyCrcSize = 4;

enum HffsBlockType : i32 {
    hffsBlockInGroup = 1,
    hffsBlockStale = -1,        // valid header, group-type header invalid: erase count known
    hffsBlockUnformatted = -2,  // header invalid: erase count unknown
    hffsBlockFormattedFree = -3,
    hffsBlockUnread = -4,
};

struct HffsVersion {
    u8 major;
    u8 minor;
};

struct HffsLogicalUserAddr {
    HffsBlock* block = nullptr;
    u32 offset = 0;
};

struct HffsLogicalRawAddr {
    HffsBlock* block = nullptr;
    i32 offset = -1;
};

// The header every formatted block starts with.
class HffsBlockHdrV1p0 {
public:
    explicit HffsBlockHdrV1p0(HffsBlock* block) : block_(block) {}
    // For writing.
    HffsBlockHdrV1p0(HffsBlock* block, u32 seqNum, u32 eraseCount)
        : block_(block), seqNum_(seqNum), eraseCount_(eraseCount) {}
    virtual ~HffsBlockHdrV1p0() = default;

    // Reads and checks the header (CRC, banner, major version): hffsBadBlockHeader when invalid.
    virtual HffsStatus parse(u32* length);
    // Appends the header at the block's write position as non-user data.
    virtual HffsStatus writeHeader();
    virtual u32 getSeqNum() const { return seqNum_; }
    virtual u32 getEraseCount() const { return eraseCount_; }

    // The CRC test alone.
    static HffsStatus validate(HffsBlock* block);
    // Programs bytes 0..9 to zero so the block is no longer taken for formatted.
    static HffsStatus markForErase(HffsBlock* block);
    static HffsStatus getVersion(HffsBlock* block, HffsVersion* version);
    // The 89 bytes of a header.
    static void build(u8* out, u32 seqNum, u32 eraseCount);

private:
    HffsBlock* block_;
    u32 seqNum_ = 0;
    u32 eraseCount_ = 0;
};

// The header that makes a formatted block a member of a group's chain.
class HffsBlockTypeHdrV1p0 {
public:
    // For writing: group from the block's chain (0xFF without one), the given values.
    HffsBlockTypeHdrV1p0(HffsBlock* block, u32 padCount, u32 prevRecord, u32 seqNum);
    // For reading at a raw address.
    explicit HffsBlockTypeHdrV1p0(HffsBlock* block) : block_(block) {}
    virtual ~HffsBlockTypeHdrV1p0() = default;

    virtual HffsStatus parse(u32* length);
    virtual HffsStatus writeTypeHeader();
    virtual u8 getGroupNum() const { return groupNum_; }
    virtual u32 getPadCount() const { return padCount_; }
    virtual u32 getPrevRecord() const { return prevRecord_; }
    virtual u32 getSeqNum() const { return seqNum_; }

    // Reads the type byte: 1 gives hffsBlockInGroup, anything else hffsBadTypeHeader.
    static HffsStatus getType(HffsBlock* block, HffsBlockType* type);
    static void build(u8* out, u8 groupNum, u32 padCount, u32 prevRecord, u32 seqNum);

private:
    HffsBlock* block_;
    u8 groupNum_ = 0xFF;
    u32 padCount_ = 0;
    u32 prevRecord_ = 0;
    u32 seqNum_ = 0;
};
