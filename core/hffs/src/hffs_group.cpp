// One group: file ids, creating and deleting files, and what its records ask of it.
#include <cstdio>
#include <memory>

#include "hffs/hffs_group.h"
#include "hffs/hffs_recycler.h"

HffsGroup::HffsGroup(u8 number, HffsGroupDriveServices* drive) : drive_(drive), number_(number) {
    blocks_.setParentGroup(this);
}

HffsGroup::~HffsGroup() {
    // Records can hold plain pointers to files, so they go before the files do.
    records_.clear();
    dirs_.removeAllRuntimes();
}

// Id 0 is never issued. After 0xFFFFFFFF the counter wraps to 0, and the next call turns that into
// 1.
u32 HffsGroup::nextFileId() {
    if (nextFileId_ == 0) nextFileId_ = 1;
    return nextFileId_++;
}

// Takes back the id issued last, so it must only follow an issue. After id 1 the counter stands at
// 2 and goes back through 1 to 0, which nextFileId() again turns into 1.
void HffsGroup::previousFileId() {
    --nextFileId_;
    if (nextFileId_ == 1) --nextFileId_;
}

// With ids noted in the order of writing, the counter follows them over the wrap too: 0xFFFFFFFF
// sets it to 0, and id 1 then raises it to 2.
void HffsGroup::noteFileId(u32 id) {
    if (nextFileId_ <= id) nextFileId_ = id + 1;
}

HffsFile* HffsGroup::oldestFile(HffsDirectory** dir) {
    // Age counts back from the next id to be issued, so it stays right across the wrap.
    const u32 next = nextFileId_ == 0 ? 1 : nextFileId_;
    HffsFile* oldest = nullptr;
    *dir = nullptr;
    for (LiteListNode* n = dirs_.dirs().LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsDirectory* d = LiteLinkedList<HffsDirectory>::toItem(n);
        HffsFile* f = d->firstFile();
        // Unsigned subtraction gives the age: with next = 3, id 0xFFFFFFFE has age 5 and id 2 has
        // age 1, so the former is older though its number is larger. Only the first file of each
        // directory is compared, which requires the directories to list their oldest file first.
        if (f != nullptr && (oldest == nullptr || next - f->fileId() > next - oldest->fileId())) {
            oldest = f;
            *dir = d;
        }
    }
    return oldest;
}

HffsFile* HffsGroup::nextFileAfter(const HffsFile* file) {
    // The next file id that is still listed; ids are handed out in order and skip 0.
    const u32 end = nextFileId_ == 0 ? 1 : nextFileId_;
    u32 misses = 0;
    // With ids 5 and 9 listed and 10 next, a search from 5 misses 6, 7 and 8 and returns 9. It
    // gives up at the next id to be issued or after a full lap back to its start.
    for (u32 candidate = checkNextFileId(file->fileId()); candidate != end && candidate != file->fileId();
         candidate = checkNextFileId(candidate)) {
        HffsFile* next = nullptr;
        HffsDirectory* dir = nullptr;
        if (dirs_.locateFileId(candidate, &next, &dir) == hffsOk) return next;
        // Gaps in the ids can be long, so the search pauses at every eighth miss.
        if (++misses % 8 == 0) pauseTime(20);
    }
    return nullptr;
}

HffsStatus HffsGroup::completeNewestFile() {
    return newestFile_ != nullptr ? newestFile_->requestCompletion(this) : hffsOk;
}

void HffsGroup::setModifyTime(u32 time) { drive_->setModifyTime(number_, time); }

HffsStatus HffsGroup::buildFile(const char* directory, const char* fileName, u8 rootLength, HffsFile** file) {
    HffsDirectory* dir = nullptr;
    const HffsStatus status = dirs_.buildFile(directory, fileName, rootLength, file, &dir, this);
    if (status == hffsOk) newestFile_ = *file;
    return status;
}

HffsFile* HffsGroup::locateFileId(u32 id) {
    HffsFile* file = nullptr;
    HffsDirectory* dir = nullptr;
    dirs_.locateFileId(id, &file, &dir);
    return file;
}

