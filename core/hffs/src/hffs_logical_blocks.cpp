// The chain of blocks of one group: start-up ordering, fresh and recycled blocks, appending records
// and data, reading data back and measuring it.
#include <algorithm>

#include "hffs/hffs_group.h"
#include "hffs/hffs_recycler.h"

HffsGroupDriveServices* HffsLogicalBlocks::drive() const { return group_->pDrive(); }

// 0xFF stands for a chain that belongs to no group.
u8 HffsLogicalBlocks::whatGroupNum() const { return group_ != nullptr ? group_->whatGroupNum() : 0xFF; }

// Keeps nextSeq_ above each number seen: with nextSeq_ at 5, block 7 moves it to 8, while block 3
// changes nothing.
void HffsLogicalBlocks::noteBlockId(u32 seq) {
    if (nextSeq_ <= seq) nextSeq_ = seq + 1;
}

// Compares addresses only and never looks into the block passed in, so it can be asked about a
// block that has already left the chain.
bool HffsLogicalBlocks::contains(const HffsBlock* block) const {
    if (block == nullptr) return false;
    for (const HffsBlock* b = chain_.firstItem(); b != nullptr; b = HffsBlockList::after(b)) {
        if (b == block) return true;
    }
    return false;
}

// Distance in raw bytes from the start of the newest record to the end of the last block, for a
// chain ordered oldest first. With blocks of 0x20000 bytes, a record at 0x1F000 and one block
// after it, that is 0x1000 + 0x20000 = 0x21000. Returns 0 when there is no newest record or its
// block is not in the chain.
u32 HffsLogicalBlocks::whatRevRawOffset() const {
    if (newest_.block == nullptr || newest_.offset < 0) return 0;
    u32 back = 0;
    bool found = false;
    for (const HffsBlock* b = chain_.firstItem(); b != nullptr; b = HffsBlockList::after(b)) {
        if (b == newest_.block) {
            found = true;
            back = b->whatBlockSize() - static_cast<u32>(newest_.offset);
        } else if (found) {
            back += b->whatBlockSize();
        }
    }
    return found ? back : 0;
}

// Start-up insertion, highest sequence number first: into 9, 7, 4 a block numbered 8 goes between
// 9 and 7. This is the newest-first order that HffsGroup::collectRecords() starts from and then
// turns round; the appending and measuring methods below need the turned order.
HffsStatus HffsLogicalBlocks::acceptBlock(HffsBlock* block) {
    block->useThisParentSet(this);
    const u32 seq = block->whatGroupSeqNum();
    noteBlockId(seq);
    HffsBlockListWalker walker(chain_);
    while (walker.nextItem() != nullptr && walker.nextItem()->whatGroupSeqNum() > seq) {
        walker.next();
    }
    walker.insertHere(block);
    return hffsOk;
}

// Gets a block from the recycler, appends it and formats it for this group. padCount is the size
// of the dead tail left in the block before it, or 0 when there is none. *block is set only on
// full success.
HffsStatus HffsLogicalBlocks::freshBlock(HffsBlock** block, u32 padCount) {
    *block = nullptr;
    HffsBlock* b = nullptr;
    const HffsStatus status = drive()->pRecycler()->requestBlock(&b, lastRecycled_);
    if (status != hffsOk) return status;
    // The block joins the chain before it is formatted, so that whatRevRawOffset() already counts
    // its whole size in the distance handed to formatForGroup().
    chain_.add(b);
    const HffsStatus formatted = b->formatForGroup(this, whatRevRawOffset(), padCount);
    if (formatted != hffsOk) return formatted;
    *block = b;
    return hffsOk;
}

