// Start-up work on one block: classifying it by its headers and the backward scans for its unused
// flash, its newest record and its chain of records.
#include <algorithm>
#include <memory>
#include <new>

#include "hffs/hffs_block.h"
#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_mtd.h"
#include "hffs/hffs_records.h"
#include "hffs/hffs_recycler.h"

template <typename Visit>
HffsStatus HffsBlock::scanBackwards(u32 top, Visit visit) {
    const u32 size = whatBlockSize();
    const u32 floor = std::min<u32>(headerSize_, size);
    const u32 chunk = std::min(size, kScanChunk);
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[chunk + 2]);
    if (!buffer) return hffsNoMemory;
    u32 end = std::min(top, size);
    while (end > floor) {
        const u32 start = end - floor > chunk ? end - chunk : floor;
        const HffsStatus status = readBytes(start, end - start, buffer.get());
        if (status != hffsOk) return status;
        if (visit(buffer.get(), start, end)) return hffsOk;
        if (start == floor) break;
        // Overlap two bytes with the chunk just searched, so a pair split by the boundary is seen.
        end = start + 2;
    }
    return hffsNoData;
}

HffsStatus HffsBlock::locateUnusedFlash() {
    const u32 size = whatBlockSize();
    writePos_ = static_cast<i32>(size);
    tornStart_ = 0;
    u8 last[2];
    HffsStatus status = readBytes(size - 2, 2, last);
    if (status != hffsOk) return status;
    if (last[1] != 0xFF) return done(hffsBlockFull);
    if (last[0] != 0xFF) {
        writePos_ = static_cast<i32>(size - 1);
        return done(hffsOk);
    }
    // One byte at a time: the write position is one past the last programmed byte.
    i32 found = -1;
    const auto findStartOfUnusedFlash = [&found](const u8* bytes, u32 start, u32 end) {
        for (u32 i = end - start; i-- > 0;) {
            if (bytes[i] != 0xFF) {
                found = static_cast<i32>(start + i);
                return true;
            }
        }
        return false;
    };
    status = scanBackwards(size, findStartOfUnusedFlash);
    if (status != hffsOk && status != hffsNoData) return done(status);
    writePos_ = found >= 0 ? found + 1 : headerSize_;
    return done(hffsOk);
}

HffsStatus HffsBlock::findNewestRecord(u32* revOffset) {
    // A whole core ends in a programmed byte (its checksum bytes are never 0xFF), so one that starts
    // less than a core before the write position was cut short.
    const i64 wholeCoreEnd = writePos_ >= 0 ? i64{writePos_} - kHffsCoreSize : i64{whatBlockSize()};
    i32 found = -1;
    i32 torn = -1;
    // Nothing but erased flash lies at and after a known write position.
    const u32 top = writePos_ >= 0 ? static_cast<u32>(writePos_) : whatBlockSize();
    const auto findNewestRecordId = [&found, &torn, wholeCoreEnd](const u8* bytes, u32 start, u32 end) {
        for (u32 i = end - start; i-- > 1;) {
            const i32 at = static_cast<i32>(start + i - 1);
            if (bytes[i - 1] != kHffsMagic0 || bytes[i] != kHffsMagic1 || (torn >= 0 && at >= torn)) continue;
            if (torn < 0 && at > wholeCoreEnd) {
                torn = at;
                continue;
            }
            found = at;
            return true;
        }
        return false;
    };
    const auto scan = [&] {
        found = -1;
        return scanBackwards(top, findNewestRecordId);
    };
    HffsStatus status = scan();
    if (status == hffsOk && torn < 0 && found == wholeCoreEnd && !coreIntactAt(static_cast<u32>(found))) {
        // A core ending in the last programmed byte that fails its checks was cut in that byte,
        // half programmed: it is the torn tail, and the newest record lies before it.
        torn = found;
        status = scan();
    }
    if (status != hffsOk && status != hffsNoData) return done(status);
    if (torn >= 0) {
        // The record's pad went on as 0xFF with it: it belongs to the torn tail too.
        u8 before[kHffsCoreSize];
        const u32 lowest = std::max<u32>(headerSize_, found >= 0 ? static_cast<u32>(found) : 0);
        u32 from = static_cast<u32>(torn);
        const u32 count = std::min<u32>(sizeof before, from > lowest ? from - lowest : 0);
        if (count > 0 && readBytes(from - count, count, before) == hffsOk) {
            for (u32 i = count; i > 0 && before[i - 1] == 0xFF; --i) --from;
        }
        tornStart_ = from;
    }
    if (found >= 0) {
        *revOffset = whatBlockSize() - static_cast<u32>(found);
        return done(hffsOk);
    }
    *revOffset = whatPrevRecord();
    return done(*revOffset != 0 ? hffsOk : hffsNoRecord);
}

bool HffsBlock::coreIntactAt(u32 rawOffset) {
    u8 core[kHffsCoreSize];
    return readBytes(rawOffset, sizeof core, core) == hffsOk && HffsRecordCoreV1p0::coreIntact(core);
}

