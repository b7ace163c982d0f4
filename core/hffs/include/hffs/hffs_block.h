#pragma once
// One erase block of the history flash: raw reads and writes, the write position, the split between
// user data and non-user data (headers, records, pads, dead tails), preparing and erasing the block,
// classifying it at start-up and the backward scans for its unused flash and its newest record.
//
// Not locked itself: the drive lock serialises file work, the recycler lock its lists, and the
// collector erases and formats only blocks no group holds.
#include <cstdio>
#include <memory>

#include "base/types.h"
#include "hffs/hffs_block_pool.h"
#include "hffs/hffs_format.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_status.h"
#include "hffs/hffs_user_map.h"
#include "lists/lite_linked_list.h"

class HffsMtdBase;
class HffsChainServices;
class HffsDriveServices;
class HffsRecordCoreV1p0;

// Made and destroyed by its HffsBlockPool only.
class HffsBlock {
public:
    static constexpr u8 kNoGroup = 0xFF;
    // Scans read at most this much at a time.
    static constexpr u32 kScanChunk = 8192;

    HffsBlock(const HffsBlock&) = delete;
    HffsBlock& operator=(const HffsBlock&) = delete;

    HffsStatus readBytes(u32 rawOffset, u32 length, u8* buffer);
    // Reads user data from userOffset on; *length is left holding the bytes NOT read (the caller
    // goes on in the next block).
    HffsStatus readUserBytes(u8* buffer, u32 userOffset, u32* length);
    // rawOffset -1 appends at the write position. Writes what fits; *length keeps what was not
    // written, hffsBlockFull when something did not fit.
    HffsStatus writeBytes(const u8* buffer, u32* length, i32 rawOffset, bool noVerify);
    // Appends a header or record (with the write-align pad set before) as non-user data. When pad
    // and data do not fit, the rest of the block becomes a dead tail: *skipped = its size and
    // hffsBlockFull. Otherwise *rawOffset = where the data starts and *userAddr = the user address
    // at which it lies.
    HffsStatus nonUserWrite(const u8* buffer, u32 length, i32* rawOffset, u32* skipped, HffsLogicalUserAddr* userAddr);
    // Programs count copies of value at rawOffset (verified; the write position stays).
    HffsStatus nonUserWriteValue(u32 rawOffset, u8 value, u32 count);
    // Non-user bytes found at start-up; the write position, when known, moves past them.
    HffsStatus mapSkipRegion(u32 rawStart, u32 size, u32* userOffset);
    // The last size bytes of the block are a dead tail.
    HffsStatus mapDeadRegion(u32 size);

    HffsStatus erase();
    // Prepares an erased block: erase count + 1 (hint + 1 when its count was lost), a new block
    // sequence number and the block header.
    HffsStatus format(u32 eraseCountHint);
    // Makes a free block the newest of a group's chain: the group-type header.
    HffsStatus formatForGroup(HffsChainServices* chain, u32 prevRecord, u32 padCount);
    // Classifies the block by its headers (see HffsBlockType); only a read failure is returned.
    HffsStatus identify(HffsBlockType* type, u8* groupNum);
    HffsStatus parseHeaders(u8* groupNum);

    // Finds the write position of a group's newest block: one past its last programmed byte.
    HffsStatus locateUnusedFlash();
    // The reverse raw offset of the block's newest record (the last FE FB), else the block's own
    // previous-record link (hffsNoRecord when that is 0). A last FE FB too close to the write
    // position to hold a whole core is what a power cut left of a record: it becomes the torn tail.
    HffsStatus findNewestRecord(u32* revOffset);
    // Start-up: the bytes from rawOffset to the write position are what is left of a record cut
    // short (the group knows no user data can lie there). Ignored when too long for that.
    void noteTornTail(u32 rawOffset);
    // Start-up, after the block's records are mapped: the torn tail is left out of user data. It
    // stays programmed; the next record takes it into its pad, and no user data goes after it.
    HffsStatus mapTornTail();
    bool hasTornTail() const { return tornStart_ != 0; }
    // Reads the block's records backwards from *revOffset into the front of list (oldest first);
    // *revOffset is left pointing into the preceding block of the chain.
    HffsStatus findRecords(u32* revOffset, LiteLinkedList<HffsRecordCoreV1p0>& list, u32 deadTail);

