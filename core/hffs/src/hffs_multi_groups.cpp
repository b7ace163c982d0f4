// The drive's groups: found or made by number, rebuilt at start-up, and the file and directory
// operations that first pick the group of a path.
#include <cstdio>

#include "hffs/hffs_group.h"

HffsMultiGroups::~HffsMultiGroups() { groups_.clear(); }

HffsGroup* HffsMultiGroups::locateGroup(u8 number) {
    for (LiteListNode* n = groups_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsGroup* g = LiteLinkedList<HffsGroup>::toItem(n);
        if (g->whatGroupNum() == number) return g;
    }
    return nullptr;
}

// hffsGroupCreated is a success that tells the caller the group is new: createFile() and makeDir()
// then call init(), while blocks found at start-up go in without it. The list holds the new group
// from here on.
HffsStatus HffsMultiGroups::locateElseAddGroup(u8 number, HffsGroup** group) {
    *group = nullptr;
    // 30 and above is no group: every per-group table stops at 30.
    if (number >= kMaxGroups) return hffsFailed;
    *group = locateGroup(number);
    if (*group != nullptr) return hffsOk;
    *group = new (std::nothrow) HffsGroup(number, drive_);
    if (*group == nullptr) return hffsNoMemory;
    groups_.add(*group);
    return hffsGroupCreated;
}

// The group is emptied before it is deleted from the list. The pointer must not be used
// afterwards.
void HffsMultiGroups::dropGroup(HffsGroup* group) {
    group->empty();
    LiteLinkedListWalker<HffsGroup> walker(groups_);
    if (walker.locate(group) != nullptr) walker.deleteCurrent();
}

// Start-up path: the first block seen with a number creates its group. A number out of range is
// returned as an error before the block is handed to anyone.
HffsStatus HffsMultiGroups::addBlockToItsGroup(HffsBlock* block, u8 number) {
    HffsGroup* group = nullptr;
    const HffsStatus status = locateElseAddGroup(number, &group);
    if (status != hffsOk && status != hffsGroupCreated) return status;
    return group->acceptBlock(block);
}

// Rebuilds each group after all blocks have been given out by addBlockToItsGroup(). A group that
// fails does not stop the others; the result is the first status that was not hffsOk.
HffsStatus HffsMultiGroups::buildFileSystem() {
    initialRecords_ = 0;
    HffsStatus result = hffsOk;
    LiteLinkedListWalker<HffsGroup> walker(groups_);
    HffsGroup* group = walker.first();
    while (group != nullptr) {
        HffsStatus status = group->buildFileSystem();
        // Has to be added before the group may be deleted below.
        initialRecords_ += group->numInitialRecords();
        // A group that lost just its newest block still has usable older files and stays, though
        // the loss is reported in the result.
        if (status == hffsOk || status == hffsNewestBlockLost) {
            group = walker.next();
        } else {
            if (status != hffsGroupEmpty) {
                // The log counts groups from 1, so group 0 appears as 1.
                const u32 number = group->whatGroupNum() + 1U;
                const i32 error = status;
                hffs_LogErrorMsg(hffsLogAllDataLost, &number, &error);
            } else {
                // An empty group is dropped like a failed one, but is no error and must not show
                // in the result.
                status = hffsOk;
            }
            group->empty();
            // deleteCurrent() already yields the following group; calling next() as well would
            // skip one.
            group = walker.deleteCurrent();
        }
        if (result == hffsOk) result = status;
    }
    return result;
}

HffsStatus HffsMultiGroups::emptyAllGroups() {
    while (HffsGroup* g = groups_.firstItem()) dropGroup(g);
    return hffsOk;
}

// Creates the file in the group its path names, making that group if need be.
HffsStatus HffsMultiGroups::createFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir) {
    *file = nullptr;
    *dir = nullptr;
    u8 number = HffsPathname::kNoGroup;
    HffsStatus status = path.whatGroupNum(&number);
    if (status != hffsOk) return status;
    HffsGroup* group = nullptr;
    status = locateElseAddGroup(number, &group);
    const bool created = status == hffsGroupCreated;
    if (created) {
        group->init();
    } else if (status != hffsOk) {
        return status;
    }
    status = group->createFile(path, file, dir);
    // A group made just for this file goes again when the creation fails; one that existed before
    // is kept.
    if (status != hffsOk && created) dropGroup(group);
    return status;
}

// When the deletion leaves the group empty, the group goes too, and the caller sees plain success.
HffsStatus HffsMultiGroups::deleteFile(const HffsPathname& path) {
    u8 number = HffsPathname::kNoGroup;
    HffsStatus status = path.whatGroupNum(&number);
    if (status != hffsOk) return status;
    HffsGroup* group = number < kMaxGroups ? locateGroup(number) : nullptr;
    if (group == nullptr) return hffsGroupNotFound;
    status = group->deleteFile(path);
    if (status == hffsGroupEmpty) {
        dropGroup(group);
        return hffsOk;
    }
    return status;
}