// Takes the block out of the chain, cuts its link to this parent and only then gives it to the
// recycler. lastRecycled_ remembers it for the next requestBlock().
HffsStatus HffsLogicalBlocks::recycleBlock(HffsBlock* block) {
    // A newest record in this block is about to vanish, so its address is forgotten and
    // whatRevRawOffset() returns 0 until another one is set.
    if (newest_.block == block) newest_ = HffsLogicalRawAddr{};
    HffsBlockListWalker walker(chain_);
    if (block == nullptr || walker.locate(block) == nullptr) return hffsNotInChain;
    walker.extractCurrent();
    block->useThisParentSet(nullptr);
    const HffsStatus status = drive()->pRecycler()->addStaleBlock(block);
    lastRecycled_ = block;
    return status;
}

// Hands back blocks from the old end of the chain until the given one is first. The check for
// membership comes before the loop because the loop stops only on meeting that block.
HffsStatus HffsLogicalBlocks::recycleEarlierBlocks(HffsBlock* block, bool inclusive) {
    if (!contains(block)) return hffsNotInChain;
    while (chain_.firstItem() != block) {
        const HffsStatus status = recycleBlock(chain_.firstItem());
        if (status != hffsOk) return status;
    }
    return inclusive ? recycleBlock(block) : hffsOk;
}

// recycleBlock() unlinks the block before the recycler sees it, so the loop ends even if a
// hand-over fails. The result is hffsOk in either case.
HffsStatus HffsLogicalBlocks::recycleAllBlocks() {
    while (HffsBlock* b = chain_.firstItem()) recycleBlock(b);
    return hffsOk;
}

// Counts the user bytes between two addresses, leaving out headers and records. From offset 100 in
// a block with 1000 user bytes, across one with 800, to offset 50 in the next: 900 + 800 + 50 =
// 1750. The end has to lie at or after the start in chain order.
HffsStatus HffsLogicalBlocks::computeUserSize(HffsLogicalUserAddr from, HffsLogicalUserAddr to, u32* size) {
    *size = 0;
    HffsBlockListWalker walker(chain_);
    if (from.block == nullptr || walker.locate(from.block) == nullptr) return hffsAddrNotInChain;
    if (from.block == to.block) {
        if (to.offset < from.offset) return hffsNoBlock;
        *size = to.offset - from.offset;
        return hffsOk;
    }
    u32 user = 0;
    HffsStatus status = from.block->whatUserSize(&user);
    if (status != hffsOk) return status;
    // Signed and 64 bits wide, so a start offset beyond the block's user bytes makes the sum
    // negative instead of wrapping; the total is tested for that at the end.
    i64 sum = i64{user} - from.offset;
    for (HffsBlock* b = walker.next(); b != to.block; b = walker.next()) {
        // The chain ended without meeting the end block, which is then either foreign or older
        // than the start.
        if (b == nullptr) return hffsAddrNotInChain;
        status = b->whatUserSize(&user);
        if (status != hffsOk) return status;
        sum += user;
    }
    sum += to.offset;
    if (sum < 0) return hffsNoBlock;
    *size = static_cast<u32>(sum);
    return hffsOk;
}

// Measures up to the last user byte of the last block, for a file whose end is not known, such as
// the newest one during the rebuild.
HffsStatus HffsLogicalBlocks::computeUserSizeFrom(HffsLogicalUserAddr from, u32* size) {
    *size = 0;
    HffsBlock* last = chain_.lastItem();
    if (last == nullptr) return hffsAddrNotInChain;
    u32 user = 0;
    const HffsStatus status = last->whatUserSize(&user);
    if (status != hffsOk) return status;
    return computeUserSize(from, HffsLogicalUserAddr{last, user}, size);
}

