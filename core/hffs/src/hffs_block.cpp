// One erase block: raw access, the write position, non-user writes and the user-to-raw map.
#include "hffs/hffs_block.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_mtd.h"
#include "hffs/hffs_records.h"
#include "hffs/hffs_recycler.h"

// Only the group's number is kept, not the chain itself; a null chain marks the block as belonging
// to no group.
void HffsBlock::useThisParentSet(const HffsChainServices* chain) {
    groupNum_ = chain != nullptr ? chain->whatGroupNum() : kNoGroup;
}

HffsBlock::~HffsBlock() = default;

// The block stores no device pointer: it finds its pool from its own address or index, and the
// accessors below go through the pool's device.
HffsMtdBase* HffsBlock::mtd() const { return HffsBlockPool::of(*this).mtd(); }
u32 HffsBlock::whatBlockAddr() const { return u32{index_} * whatBlockSize(); }
u32 HffsBlock::whatBlockSize() const { return mtd()->blockSize(); }
u32 HffsBlock::whatBlockEraseLife() const { return mtd()->blockEraseLife(); }
u16 HffsBlock::atomicWriteAlignSize() const { return mtd()->atomicWriteAlignSize(); }
bool HffsBlock::overwriteToZeroAllowed() const { return mtd()->overwriteToZeroAllowed(); }
bool HffsBlock::reentrantReadsAllowed() const { return mtd()->reentrantReadsAllowed(); }
HffsDriveServices* HffsBlock::whatDrive() const { return mtd()->drive(); }
void HffsBlock::getMtdErrorStrings(char* text1, char* text2) { mtd()->getErrorStrings(text1, text2); }

// Both texts are terminated here before they are logged as C strings, however full the device left
// the buffers.
void HffsBlock::logMtdErrors() {
    char text1[HffsMtdBase::kErrorTextSize];
    char text2[HffsMtdBase::kErrorTextSize];
    mtd()->getErrorStrings(text1, text2);
    text1[sizeof text1 - 1] = '\0';
    text2[sizeof text2 - 1] = '\0';
    hffs_LogFreeFormatErrorMsg(text1);
    hffs_LogFreeFormatErrorMsg(text2);
}

// One view per task, so a header copy set up by one task never answers another task's reads.
thread_local HffsBlock::HeaderView HffsBlock::headerView_;

HffsStatus HffsBlock::readBytes(u32 rawOffset, u32 length, u8* buffer) {
    if (std::size_t{rawOffset} + length > whatBlockSize()) return done(hffsReadFailed);
    // Only a read lying wholly inside the copied header bytes is answered from memory; one that
    // runs past them goes to the device in full.
    if (headerView_.block == this && std::size_t{rawOffset} + length <= kHeadersRead) {
        std::memcpy(buffer, headerView_.bytes + rawOffset, length);
        return done(hffsOk);
    }
    return done(mtd()->readBytes(whatBlockAddr() + rawOffset, length, buffer));
}

// Reads run by run between skip regions. With map entries {0,32} and {100,48}, 80 bytes from user
// offset 50 come as 50 bytes at raw 82, then 30 at raw 148. *length ends as the bytes not
// delivered; running out of block still returns hffsOk, so callers must check it.
HffsStatus HffsBlock::readUserBytes(u8* buffer, u32 userOffset, u32* length) {
    const u32 size = whatBlockSize();
    u32 user = userOffset;
    HffsStatus status = hffsOk;
    while (*length > 0) {
        u32 raw = 0;
        i32 next = -1;
        if (map_.userOffsetToRaw(user, &raw, &next) != hffsOk || raw >= size) break;
        // After the last skip region the run extends to the end of the block, not to the write
        // position, so the caller bounds the length to what was written.
        u32 run = next < 0 ? size - raw : static_cast<u32>(next) - user;
        run = std::min(run, *length);
        status = readBytes(raw, run, buffer);
        if (status != hffsOk) break;
        buffer += run;
        *length -= run;
        if (next < 0) break;
        user = static_cast<u32>(next);
    }
    return done(status);
}