// With a valid group number only that group is searched, and *group can be set although the
// directory is not found, so callers have to test both results.
HffsDirectory* HffsMultiGroups::locateDir(const HffsPathname& path, HffsGroup** group) {
    *group = nullptr;
    u8 number = HffsPathname::kNoGroup;
    if (path.whatGroupNum(&number) != hffsOk) return nullptr;
    if (number < kMaxGroups) {
        *group = locateGroup(number);
        return *group != nullptr ? (*group)->locateDir(path) : nullptr;
    }
    // The path names no single group, so the first group that knows the directory wins.
    for (LiteListNode* n = groups_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsGroup* g = LiteLinkedList<HffsGroup>::toItem(n);
        if (HffsDirectory* dir = g->locateDir(path)) {
            *group = g;
            return dir;
        }
    }
    return nullptr;
}

// A directory that does not exist counts as removed. As with deleteFile(), a group left empty is
// dropped and reported as success.
HffsStatus HffsMultiGroups::removeDir(const HffsPathname& path) {
    HffsGroup* group = nullptr;
    HffsDirectory* dir = locateDir(path, &group);
    if (group == nullptr || dir == nullptr) return hffsOk;
    const HffsStatus status = group->removeDirRuntime(dir);
    if (status != hffsGroupEmpty) return status;
    dropGroup(group);
    return hffsOk;
}

// Unlike createFile() it reports failure only as a null pointer, whether the path, the memory or
// the group itself was the cause.
HffsDirectory* HffsMultiGroups::makeDir(const HffsPathname& path) {
    u8 number = HffsPathname::kNoGroup;
    if (path.whatGroupNum(&number) != hffsOk || number >= kMaxGroups) return nullptr;
    HffsGroup* group = nullptr;
    const HffsStatus status = locateElseAddGroup(number, &group);
    // A new group has to be initialised before its first directory is made.
    if (status == hffsGroupCreated) group->init();
    if (status != hffsOk && status != hffsGroupCreated) return nullptr;
    return group->makeDir(path);
}

// Searches one group if the path names a valid number and all of them otherwise. Both results are
// cleared again after a fruitless search, so they are null whatever a group wrote into them.
HffsStatus HffsMultiGroups::locateFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir) {
    *file = nullptr;
    *dir = nullptr;
    u8 number = HffsPathname::kNoGroup;
    const HffsStatus status = path.whatGroupNum(&number);
    if (status != hffsOk) return status;
    for (LiteListNode* n = groups_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsGroup* g = LiteLinkedList<HffsGroup>::toItem(n);
        if (number < kMaxGroups && g->whatGroupNum() != number) continue;
        if (g->locateFile(path, file, dir) == hffsOk) return hffsOk;
    }
    *file = nullptr;
    *dir = nullptr;
    return hffsFileNotFound;
}

// Stops at the first group whose dump fails; the total line appears only when all of them
// succeeded.
HffsStatus HffsMultiGroups::dumpBlockDiagsAllGroups(std::FILE* file) {
    u32 total = 0;
    for (LiteListNode* n = groups_.LiteList::firstItem(); n != nullptr; n = n->next) {
        u32 count = 0;
        const HffsStatus status = LiteLinkedList<HffsGroup>::toItem(n)->dumpBlockDiags(file, &count);
        total += count;
        if (status != hffsOk) return status;
    }
    return std::fprintf(file, "\nTotal number of blocks in groups: %lu", static_cast<unsigned long>(total)) < 0
               ? hffsDiagsFailed
               : hffsOk;
}

// With a null file the summary line is left out and the call serves to count files. *count is kept
// up to date as it goes, so after an error it holds the sum so far.
HffsStatus HffsMultiGroups::dumpFileDiags(std::FILE* file, u32* count) {
    *count = 0;
    for (LiteListNode* n = groups_.LiteList::firstItem(); n != nullptr; n = n->next) {
        u32 files = 0;
        const HffsStatus status = LiteLinkedList<HffsGroup>::toItem(n)->dumpFileDiags(file, &files);
        *count += files;
        if (status != hffsOk) return status;
    }
    if (file != nullptr && std::fprintf(file, "\nTotal number of files found in all groups: %lu",
                                        static_cast<unsigned long>(*count)) < 0) {
        return hffsDiagsFailed;
    }
    return hffsOk;
}

// Prints group by group in list order, with no total, and gives up at the first failure.
HffsStatus HffsMultiGroups::dumpRecordDiagsAllGroups(std::FILE* file) {
    for (LiteListNode* n = groups_.LiteList::firstItem(); n != nullptr; n = n->next) {
        const HffsStatus status = LiteLinkedList<HffsGroup>::toItem(n)->dumpRecordDiags(file);
        if (status != hffsOk) return status;
    }
    return hffsOk;
}