// Completes the newest file first, so its end record lies before the new start record. If that
// file is still being written, hffsFileBusy comes back and nothing is created.
HffsStatus HffsGroup::createFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir) {
    *file = nullptr;
    *dir = nullptr;
    HffsStatus status = completeNewestFile();
    if (status != hffsOk) return status;
    status = dirs_.createFile(path, file, dir, this);
    if (status != hffsOk) return status;
    std::unique_ptr<HffsFileStartRecordV1p0> record(
        currentRecordFactory().makeFileStartRecord(*file, (*dir)->dirName()));
    status = record ? record->writeRecord(this) : hffsNoMemory;
    if (status == hffsOk) {
        newestFile_ = *file;
        return hffsOk;
    }
    // Without a start record in flash the file would not be found again at a start-up, so its
    // object is withdrawn and the caller gets null pointers.
    dirs_.removeFileRuntime(*dir, *file, false);
    *file = nullptr;
    *dir = nullptr;
    return status;
}

// Frees the blocks that hold nothing of any later file. The newest file has no successor, so the
// whole group is emptied. hffsGroupEmpty then tells the caller that its file pointer is no longer
// valid.
HffsStatus HffsGroup::recycleBlocksUpToNextFile(HffsFile* file) {
    if (file == newestFile_) {
        empty();
        return hffsGroupEmpty;
    }
    HffsFile* next = nextFileAfter(file);
    if (next == nullptr) return hffsFileNotFound;
    // The block in which the next file starts stays, even when the deleted file's data ends in it.
    return blocks_.recycleEarlierBlocks(next->fileStartLoc().block, false);
}

HffsStatus HffsGroup::removeFileRuntime(HffsDirectory* dir, HffsFile* file, bool checkOldest) {
    // Compared before the removal, because the object may not exist afterwards. newestFile_ is
    // then cleared unless the directory was not found, so that it cannot point at a removed file.
    const bool wasNewest = file == newestFile_;
    const HffsStatus status = dirs_.removeFileRuntime(dir, file, checkOldest);
    if (wasNewest && status != hffsDirNotFound) newestFile_ = nullptr;
    return status;
}

// The file must be in the group. With ids 3, 4 and 5, removing 4 takes 3 first, then 4, and leaves
// 5. For a file that is not listed the loop would remove every file before reporting
// hffsFileNotFound.
HffsStatus HffsGroup::removeFileRuntime(HffsFile* file) {
    // Its blocks up to the next file have gone: every older file of the group goes with it.
    for (;;) {
        HffsDirectory* dir = nullptr;
        HffsFile* oldest = oldestFile(&dir);
        if (oldest == nullptr) return hffsFileNotFound;
        const HffsStatus status = removeFileRuntime(dir, oldest, false);
        if (oldest == file || status != hffsOk) return status;
    }
}

HffsStatus HffsGroup::empty() {
    const HffsStatus status = dirs_.removeAllRuntimes();
    // The blocks are given up only when no file object refers to them any more.
    if (status == hffsOk) blocks_.recycleAllBlocks();
    newestFile_ = nullptr;
    return status;
}

// Space is given back from the oldest end, so every file older than the named one is deleted
// before it: deleting C of A, B, C removes A and B too. An error on the way stops the loop, and
// the files deleted until then stay deleted.
HffsStatus HffsGroup::deleteFile(const HffsPathname& path) {
    HffsFile* file = nullptr;
    HffsDirectory* dir = nullptr;
    HffsStatus status = dirs_.locateFile(path, &file, &dir);
    if (status != hffsOk) return status;
    for (bool announced = false;;) {
        HffsDirectory* oldestDir = nullptr;
        HffsFile* oldest = oldestFile(&oldestDir);
        if (oldest == file) break;
        if (!announced) {
            std::printf("\nHFFS - DELETING A FILE THAT IS NOT THE OLDEST: %s !", file->fileName());
            hffs_LogErrorMsg(hffsLogDeletedNonOldest, nullptr, nullptr);
            announced = true;
        }
        // Printed before the deletion, which destroys the name together with the file object.
        std::printf("\nHFFS - Implicit delete of file: %s!", oldest->fileName());
        status = deleteOldest(oldestDir, oldest);
        if (status != hffsOk) return status;
    }
    return deleteOldest(dir, file);
}