// A negative rawOffset appends; any other writes in place and leaves the write position alone.
// With 100 bytes of room and 150 asked for, 100 are written, *length becomes 50 and hffsBlockFull
// tells the caller to carry on elsewhere. A device failure changes neither *length nor the
// position.
HffsStatus HffsBlock::writeBytes(const u8* buffer, u32* length, i32 rawOffset, bool noVerify) {
    const bool append = rawOffset < 0;
    // Data after a torn tail would read back as part of the file after a restart.
    if (append && (writePos_ < 0 || tornStart_ != 0)) return done(hffsWriteFailed);
    const i32 start = append ? writePos_ : rawOffset;
    const i64 room = i64{whatBlockSize()} - start;
    if (room < 0) return done(hffsWriteFailed);
    if (room == 0) return done(hffsBlockFull);
    const u32 count = static_cast<u32>(std::min<i64>(room, *length));
    const u32 address = whatBlockAddr() + static_cast<u32>(start);
    const HffsStatus status =
        noVerify ? mtd()->writeBytesNoVerify(buffer, address, count) : mtd()->writeBytes(buffer, address, count);
    if (status != hffsOk) {
        logMtdErrors();
        return done(status);
    }
    if (append) writePos_ = std::max(writePos_, start + static_cast<i32>(count));
    *length -= count;
    return done(*length > 0 ? hffsBlockFull : hffsOk);
}

// Expects setWriteAlignPadCount to have set the pad for this record at the current position; the
// pad is used up by a successful write.
HffsStatus HffsBlock::nonUserWrite(const u8* buffer, u32 length, i32* rawOffset, u32* skipped,
                                   HffsLogicalUserAddr* userAddr) {
    *skipped = 0;
    if (writePos_ < 0) return done(hffsWriteFailed);
    // A torn tail is already programmed: it counts in the pad but is not written again.
    const u32 torn = tornStart_ != 0 ? static_cast<u32>(writePos_) - tornStart_ : 0;
    // With a torn tail from 100 to 110 and a pad of 11, ten bytes are already on flash and one is
    // written.
    const u32 pad = writeAlignPad_ > torn ? writeAlignPad_ - torn : 0;
    const u32 total = length + pad;
    const u32 room = whatBlockSize() - static_cast<u32>(writePos_);
    // The record is not split: the rest of the block becomes a skip region and the position moves
    // to the end, so later appends also get hffsBlockFull. *skipped reports the bytes given up,
    // torn tail included.
    if (total > room) {
        u32 user = 0;
        map_.newSkipEntry(static_cast<u32>(writePos_), room, &user);
        writePos_ = static_cast<i32>(whatBlockSize());
        *skipped = room + torn;
        writeAlignPad_ = 0;
        tornStart_ = 0;
        return done(hffsBlockFull);
    }
    // Pad (as 0xFF, so the core lands whole in one atomic unit) and data in one write.
    std::unique_ptr<u8[]> padded;
    const u8* data = buffer;
    if (pad > 0) {
        padded.reset(new (std::nothrow) u8[total]);
        if (!padded) return done(hffsNoMemory);
        std::memset(padded.get(), 0xFF, pad);
        std::memcpy(padded.get() + pad, buffer, length);
        data = padded.get();
    }
    const u32 start = static_cast<u32>(writePos_);
    HffsStatus status = mtd()->writeBytes(data, whatBlockAddr() + start, total);
    if (status != hffsOk) {
        logMtdErrors();
        return done(status);
    }
    *rawOffset = static_cast<i32>(start + pad);
    u32 user = 0;
    status = map_.newSkipEntry(start, total, &user);
    *userAddr = HffsLogicalUserAddr{this, user};
    // The bytes are on flash by now, so the position moves on even if the map entry failed.
    writePos_ = static_cast<i32>(start + total);
    tornStart_ = 0;
    // The pad is zeroed only after the core is written, so an interruption in between leaves a pad
    // still holding 0xFF.
    if (status == hffsOk && pad > 0) status = nonUserWriteValue(start, 0x00, pad);
    writeAlignPad_ = 0;
    return done(status);
}

// Changes neither the write position nor the map; the caller accounts for the region.
HffsStatus HffsBlock::nonUserWriteValue(u32 rawOffset, u8 value, u32 count) {
    if (std::size_t{rawOffset} + count > whatBlockSize()) return done(hffsWriteFailed);
    std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[count]);
    if (!bytes) return done(hffsNoMemory);
    std::memset(bytes.get(), value, count);
    const HffsStatus status = mtd()->writeBytes(bytes.get(), whatBlockAddr() + rawOffset, count);
    if (status != hffsOk) logMtdErrors();
    return done(status);
}

// Records a region without writing flash. The position only moves forward, and a negative one
// stays negative.
HffsStatus HffsBlock::mapSkipRegion(u32 rawStart, u32 size, u32* userOffset) {
    const HffsStatus status = map_.newSkipEntry(rawStart, size, userOffset);
    if (status == hffsOk && writePos_ >= 0 && rawStart + size > static_cast<u32>(writePos_)) {
        writePos_ = static_cast<i32>(rawStart + size);
    }
    return done(status);
}