// Appends a record whole: first in the last block and, if it does not fit there, once more in a
// fresh one. The buffer is changed on each attempt, because the record's core holds values that
// depend on where it lands.
HffsStatus HffsLogicalBlocks::nonUserWrite(u8* buffer, u32 length, HffsRecordCoreV1p0* record,
                                           HffsLogicalUserAddr* where) {
    if (record == nullptr) return hffsFailed;
    const bool fileStart = record->whatType() == hffsRecordFileStart;
    // No new file is started while free blocks are short; ends and deletions still go through.
    if (fileStart && drive()->checkRecycler() == hffsTooFewBlocks) return hffsTooFewBlocks;
    HffsStatus status = hffsOk;
    HffsBlock* block = chain_.lastItem();
    if (block == nullptr) {
        status = freshBlock(&block, 0);
        if (status != hffsOk) return status;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Padding and back distance are both worked out anew for the block at hand, and before the
        // core goes into the buffer; a core kept from the first attempt would describe the wrong
        // place.
        status = block->setWriteAlignPadCount(kHffsCoreSize);
        if (status != hffsOk) return status;
        record->setWriteAlignPadCount(block->getWriteAlignPadCount());
        record->writeCoreToBuffer(buffer, whatRevRawOffset());
        i32 raw = -1;
        u32 skipped = 0;
        status = block->nonUserWrite(buffer, length, &raw, &skipped, where);
        if (status == hffsOk) {
            // Set only after a successful write, so the back distance of the next record leads to
            // one that is really on flash.
            newest_ = HffsLogicalRawAddr{block, raw};
            return hffsOk;
        }
        // Only a full block earns the second attempt. A record that does not fit a fresh block
        // either ends with hffsBlockFull.
        if (status != hffsBlockFull || attempt == 1) return status;
        // The rest of the block is a dead tail; the fresh block carries its size.
        status = freshBlock(&block, skipped);
        if (status != hffsOk) return status;
        // Taking the fresh block may itself have used up the reserve, so a file start is tested
        // again.
        if (fileStart && drive()->checkRecycler() == hffsTooFewBlocks) return hffsTooFewBlocks;
    }
    return status;
}

// Reads across block borders, with from.offset counted in user bytes.
HffsStatus HffsLogicalBlocks::userDataRead(u8* buffer, HffsLogicalUserAddr from, u32 length) {
    HffsBlockListWalker walker(chain_);
    if (from.block == nullptr || walker.locate(from.block) == nullptr) return hffsNotInChain;
    u32 offset = from.offset;
    u32 remaining = length;
    for (HffsBlock* b = walker.current(); b != nullptr && remaining > 0; b = walker.next()) {
        u32 user = 0;
        HffsStatus status = b->whatUserSize(&user);
        if (status != hffsOk) return status;
        // An offset past this block's user bytes carries over: 1200 in a block with 1000 becomes
        // 200 in the next. Blocks without user bytes are passed over in the same way.
        if (offset >= user) {
            offset -= user;
            continue;
        }
        const u32 count = std::min(remaining, user - offset);
        u32 left = count;
        status = b->readUserBytes(buffer + (length - remaining), offset, &left);
        if (status != hffsOk) return status;
        // readUserBytes() leaves in left what it did not deliver, so the difference is what
        // arrived. A short read ends the loop, since going on would leave a gap in the buffer.
        remaining -= count - left;
        if (left != 0) break;
        offset = 0;
    }
    // Fewer bytes than asked for is a failure, even though the start of the buffer has been
    // filled.
    return remaining > 0 ? hffsReadFailed : hffsOk;
}

// Writes as much as it can. *written is right on failure too, so a caller can tell how far the
// data got.
HffsStatus HffsLogicalBlocks::userDataWrite(const u8* buffer, u32 length, u32* written) {
    *written = 0;
    u32 remaining = length;
    HffsStatus status = hffsOk;
    HffsBlock* block = chain_.lastItem();
    if (block == nullptr) status = freshBlock(&block, 0);
    while (status == hffsOk && remaining > 0) {
        // Asked again before each piece, because each fresh block draws on the free ones; any
        // answer but hffsOk stops the write.
        status = drive()->checkRecycler();
        if (status != hffsOk) break;
        u32 left = remaining;
        status = block->writeBytes(buffer + (length - remaining), &left, -1, false);
        remaining = left;
        // Data, unlike a record, may be split, so it fills the block to its end and leaves no dead
        // tail: the pad count is 0. HffsGroup::leaveOutTornTail() relies on a count above 0
        // meaning that a record moved on.
        if (status == hffsBlockFull) status = freshBlock(&block, 0);
    }
    *written = length - remaining;
    return status;
}