    HffsStatus whatUserSize(u32* size) const;
    HffsStatus setWriteAlignPadCount(u32 coreSize);
    u16 getWriteAlignPadCount() const { return writeAlignPad_; }

    u32 whatBlockAddr() const;
    u32 whatEraseCount() const { return eraseCount_; }
    u32 whatBlockSize() const;
    u32 whatBlockEraseLife() const;
    u16 atomicWriteAlignSize() const;
    bool overwriteToZeroAllowed() const;
    bool reentrantReadsAllowed() const;
    // The header values below are wanted only at start-up and in the diagnostics, so they are read
    // from flash when asked for (0 when the header is not there or fails its check), and the block's
    // last status stays as it was.
    u32 whatBlockId();
    u32 whatGroupSeqNum();
    u32 whatPadCount();
    u32 whatPrevRecord();
    u16 whatHeaderSize() const { return headerSize_; }
    i32 whatWritePos() const { return writePos_; }
    HffsBlockType whatBlockType() const { return blockType_; }
    HffsStatus lastStatus() const { return lastStatus_; }
    // The group of the chain the block lies in, kNoGroup outside any chain.
    u8 whatGroupNum() const { return groupNum_; }
    HffsDriveServices* whatDrive() const;
    HffsMtdBase* mtd() const;
    // None for a block leaving its chain.
    void useThisParentSet(const HffsChainServices* chain);
    void setEraseCount(u32 count) { eraseCount_ = count; }
    void getMtdErrorStrings(char* text1, char* text2);
    // Logs the device's error texts after a failed write or erase.
    void logMtdErrors();
    const HffsUserToRawMap& userMap() const { return map_; }

    HffsStatus dumpBlockDiags(std::FILE* file);
    HffsStatus dumpFreePoolDiags(std::FILE* file);
    HffsStatus dumpErasePoolDiags(std::FILE* file);

private:
    friend class HffsBlockHdrV1p0;
    friend class HffsBlockTypeHdrV1p0;
    friend class HffsBlockPool;
    friend class HffsBlockList;

    explicit HffsBlock(u16 index) : index_(index) { map_.init(); }
    ~HffsBlock();
    // Parses a header of the block for one of its values, the last status kept.
    template <typename Header>
    Header& reread(Header& header);

    HffsStatus done(HffsStatus status) { return lastStatus_ = status; }

    // The start-up scan reads each block's headers in one read of the flash (hundreds of blocks,
    // a read call each) and the header classes' reads are served from it while it classifies them.
    static constexpr u32 kHeadersRead = kHffsGroupAreaOffset + 1;  // whole flash words
    struct HeaderView {
        const HffsBlock* block = nullptr;
        const u8* bytes = nullptr;
    };
    static thread_local HeaderView headerView_;
    // The core at the raw offset can be read and passes its checks.
    bool coreIntactAt(u32 rawOffset);
    // Chunks of at most kScanChunk bytes from top (at most the end of the block) back to the end of
    // the headers, each overlapping the one after it by two bytes; visit returns true to stop.
    template <typename Visit>
    HffsStatus scanBackwards(u32 top, Visit visit);

    // Every erase block has one of these objects: the fields below fill the map's tail padding, the
    // type and the status take a byte each (their values lie in -128..127), the chain a block
    // belongs to is known by its group number alone, the device and the address by the index in
    // the pool, and the header values by the flash.
    [[no_unique_address]] HffsUserToRawMap map_;
    u8 headerSize_ = 0;
    HffsBlockType blockType_ : 8 = hffsBlockUnread;
    HffsStatus lastStatus_ : 8 = hffsFailed;
    u8 groupNum_ = kNoGroup;
    u16 writeAlignPad_ = 0;
    u16 index_;                        // in the pool
    u16 next_ = HffsBlockPool::kNone;  // the next block of the list the block lies in
    i32 writePos_ = -1;
    u32 eraseCount_ = 0;
    u32 tornStart_ = 0;  // raw offset of a torn tail before the write position; 0 for none
};
static_assert(sizeof(void*) != 8 || sizeof(HffsBlock) <= 32, "the pool holds one HffsBlock per erase block");
static_assert(kHffsBlockHdrSize + kHffsTypeHdrSize <= 0xFF, "the header size is kept in a byte");
