// The start-up rebuild of one group from the records in its blocks.
#include "hffs/hffs_group.h"

namespace {

HffsBlock* nthBlock(HffsBlockList& chain, u32 index) {
    HffsBlock* b = chain.firstItem();
    for (u32 i = 0; b != nullptr && i < index; ++i) b = HffsBlockList::after(b);
    return b;
}

}  // namespace

// One round over the chain, newest block first: each block's records go to the front of the list
// (which so ends oldest first) and the block to the front of the chain (which so ends oldest
// first). *failedIndex = the index of the block that failed the round, -1 when none did.
HffsStatus HffsGroup::collectRecords(i32* failedIndex) {
    HffsBlockList& chain = blocks_.pListOfBlocks();
    const u32 count = chain.itemCount();
    u32 padCount = 0;
    u32 revOffset = 0;
    *failedIndex = -1;
    for (u32 index = 0; index < count; ++index) {
        HffsBlock* block = nthBlock(chain, index);
        HffsStatus status = hffsOk;
        if (index == 0) {
            status = block->locateUnusedFlash();
            if (status == hffsBlockFull) status = hffsOk;
            if (status == hffsOk) {
                status = block->findNewestRecord(&revOffset);
                if (status == hffsNoRecord) return hffsGroupEmpty;
            }
        }
        if (status == hffsOk) {
            status = block->findRecords(&revOffset, records_, padCount);
            if (status == hffsNoRecord || status == hffsBlockFull) status = hffsOk;
            if (status != hffsOk && index != 0) status = hffsGroupNotRebuilt;
        }
        if (status != hffsOk) {
            *failedIndex = static_cast<i32>(index);
            return status;
        }
        padCount = block->whatPadCount();
        HffsBlockListWalker walker(chain);
        walker.locate(block);
        walker.extractCurrent();
        chain.addFront(block);
    }
    return hffsOk;
}

HffsStatus HffsGroup::buildFileSystem() {
    HffsStatus status = hffsFailed;
    bool newestLost = false;
    for (int round = 0; round < 2; ++round) {
        i32 failedIndex = -1;
        status = collectRecords(&failedIndex);
        if (status == hffsOk || status == hffsGroupEmpty) break;
        if (round == 0 && failedIndex == 0) {
            // The newest block cannot be read: it goes, and the group is rebuilt from the rest.
            newestLost = true;
            blocks_.recycleBlock(blocks_.pListOfBlocks().firstItem());
            records_.clear();
            const u32 group = number_ + 1U;
            const i32 error = status;
            hffs_LogErrorMsg(hffsLogNewestBlockLost, &group, &error);
            status = hffsFailed;
            continue;
        }
        if (round == 1) newestLost = false;
        break;
    }
    HffsRecordCoreV1p0* newest = nullptr;
    if (status == hffsOk) {
        for (LiteListNode* n = records_.LiteList::firstItem(); n != nullptr; n = n->next) {
            HffsRecordCoreV1p0* r = LiteLinkedList<HffsRecordCoreV1p0>::toItem(n);
            if (r->whatType() != hffsRecordNone) newest = r;  // dead-tail mappings are not on flash
        }
        if (newest != nullptr) {
            blocks_.setNewestRecAddr(newest->logicalRawAddr());
        } else {
            status = hffsGroupNotRebuilt;
        }
    }
    if (status == hffsOk) {
        initialRecords_ = records_.itemCount();
        status = parseRecords(records_);
    }
    if (status == hffsOk) status = leaveOutTornTail(*newest);
    if (status == hffsOk) {
        if (newestFile_ == nullptr) {
            status = hffsGroupEmpty;
        } else {
            const u32 modified = drive_->getModifyTime(number_);
            newestFile_->setWriteTime(modified != 0 ? modified : newestFile_->createTime());
            status = completeNewestFile();
        }
    }
    if (status == hffsNoFlashAvailable) status = hffsOk;
    if (status == hffsOk) {
        u32 size = 0;
        status = blocks_.computeUserSizeFrom(newestFile_->fileStartLoc(), &size);
        newestFile_->setFileSize(size);
    }
    if (!drive_->diagsRequired()) records_.clear();
    if (status != hffsOk && status != hffsGroupEmpty) status = newestLost ? hffsNewestBlockLost : hffsGroupNotRebuilt;
    buildStatus_ = status;
    return status;
}

// No user data can follow the newest record when the newest file is complete (only records come
// after its end record), nor lie first in a block that began with a dead tail's pad (a record that
// did not fit went there). Whatever was programmed there is a record a power cut ended.
HffsStatus HffsGroup::leaveOutTornTail(const HffsRecordCoreV1p0& newest) {
    HffsBlock* last = blocks_.pListOfBlocks().lastItem();
    if (last == nullptr) return hffsOk;
    const HffsLogicalRawAddr at = newest.logicalRawAddr();
    const bool inLast = at.block == last;
    if ((newestFile_ != nullptr && newestFile_->completed()) || (!inLast && last->whatPadCount() > 0)) {
        last->noteTornTail(inLast ? static_cast<u32>(at.offset) + newest.whatLength() : last->whatHeaderSize());
    }
    return last->mapTornTail();
}

HffsStatus HffsGroup::parseRecords(LiteLinkedList<HffsRecordCoreV1p0>& records) {
    HffsStatus status = hffsOk;
    HffsBlock* firstStart = nullptr;
    for (LiteListNode* n = records.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsRecordCoreV1p0* record = LiteLinkedList<HffsRecordCoreV1p0>::toItem(n);
        HffsBlock* block = record->logicalRawAddr().block;
        if (record->whatType() == hffsRecordFileStart && firstStart == nullptr) firstStart = block;
        // A deletion may already have handed this record's block back.
        if (!blocks_.contains(block)) continue;
        status = record->parse(this);
        if (status == hffsTruncatedRecord) status = hffsOk;
    }
    // Blocks older than the oldest file start only hold data of files deleted before.
    if (firstStart != nullptr) blocks_.recycleEarlierBlocks(firstStart, false);
    return status;
}
