#pragma once
// The history flash as a device of equal erase blocks: read, program with and without a read-back
// check, erase one block. Every operation of an invalid device fails with hffsNoFlash.
#include <cstdio>

#include "base/types.h"
#include "hffs/hffs_block_pool.h"
#include "hffs/hffs_status.h"

class HffsDriveServices;

class HffsMtdBase {
public:
    static constexpr u32 kErrorTextSize = 50;

    explicit HffsMtdBase(HffsDriveServices* drive) : drive_(drive) {}
    // The blocks go with it: whoever holds them goes first.
    virtual ~HffsMtdBase();
    HffsMtdBase(const HffsMtdBase&) = delete;
    HffsMtdBase& operator=(const HffsMtdBase&) = delete;

    // Makes one HffsBlock per erase block (replacing any made before) and offers each to the drive,
    // in address order; the first non-zero answer is returned, and the blocks not yet offered are
    // left out of every list.
    virtual HffsStatus initMtd();
    virtual HffsStatus readBytes(u32 address, u32 length, u8* buffer) = 0;
    // A failed (or failed read-back) write is a critical error: the drive goes unusable.
    virtual HffsStatus writeBytes(const u8* buffer, u32 address, u32 length) {
        return write(buffer, address, length, true);
    }
    virtual HffsStatus writeBytesNoVerify(const u8* buffer, u32 address, u32 length) {
        return write(buffer, address, length, false);
    }
    virtual HffsStatus blockErase(u32 address) = 0;
    virtual u32 blockSize() const { return blockSize_; }
    virtual u32 blockEraseLife() const { return blockEraseLife_; }
    virtual u32 blockCount() const { return blockCount_; }
    // The device's new error texts (kErrorTextSize bytes each, NUL-ended), each given once; empty
    // when there is nothing new.
    virtual void getErrorStrings(char* text1, char* text2);

    u16 atomicWriteAlignSize() const { return atomicWriteAlignSize_; }
    bool reentrantReadsAllowed() const { return reentrantReads_; }
    bool overwriteToZeroAllowed() const { return overwriteToZero_; }
    bool valid() const { return valid_; }
    HffsDriveServices* drive() const { return drive_; }
    HffsStatus dumpMtdDiags(std::FILE* file) const;

protected:
    // The device's program, with or without its read-back check.
    virtual HffsStatus write(const u8* buffer, u32 address, u32 length, bool verify) = 0;

    HffsDriveServices* drive_;
    u32 blockSize_ = 0;
    u32 blockEraseLife_ = 0;
    u32 blockCount_ = 0;
    u16 atomicWriteAlignSize_ = 0;
    bool valid_ = false;
    bool overwriteToZero_ = false;
    bool reentrantReads_ = false;

private:
    HffsBlockPool::Owner blocks_;
};