// Marks the deletion in flash first, then recycles the blocks, then drops the file object. The
// mark is an overwrite in the start record where the drive allows that, else a file attributes
// record with the deleted attribute. An error in marking leaves blocks and object in place.
HffsStatus HffsGroup::deleteOldest(HffsDirectory* dir, HffsFile* file) {
    HffsStatus status = hffsOk;
    if (drive_->overwriteToZeroAllowed()) {
        // The mark goes only into a block this chain still holds.
        if (!blocks_.contains(file->rawDeleteLoc().block)) return hffsNotInChain;
        status = file->deleteInFlash();
        if (status != hffsOk) return status;
    } else {
        if (file->readOnly()) return hffsReadOnly;
        std::unique_ptr<HffsFileAttribRecordV1p0> record(currentRecordFactory().makeFileAttribRecord(file));
        if (!record) return hffsNoMemory;
        status = record->writeRecord(this, true);
        // If the recycling reports hffsGroupEmpty, the file object is already destroyed and must
        // not be removed a second time.
        if (status == hffsNoFlashAvailable) {
            // No block can come at all: the file's own blocks go back (never the next file's start),
            // and the unit restarts.
            if (recycleBlocksUpToNextFile(file) != hffsGroupEmpty) removeFileRuntime(dir, file, false);
            hffs_LogErrorMsg(hffsLogNoSpareBlock, nullptr, nullptr);
            pauseTime(5000);
            hffs_CriticalError();
            return hffsNotOldest;
        }
        if (status != hffsOk) return status;
    }
    status = recycleBlocksUpToNextFile(file);
    // Also taken for hffsGroupEmpty, when the deleted file was the newest: empty() has then
    // removed the objects, and `file` must not be used again.
    if (status != hffsOk) return status;
    return removeFileRuntime(dir, file, true);
}

// The count is set before the stream is tested, so a caller passing null still gets it along with
// hffsDiagsFailed. Groups are numbered from 0 inside and printed from 1.
HffsStatus HffsGroup::dumpBlockDiags(std::FILE* file, u32* count) {
    *count = blocks_.blockCount();
    if (file == nullptr) return hffsDiagsFailed;
    const HffsLogicalRawAddr newest = blocks_.pNewestRecAddr();
    const unsigned group = number_ + 1U;
    const auto blocks = static_cast<unsigned long>(*count);
    const int printed =
        newest.block != nullptr
            ? std::fprintf(file,
                           "\n*** Group %u, Stat=%d, NumBlks=%lu\nNewestRecBlockSeq=%08lX,  NewestRecOffset=%08lX",
                           group, buildStatus_, blocks, static_cast<unsigned long>(newest.block->whatGroupSeqNum()),
                           static_cast<unsigned long>(static_cast<u32>(newest.offset)))
            : std::fprintf(file, "\n*** Group %u, Stat=%d, NumBlks=%lu\nNo information available about newest record!",
                           group, buildStatus_, blocks);
    if (printed < 0) return hffsDiagsFailed;
    for (HffsBlock* b = blocks_.pListOfBlocks().firstItem(); b != nullptr; b = HffsBlockList::after(b)) {
        const HffsStatus status = b->dumpBlockDiags(file);
        if (status != hffsOk) return status;
    }
    return hffsOk;
}

HffsStatus HffsGroup::dumpFileDiags(std::FILE* file, u32* count) {
    // Unlike the other dumps, a null stream is handed on to the directories with the count pointer
    // and is not refused here.
    if (file == nullptr) return dirs_.dumpFileDiags(nullptr, count);
    if (std::fprintf(file, "\nGroup: %u", number_ + 1U) < 0) return hffsDiagsFailed;
    const HffsStatus status = dirs_.dumpFileDiags(file, count);
    if (status != hffsOk) return status;
    return std::fprintf(file, "\n  Number of files found: %lu", static_cast<unsigned long>(*count)) < 0
               ? hffsDiagsFailed
               : hffsOk;
}

HffsStatus HffsGroup::dumpRecordDiags(std::FILE* file) {
    if (file == nullptr) return hffsDiagsFailed;
    if (std::fprintf(file, "\n\n*** HFFS Records for Group %u:-", number_ + 1U) < 0) return hffsDiagsFailed;
    for (LiteListNode* n = records_.LiteList::firstItem(); n != nullptr; n = n->next) {
        // The group goes along so that each record can look up its file by id.
        const HffsStatus status = LiteLinkedList<HffsRecordCoreV1p0>::toItem(n)->dumpRecordDiags(file, this);
        if (status != hffsOk) return status;
    }
    return hffsOk;
}
