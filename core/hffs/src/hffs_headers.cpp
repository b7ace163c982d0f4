// Block header and group-type header: building, parsing and the erase mark.
#include <cstring>

#include "hffs/hffs_block.h"
#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_format.h"
#include "hffs/hffs_records.h"

namespace {

// The CRC covers the kHffsBlockHdrCrcOffset bytes in front of its own field, the same span that
// build() sums, so the two must change together.
bool headerCrcOk(const u8* bytes) {
    return hffsCrc32(bytes, kHffsBlockHdrCrcOffset, kHffsCrcSeed) == hffsExtractUint32(bytes + kHffsBlockHdrCrcOffset);
}

}  // namespace

// Fills kHffsBlockHdrSize bytes of out. Clearing them first gives any gap between the fields a
// fixed value, which matters because the CRC runs over the gaps too; for the same reason the CRC
// has to be installed last.
void HffsBlockHdrV1p0::build(u8* out, u32 seqNum, u32 eraseCount) {
    const HffsVersion version = HffsRecordFactoryV1p0::currentVersion();
    std::memset(out, 0, kHffsBlockHdrSize);
    out[0] = version.major;
    out[1] = version.minor;
    hffsInstallUint32(out + 2, seqNum);
    std::memcpy(out + kHffsBannerOffset, kHffsBanner, kHffsBannerSize);
    hffsInstallUint32(out + kHffsEraseCountOffset, eraseCount);
    hffsInstallUint32(out + kHffsBlockHdrCrcOffset, hffsCrc32(out, kHffsBlockHdrCrcOffset, kHffsCrcSeed));
}

// Reads the header at offset 0 and takes over its two numbers only after every check has passed,
// so a bad header leaves seqNum_ and eraseCount_ as they were. The length is set as soon as the
// read succeeds, even when hffsBadBlockHeader follows.
HffsStatus HffsBlockHdrV1p0::parse(u32* length) {
    u8 bytes[kHffsBlockHdrSize];
    const HffsStatus status = block_->readBytes(0, kHffsBlockHdrSize, bytes);
    if (status != hffsOk) return status;
    *length = kHffsBlockHdrSize;
    const bool crcOk = headerCrcOk(bytes);
    const bool bannerOk =
        std::strncmp(reinterpret_cast<const char*>(bytes + kHffsBannerOffset), kHffsBanner, kHffsBannerSize) == 0;
    // Only the major version has to match; a header with another minor version is accepted.
    if (!crcOk || !bannerOk || bytes[0] != HffsRecordFactoryV1p0::currentVersion().major) return hffsBadBlockHeader;
    seqNum_ = hffsExtractUint32(bytes + 2);
    eraseCount_ = hffsExtractUint32(bytes + kHffsEraseCountOffset);
    return hffsOk;
}

// No offset is passed, yet parse() expects the header at 0, so this has to be the first write into
// an erased block. The position results are of no use here and are dropped.
HffsStatus HffsBlockHdrV1p0::writeHeader() {
    u8 bytes[kHffsBlockHdrSize];
    build(bytes, seqNum_, eraseCount_);
    i32 raw = 0;
    u32 skipped = 0;
    HffsLogicalUserAddr where;
    return block_->nonUserWrite(bytes, kHffsBlockHdrSize, &raw, &skipped, &where);
}

// Checks the CRC alone. A header with another banner or major version passes here, although
// parse() would refuse it.
HffsStatus HffsBlockHdrV1p0::validate(HffsBlock* block) {
    u8 bytes[kHffsBlockHdrSize];
    const HffsStatus status = block->readBytes(0, kHffsBlockHdrSize, bytes);
    if (status != hffsOk) return status;
    return headerCrcOk(bytes) ? hffsOk : hffsBadBlockHeader;
}