// Takes the last size bytes out of the user data without moving the write position; size must not
// exceed the block size, or the subtraction wraps.
HffsStatus HffsBlock::mapDeadRegion(u32 size) {
    u32 user = 0;
    return done(map_.newSkipEntry(whatBlockSize() - size, size, &user));
}

// The mark goes first so an erase cut short leaves a block already marked; its result does not
// stop the erase. Map, group and type stay as they were until format().
HffsStatus HffsBlock::erase() {
    HffsBlockHdrV1p0::markForErase(this);
    const HffsStatus status = mtd()->blockErase(whatBlockAddr());
    if (status == hffsOk) {
        writePos_ = 0;
        tornStart_ = 0;
    }
    return done(status);
}

HffsStatus HffsBlock::format(u32 eraseCountHint) {
    HffsStatus status = map_.init();
    if (status != hffsOk) return done(status);
    groupNum_ = kNoGroup;
    headerSize_ = 0;
    writePos_ = 0;
    writeAlignPad_ = 0;
    tornStart_ = 0;
    // A block whose count is unknown takes the hint; either way the erase just done is added. A
    // hint of 120 gives 121, while a known 57 becomes 58 and the hint is ignored.
    if (blockType_ == hffsBlockUnformatted) eraseCount_ = eraseCountHint;
    ++eraseCount_;
    blockType_ = hffsBlockFormattedFree;
    HffsBlockHdrV1p0 header(this, whatDrive()->nextBlockId(), eraseCount_);
    status = header.writeHeader();
    if (status == hffsOk) headerSize_ = static_cast<u8>(writePos_);
    return done(status);
}

HffsStatus HffsBlock::formatForGroup(HffsChainServices* chain, u32 prevRecord, u32 padCount) {
    useThisParentSet(chain);
    HffsBlockTypeHdrV1p0 header(this, padCount, prevRecord, chain->nextBlockId());
    const HffsStatus status = header.writeTypeHeader();
    // The position counts from the start of the block, so the size now covers both headers.
    if (status == hffsOk) headerSize_ = static_cast<u8>(writePos_);
    return done(status);
}

// Parsing may change lastStatus_, so it is saved and restored: a query must not hide the result of
// the last real operation. A parse failure is not reported to the caller.
template <typename Header>
Header& HffsBlock::reread(Header& header) {
    const HffsStatus last = lastStatus_;
    u32 length = 0;
    header.parse(&length);
    lastStatus_ = last;
    return header;
}

u32 HffsBlock::whatBlockId() {
    HffsBlockHdrV1p0 header(this);
    return reread(header).getSeqNum();
}

u32 HffsBlock::whatGroupSeqNum() {
    HffsBlockTypeHdrV1p0 header(this);
    return reread(header).getSeqNum();
}

u32 HffsBlock::whatPadCount() {
    HffsBlockTypeHdrV1p0 header(this);
    return reread(header).getPadCount();
}

u32 HffsBlock::whatPrevRecord() {
    HffsBlockTypeHdrV1p0 header(this);
    return reread(header).getPrevRecord();
}

// Must run before each nonUserWrite whose core has to stay within one atomic unit. The old pad is
// cleared first, so a refused core leaves none behind.
HffsStatus HffsBlock::setWriteAlignPadCount(u32 coreSize) {
    writeAlignPad_ = 0;
    const u32 align = atomicWriteAlignSize();
    if (align != 0 && align < coreSize) return hffsAlignTooSmall;
    u32 position = static_cast<u32>(std::max(writePos_, 0));
    u32 pad = 0;
    if (tornStart_ != 0) {
        // The pad runs from the torn tail on and ends in one new byte, so the zero fill of the pad
        // never programs the torn bytes again (the byte before a core tells a finished fill).
        pad = position + 1 - tornStart_;
        ++position;
    }
    if (align != 0) {
        // The boundary is the first multiple of align above position. With align 32 and position
        // 40 it is 64: a 20-byte core ends at 59 and needs no pad, a 28-byte one would end at 67
        // and is moved up by 24.
        const u32 boundary = align * ((align + position) / align);
        if (coreSize + position - 1 >= boundary) pad += boundary - position;
    }
    writeAlignPad_ = static_cast<u16>(pad);
    return hffsOk;
}

HffsStatus HffsBlock::whatUserSize(u32* size) const {
    u32 skipped = 0;
    const HffsStatus status = map_.nonUserSize(&skipped);
    if (status != hffsOk) return status;
    // A block with no valid write position counts as filled to its end.
    const u32 end = writePos_ < 0 ? whatBlockSize() : static_cast<u32>(writePos_);
    *size = end >= skipped ? end - skipped : 0;
    return hffsOk;
}
