// The record core: checking, building, reading a body and appending a whole record.
#include <cstring>
#include <new>

#include "hffs/hffs_block.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_records.h"

// A quick look at three bytes: the magic is checked but not the CRC, so a type returned here does
// not prove the core is intact. On failure the type is hffsRecordNone.
HffsStatus HffsRecordCoreV1p0::getRecordType(HffsLogicalRawAddr where, i32* type) {
    *type = hffsRecordNone;
    if (where.block == nullptr || where.offset < 0) return hffsNoBlock;
    u8 bytes[3];
    const HffsStatus status = where.block->readBytes(static_cast<u32>(where.offset), 3, bytes);
    if (status != hffsOk) return status;
    if (bytes[0] != kHffsMagic0 || bytes[1] != kHffsMagic1) return hffsBadCore;
    *type = bytes[2];
    return hffsOk;
}

// Bytes 0 and 1 are the magic, 2 the type, 3 to 4 the length, 5 to 6 the pad count, 7 to 10 the
// previous record and 11 zero. The CRC in bytes 12 and 13 covers the twelve before it.
bool HffsRecordCoreV1p0::coreIntact(const u8* core) {
    return hffsCrc14(core, 12, kHffsCrcSeed) == hffsExtractUint16(core + 12) && core[0] == kHffsMagic0 &&
           core[1] == kHffsMagic1 && core[2] >= hffsRecordFileStart && core[2] <= hffsRecordFileAttrib && core[11] == 0;
}

// Fills the fields that readBody relies on, so it has to succeed first. The offset must be at
// least 1 because the byte in front of the core is read along with it.
HffsStatus HffsRecordCoreV1p0::parseCore(u32* prevRecord) {
    HffsBlock* block = where_.block;
    if (block == nullptr || where_.offset < 1) return setStatus(hffsNoBlock);
    const auto at = static_cast<u32>(where_.offset);
    u8 bytes[kHffsCoreSize + 1];  // the byte before the core, then the core
    HffsStatus status = block->readBytes(at - 1, sizeof bytes, bytes);
    if (status != hffsOk) return setStatus(status);
    // This is the last pad byte. With a core at 100 and a pad of 6, the pad is 94 to 99, and a
    // non-zero byte at 99 shows that the fill never reached its end.
    const u8 before = bytes[0];
    const u8* core = bytes + 1;
    if (!coreIntact(core)) {
        // type_ is cleared only when the type byte itself is out of range; otherwise it keeps the
        // value it had.
        if (core[2] < hffsRecordFileStart || core[2] > hffsRecordFileAttrib) type_ = hffsRecordNone;
        const u32 offset = block->whatBlockAddr() + at;
        hffs_LogErrorMsg(hffsLogCoreCorrupted, &offset, nullptr);
        return setStatus(hffsBadCore);
    }
    type_ = core[2];
    length_ = hffsExtractUint14(core + 3);
    padCount_ = hffsExtractUint14(core + 5);
    prevRecord_ = hffsExtractUint28(core + 7);
    *prevRecord = prevRecord_;
    // The pad's zero fill was cut short: finish it.
    if (padCount_ != 0 && before != 0x00 && padCount_ <= at)
        status = block->nonUserWriteValue(at - padCount_, 0x00, padCount_);
    return setStatus(status);
}

// type_, length_ and padCount_ must be final before this call, since the CRC, written last, covers
// them.
void HffsRecordCoreV1p0::writeCoreToBuffer(u8* buffer, u32 prevRecord) {
    prevRecord_ = prevRecord;
    buffer[0] = kHffsMagic0;
    buffer[1] = kHffsMagic1;
    buffer[2] = static_cast<u8>(type_);
    hffsInstallUint14(buffer + 3, length_);
    hffsInstallUint14(buffer + 5, padCount_);
    hffsInstallUint28(buffer + 7, prevRecord_);
    buffer[11] = 0;
    hffsInstallUint16(buffer + 12, static_cast<u16>(hffsCrc14(buffer, 12, kHffsCrcSeed)));
}