void HffsBlock::noteTornTail(u32 rawOffset) {
    // A pad and less than a core: anything longer was not left by one record cut short.
    if (writePos_ < 0 || rawOffset >= static_cast<u32>(writePos_) ||
        static_cast<u32>(writePos_) - rawOffset >= 2 * kHffsCoreSize) {
        return;
    }
    if (tornStart_ == 0 || rawOffset < tornStart_) tornStart_ = rawOffset;
}

HffsStatus HffsBlock::mapTornTail() {
    if (tornStart_ == 0 || writePos_ < 0 || tornStart_ >= static_cast<u32>(writePos_)) {
        tornStart_ = 0;
        return hffsOk;
    }
    u32 user = 0;
    return done(map_.newSkipEntry(tornStart_, static_cast<u32>(writePos_) - tornStart_, &user));
}

HffsStatus HffsBlock::findRecords(u32* revOffset, LiteLinkedList<HffsRecordCoreV1p0>& list, u32 deadTail) {
    const u32 size = whatBlockSize();
    HffsStatus status = hffsOk;
    if (deadTail > 0) {
        HffsRecordCoreV1p0* mapping = currentRecordFactory().makeMappingRecord(HffsLogicalRawAddr{this, 0}, deadTail);
        if (mapping == nullptr) return done(hffsNoMemory);
        list.addFront(mapping);
    }
    // The block header's check of the major version let only blocks this factory reads into a group.
    HffsRecordFactoryV1p0& factory = currentRecordFactory();
    u32 found = 0;
    bool ended = false;
    for (u32 steps = 0; steps < size / 20 && !ended; ++steps) {
        u32 v = *revOffset;
        if (v > size) {
            *revOffset = v - size;
            ended = true;
            break;
        }
        const HffsLogicalRawAddr where{this, static_cast<i32>(size - v)};
        i32 type = hffsRecordNone;
        status = HffsRecordCoreV1p0::getRecordType(where, &type);
        if (status != hffsOk) break;
        HffsRecordCoreV1p0* record = nullptr;
        status = factory.makeRecordOfType(&record, where, type);
        if (status == hffsOk && record == nullptr) status = hffsNoMemory;
        if (status != hffsOk) break;
        std::unique_ptr<HffsRecordCoreV1p0> owned(record);
        u32 prev = 0;
        status = owned->parseCore(&prev);
        if (status != hffsOk) break;
        list.addFront(owned.release());
        ++found;
        if (prev == 0) {
            *revOffset = whatPrevRecord();
            ended = true;
        } else {
            *revOffset = prev;
        }
    }
    if (status == hffsOk && !ended) status = hffsChainTooLong;
    if (status == hffsOk && found == 0) status = hffsNoRecord;
    return done(status);
}

HffsStatus HffsBlock::parseHeaders(u8* groupNum) {
    HffsBlockHdrV1p0 header(this);
    u32 length = 0;
    HffsStatus status = header.parse(&length);
    if (status != hffsOk) return status;
    eraseCount_ = header.getEraseCount();
    headerSize_ = static_cast<u8>(length);
    writePos_ = static_cast<i32>(length);
    u32 user = 0;
    map_.newSkipEntry(0, length, &user);
    whatDrive()->noteBlockId(header.getSeqNum());
    whatDrive()->pRecycler()->noteEraseCount(eraseCount_);

    status = HffsUnusedFlashRecordV1p0(HffsLogicalRawAddr{this, kHffsTypeHdrOffset}).parse();
    if (status == hffsOk) return hffsBlockFree;
    if (status != hffsNotUnused) return status;

    HffsBlockType type = hffsBlockUnread;
    status = HffsBlockTypeHdrV1p0::getType(this, &type);
    if (status != hffsOk) return status;
    HffsBlockTypeHdrV1p0 typeHeader(this);
    status = typeHeader.parse(&length);
    if (status != hffsOk) return status;
    *groupNum = typeHeader.getGroupNum();
    headerSize_ = static_cast<u8>(kHffsGroupAreaOffset);
    map_.newSkipEntry(kHffsTypeHdrOffset, length, &user);
    writePos_ = -1;
    return hffsOk;
}

HffsStatus HffsBlock::identify(HffsBlockType* type, u8* groupNum) {
    *type = hffsBlockUnread;
    u8 headers[kHeadersRead];
    const bool viewed = whatBlockSize() >= kHeadersRead;
    HffsStatus status = viewed ? readBytes(0, kHeadersRead, headers) : hffsOk;
    if (status == hffsOk) {
        if (viewed) headerView_ = HeaderView{this, headers};
        status = parseHeaders(groupNum);
        headerView_ = HeaderView{};
    }
    switch (status) {
        case hffsOk: *type = hffsBlockInGroup; break;
        case hffsBadTypeHeader: *type = hffsBlockStale; break;
        case hffsBadBlockHeader: *type = hffsBlockUnformatted; break;
        case hffsBlockFree: *type = hffsBlockFormattedFree; break;
        default: blockType_ = hffsBlockUnread; return done(status);
    }
    blockType_ = *type;
    return done(hffsOk);
}