// Zeros the first kHffsEraseMarkSize bytes of the block in place, which overwrites the version
// bytes and so breaks the header. A block that already carries the mark counts as success without
// a write.
HffsStatus HffsBlockHdrV1p0::markForErase(HffsBlock* block) {
    const u8 zeros[kHffsEraseMarkSize] = {};
    // Where reading back is safe, one read of the header tells both whether the block already
    // carries the mark (a stale block met again at start-up, before the collector came to it: no
    // second program of the same bits) and whether the write can be verified (the bytes are still a
    // header, so zeros go over zeros).
    bool verify = false;
    u8 header[kHffsBlockHdrSize];
    if (block->reentrantReadsAllowed() && block->readBytes(0, kHffsBlockHdrSize, header) == hffsOk) {
        if (std::memcmp(header, zeros, kHffsEraseMarkSize) == 0) return hffsOk;
        verify = headerCrcOk(header);
    }
    u32 length = kHffsEraseMarkSize;
    // The last argument turns verification off, hence the negation. Verification stays on only
    // when the header was read back with a good CRC; an unreadable or damaged header is marked
    // without it.
    return block->writeBytes(zeros, &length, 0, !verify);
}

// Returns the first two bytes as they stand, with no CRC check, so the answer means something only
// for a block whose header is known to be good.
HffsStatus HffsBlockHdrV1p0::getVersion(HffsBlock* block, HffsVersion* version) {
    u8 bytes[2];
    const HffsStatus status = block->readBytes(0, 2, bytes);
    if (status != hffsOk) return status;
    *version = HffsVersion{bytes[0], bytes[1]};
    return hffsOk;
}

HffsBlockTypeHdrV1p0::HffsBlockTypeHdrV1p0(HffsBlock* block, u32 padCount, u32 prevRecord, u32 seqNum)
    : block_(block), padCount_(padCount), prevRecord_(prevRecord), seqNum_(seqNum) {
    // A block outside any group has no number to offer, so groupNum_ then keeps its initial value.
    if (block->whatGroupNum() != HffsBlock::kNoGroup) groupNum_ = block->whatGroupNum();
}

// Lays out 18 bytes: type at 0, group at 1, pad count at 2, previous record at 6, sequence number
// at 10 and, at 14, the CRC of the 14 bytes before it. parse() uses the same offsets.
void HffsBlockTypeHdrV1p0::build(u8* out, u8 groupNum, u32 padCount, u32 prevRecord, u32 seqNum) {
    out[0] = kHffsGroupBlockType;
    out[1] = groupNum;
    hffsInstallUint32(out + 2, padCount);
    hffsInstallUint32(out + 6, prevRecord);
    hffsInstallUint32(out + 10, seqNum);
    hffsInstallUint32(out + 14, hffsCrc32(out, 14, kHffsCrcSeed));
}

// Looks at the type byte only, without the CRC. Any other value gives both hffsBlockStale and
// hffsBadTypeHeader; after a failed read *type is not touched.
HffsStatus HffsBlockTypeHdrV1p0::getType(HffsBlock* block, HffsBlockType* type) {
    u8 byte = 0;
    const HffsStatus status = block->readBytes(kHffsTypeHdrOffset, 1, &byte);
    if (status != hffsOk) return status;
    *type = byte == kHffsGroupBlockType ? hffsBlockInGroup : hffsBlockStale;
    return byte == kHffsGroupBlockType ? hffsOk : hffsBadTypeHeader;
}

// As with the block header, the fields change only when type and CRC are both right.
HffsStatus HffsBlockTypeHdrV1p0::parse(u32* length) {
    u8 bytes[kHffsTypeHdrSize];
    const HffsStatus status = block_->readBytes(kHffsTypeHdrOffset, kHffsTypeHdrSize, bytes);
    if (status != hffsOk) return status;
    *length = kHffsTypeHdrSize;
    if (bytes[0] != kHffsGroupBlockType || hffsCrc32(bytes, 14, kHffsCrcSeed) != hffsExtractUint32(bytes + 14)) {
        return hffsBadTypeHeader;
    }
    groupNum_ = bytes[1];
    padCount_ = hffsExtractUint32(bytes + 2);
    prevRecord_ = hffsExtractUint32(bytes + 6);
    seqNum_ = hffsExtractUint32(bytes + 10);
    return hffsOk;
}

// The block picks the position itself, while parse() reads at kHffsTypeHdrOffset, so this must be
// the write that lands there, before any record or data.
HffsStatus HffsBlockTypeHdrV1p0::writeTypeHeader() {
    u8 bytes[kHffsTypeHdrSize];
    build(bytes, groupNum_, padCount_, prevRecord_, seqNum_);
    i32 raw = 0;
    u32 skipped = 0;
    HffsLogicalUserAddr where;
    return block_->nonUserWrite(bytes, kHffsTypeHdrSize, &raw, &skipped, &where);
}