// Returns the body in a buffer the caller owns; bodyLength includes the trailing CRC.
// hffsTruncatedRecord means the flash was cleaned up and the region mapped, but the content must
// not be used: the buffer still holds the bytes as read before zeroing.
HffsStatus HffsRecordCoreV1p0::readBody(std::unique_ptr<u8[]>* body, u32* bodyLength, u32* userOffset) {
    HffsBlock* block = where_.block;
    if (block == nullptr || where_.offset < 0) return hffsNoBlock;
    const auto at = static_cast<u32>(where_.offset);
    // The first test keeps dataLength from wrapping below zero, the second does the same for at -
    // padCount_ here and in readPastBlockEnd.
    if (length_ < kHffsCoreSize + kHffsBodyCrcSize || padCount_ > at) return hffsBadCore;
    if (at + length_ > block->whatBlockSize()) return readPastBlockEnd(userOffset);
    *bodyLength = length_ - kHffsCoreSize;
    body->reset(new (std::nothrow) u8[*bodyLength]);
    if (!*body) return hffsNoMemory;
    HffsStatus status = block->readBytes(at + kHffsCoreSize, *bodyLength, body->get());
    if (status != hffsOk) return status;
    const u32 dataLength = *bodyLength - kHffsBodyCrcSize;
    const bool intact = hffsCrc28(body->get(), dataLength, kHffsCrcSeed) == hffsExtractUint32(body->get() + dataLength);
    if (!intact) {
        // A body cut short or carrying the deletion mark: zeroed so nothing in it looks like a core.
        status = block->nonUserWriteValue(at + kHffsCoreSize, 0x00, *bodyLength);
        if (status != hffsOk) return status;
    }
    // The pad belongs to the record's region: a record at 100 with a pad of 6 and a length of 50
    // maps 56 bytes from 94. A damaged body is mapped too, so its space stays accounted for.
    status = block->mapSkipRegion(at - padCount_, padCount_ + length_, userOffset);
    if (status != hffsOk) return status;
    return intact ? hffsOk : hffsTruncatedRecord;
}

// Relies on the checks in readBody: a block is present and padCount_ is not above the offset.
HffsStatus HffsRecordCoreV1p0::readPastBlockEnd(u32* userOffset) {
    // No record is ever written across the end of its block, so the length is damaged and the body
    // cannot be told from what follows. Everything after the core is zeroed, and the block, now
    // full, takes nothing more that a later start-up would lose the same way.
    HffsBlock* block = where_.block;
    const auto at = static_cast<u32>(where_.offset);
    const u32 size = block->whatBlockSize();
    const u32 after = at + kHffsCoreSize;
    // A core that ends exactly at the block's end leaves nothing to zero.
    HffsStatus status = after < size ? block->nonUserWriteValue(after, 0x00, size - after) : hffsOk;
    // The region runs from the pad to the block's end: with a record at 1000, a pad of 8 and a
    // block of 1024 bytes, that is 32 bytes from 992.
    if (status == hffsOk) status = block->mapSkipRegion(at - padCount_, size - (at - padCount_), userOffset);
    return status == hffsOk ? hffsTruncatedRecord : status;
}

// The caller has already put the body at buffer + kHffsCoreSize. This adds the body CRC behind it
// and passes the whole record to the group, which also receives this object.
HffsStatus HffsRecordCoreV1p0::writeThrough(HffsGroupServices* group, u8* buffer, u32 bodyLength, u32 maxLength,
                                            HffsLogicalUserAddr* where) {
    u8* body = buffer + kHffsCoreSize;
    hffsInstallUint32(body + bodyLength, hffsCrc28(body, bodyLength, kHffsCrcSeed));
    const u32 length = kHffsCoreSize + bodyLength + kHffsBodyCrcSize;
    // maxLength bounds the whole record, with core and CRC, not just the body.
    if (length > maxLength) return setStatus(hffsFailed);
    length_ = static_cast<u16>(length);
    const HffsStatus status = group->nonUserWrite(buffer, length, this, where);
    // The record's address is known only once the group has placed it, so where_ is taken over
    // after a successful write and otherwise keeps its old value.
    if (status == hffsOk) where_ = group->pNewestRecAddr();
    return setStatus(status);
}

// The file id is decoded only from an intact body; after any other status fileId_ is unchanged.
HffsStatus HffsRecordCoreV1p0::readIdBody(std::unique_ptr<u8[]>* body, u32* bodyLength, u32* userOffset, u32* at) {
    const HffsStatus status = readBody(body, bodyLength, userOffset);
    if (status == hffsOk) fileId_ = hffsExtractUint32UhhEsc(body->get(), at);
    return status;
}

HffsStatus HffsRecordCoreV1p0::dumpCoreDiags(std::FILE* file) const {
    if (file == nullptr) return hffsDiagsFailed;
    // A record without a block is reported with address 0. The two end offsets printed below are
    // inclusive, hence the - 1: a record at 100 with a length of 50 ends at 149.
    const u32 address = where_.block != nullptr ? where_.block->whatBlockAddr() : 0;
    const auto at = static_cast<u32>(where_.offset);
    return std::fprintf(
               file,
               "\n  Record Core:-\n    Block Address:        %08lXh\n    Record Start Offset   %08lXh\n    Core End "
               "Offset:      %08lXh\n    Record End Offset:    %08lXh\n    Byte Count: %u\n    Padding: %u\n    "
               "Previous Offset: %lu\n    Status: %d",
               static_cast<unsigned long>(address), static_cast<unsigned long>(at),
               static_cast<unsigned long>(at + kHffsCoreSize - 1), static_cast<unsigned long>(at + length_ - 1),
               static_cast<unsigned>(length_), static_cast<unsigned>(padCount_),
               static_cast<unsigned long>(prevRecord_), status_) < 0
               ? hffsDiagsFailed
               : hffsOk;
}

// Erased flash reads as 0xFF, so two such bytes mark space that has not been written. A read
// failure keeps its own status, apart from hffsNotUnused.
HffsStatus HffsUnusedFlashRecordV1p0::parse() {
    if (where_.block == nullptr || where_.offset < 0) return hffsNotIdentified;
    u8 bytes[2];
    const HffsStatus status = where_.block->readBytes(static_cast<u32>(where_.offset), 2, bytes);
    if (status != hffsOk) return status;
    return bytes[0] == 0xFF && bytes[1] == 0xFF ? hffsOk : hffsNotUnused;
}

// Nothing is read from flash: the record only stands for a stretch of size_ bytes that the block
// is told to map as dead.
HffsStatus HffsMappingRecordV1p0::parse(HffsGroupServices*) {
    if (where_.block == nullptr) return setStatus(hffsNoBlock);
    return setStatus(where_.block->mapDeadRegion(size_));
}

HffsStatus HffsMappingRecordV1p0::dumpRecordDiags(std::FILE* file, HffsGroupServices*) {
    if (file == nullptr) return hffsDiagsFailed;
    return std::fprintf(file, "\nBlock Mapping Record:-\n  BlockPadCount: %lu\n  Status: %d",
                        static_cast<unsigned long>(size_), status_) < 0
               ? hffsDiagsFailed
               : hffsOk;
}

// ---- Factory ----

HffsStatus HffsRecordFactoryV1p0::makeRecordOfType(HffsRecordCoreV1p0** record, HffsLogicalRawAddr where, i32 type) {
    // hffsOk says only that the type is known. The allocation is nothrow, so the caller must still
    // test the pointer for null before using it.
    switch (type) {
        case hffsRecordFileStart: *record = new (std::nothrow) HffsFileStartRecordV1p0(where); return hffsOk;
        case hffsRecordFileEnd: *record = new (std::nothrow) HffsFileEndRecordV1p0(where); return hffsOk;
        case hffsRecordFileAttrib: *record = new (std::nothrow) HffsFileAttribRecordV1p0(where); return hffsOk;
        default: *record = nullptr; return hffsUnknownRecord;
    }
}

// Like the other makers below, this returns null when memory runs out, and the caller takes over
// the object.
HffsMappingRecordV1p0* HffsRecordFactoryV1p0::makeMappingRecord(HffsLogicalRawAddr where, u32 size) {
    return new (std::nothrow) HffsMappingRecordV1p0(where, size);
}
HffsFileStartRecordV1p0* HffsRecordFactoryV1p0::makeFileStartRecord(HffsFile* file, const char* directory) {
    return new (std::nothrow) HffsFileStartRecordV1p0(file, directory);
}
HffsFileEndRecordV1p0* HffsRecordFactoryV1p0::makeFileEndRecord(HffsFile* file) {
    return new (std::nothrow) HffsFileEndRecordV1p0(file);
}
HffsFileAttribRecordV1p0* HffsRecordFactoryV1p0::makeFileAttribRecord(HffsFile* file) {
    return new (std::nothrow) HffsFileAttribRecordV1p0(file);
}

// One factory shared by all callers, built on the first call.
HffsRecordFactoryV1p0& currentRecordFactory() {
    static HffsRecordFactoryV1p0 factory;
    return factory;
}
