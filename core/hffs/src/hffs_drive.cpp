// The history drive: sorting the blocks at start-up, start-up itself, format, and the path and
// descriptor operations.
#include "hffs/hffs_drive.h"

#include <cstring>
#include <memory>
#include <new>

#include "hffs/hffs_encoding.h"
#include "hffs/hffs_pathname.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The lock is taken here and stays held until initialise() succeeds, so calls from other tasks
// that enter through HffsSema4Guard wait until the drive is usable. The recycler is given its
// pointer to this drive last, once the names and the lock are in place.
HffsDrive::HffsDrive(HffsNonVolRam* nvRam, const char* rootAlias, const char* volumeName, u8 recyclerPriority,
                     u16 recyclerStack, bool diagsRequired)
    : nvRam_(nvRam), diagsRequired_(diagsRequired), writeTime_(hffs::timeNow()) {
    groups_.useThisParentDrive(this);
    if (rootAlias != nullptr) HffsPathname::pathCopy(rootAlias_, rootAlias, kNameSize);
    if (volumeName != nullptr) HffsPathname::pathCopy(volume_, volumeName, kNameSize);
    // A volume name that is only a separator becomes an empty one, which makes preparePathname()
    // skip the prefix test and pass paths on with nothing stripped.
    if (isSeparator(volume_[0]) && volume_[1] == '\0') volume_[0] = '\0';
    if (!lock_.created()) hffs_CriticalError();
    lock_.acquire();  // until a start-up succeeds
    recycler_.init(recyclerPriority, recyclerStack, this);
}

// The recycler task is stopped first because it was given a pointer to this drive. The lock is
// released only if no start-up did so: initialise() sets usable_ just before its own release.
HffsDrive::~HffsDrive() {
    recycler_.killTask();
    if (!usable_) lock_.release();
}

// ---- Start-up ----

void HffsDrive::noteBlockId(u32 id) {
    // Keeps nextBlockId_ above the ids noted so far, in whatever order they come: starting from 0,
    // ids 4, 9 and 7 leave it at 5, 10 and 10.
    if (nextBlockId_ <= id) nextBlockId_ = id + 1;
}

// Widens the highest and lowest erase counts without a lock. A failed exchange reloads seen, so
// each loop ends either when count is stored or when another task has already stored a value at
// least as extreme.
void HffsDrive::doMaxMinEraseCount(const HffsBlock& block) {
    const u32 count = block.whatEraseCount();
    u32 seen = highest_.load();
    while (count > seen && !highest_.compare_exchange_weak(seen, count)) {
    }
    seen = lowest_.load();
    while (count < seen && !lowest_.compare_exchange_weak(seen, count)) {
    }
}

HffsStatus HffsDrive::acceptBlock(HffsBlock* block) {
    // One block that refuses overwriting to zero turns the feature off for the whole drive. This
    // is settled before initialise() and checkRecycler() use the flag to size their reserves.
    if (!block->overwriteToZeroAllowed()) overwriteToZero_ = false;
    HffsBlockType type = hffsBlockUnread;
    u8 group = HffsPathname::kNoGroup;
    HffsStatus status = block->identify(&type, &group);
    if (status != hffsOk) return status;
    // A group number of 30 and more cannot come from this system: such a block is stale.
    if (type == hffsBlockInGroup && group >= HffsMultiGroups::kMaxGroups) type = hffsBlockStale;
    // Free, stale and grouped blocks feed the erase count extremes and clear noFormattedBlock_.
    // The default case does neither: the block goes to the recycler as stale, so a drive holding
    // nothing else is still logged as unformatted in initialise().
    switch (type) {
        case hffsBlockFormattedFree:
            doMaxMinEraseCount(*block);
            noFormattedBlock_ = false;
            recycler_.addFreeBlock(block);
            break;
        case hffsBlockStale:
            doMaxMinEraseCount(*block);
            noFormattedBlock_ = false;
            recycler_.addStaleBlock(block);
            break;
        case hffsBlockInGroup:
            doMaxMinEraseCount(*block);
            noFormattedBlock_ = false;
            noGroupBlock_ = false;
            status = groups_.addBlockToItsGroup(block, group);
            break;
        default: recycler_.addStaleBlock(block); break;
    }
    if (status != hffsOk) return status;
    totalBytes_ += block->whatBlockSize();
    const auto size = static_cast<i32>(block->whatBlockSize());
    // blockSize_ has three states: 0 before the first accepted block, a positive size while the
    // blocks agree, and -1 once two differ. The -1 is final, since both branches need 0 or more,
    // and the status methods test for <= 0 before dividing. eraseLife_ below works the same way.
    if (blockSize_ == 0) {
        blockSize_ = size;
    } else if (blockSize_ > 0 && blockSize_ != size) {
        blockSize_ = -1;
        std::printf(
            "\n\nHFFS - Different size flash blocks! Support mostly designed in,\n       but a few details currently "
            "cannot - mostly status reporting.\n\n");
    }
    const auto life = static_cast<i32>(block->whatBlockEraseLife());
    if (eraseLife_ == 0) {
        eraseLife_ = life;
    } else if (eraseLife_ > 0 && eraseLife_ != life) {
        eraseLife_ = -1;
        std::printf("\n\nHFFS - Different lifetime flash blocks! HFFSDRIVEINFO ioctl! won't cope!!\n\n");
    }
    return hffsOk;
}

// Runs after the blocks have been through acceptBlock(), whose totals and flags it reads. The
// order matters: the size check, then the recycler, then the optional format that hands blocks to
// it, and the file system build last. Each step runs only if the one before succeeded.
HffsStatus HffsDrive::initialise(bool format) {
    if (noFormattedBlock_) {
        hffs_LogErrorMsg(hffsLogNotFormatted, nullptr, nullptr);
    } else if (noGroupBlock_) {
        hffs_LogErrorMsg(hffsLogNoTypeHeaders, nullptr, nullptr);
    }
    // Must come before the enoughBlocks() check, which takes maxGroups_. The new value also
    // changes the space that numBytesInFreeBlocks() and fileSystemStatus() hold back.
    if (!overwriteToZero_) maxGroups_ = HffsMultiGroups::kMaxGroups;
    HffsStatus status = hffsOk;
    // Signed: a region of fewer blocks than groups must not wrap into a large count.
    const i64 blocks = blockSize_ > 0 ? i64{totalBytes_} / blockSize_ : 0;
    if (!enoughBlocks(blocks, maxGroups_)) {
        std::printf("\nHFFS/DRE DESIGN-TIME ERROR! Too few blocks for max groups. See hffs_Drive\n");
        status = hffsFlashTooSmall;
    } else {
        sizeMegabytes_ = static_cast<f32>(totalBytes_) / 1048576.0F;
        recycler_.setNumEraseCounts(static_cast<u32>(blocks));
        status = recycler_.startCollecting();
        if (status == hffsOk && format) {
            std::printf("\nFormatting HFFS history ... ");
            status = formatDrive();
            if (status == hffsOk) std::printf("done - HFFS drive formatted\n");
            std::fflush(stdout);
        }
        if (status == hffsOk) {
            status = groups_.buildFileSystem();
            // An incomplete rebuild still opens the drive, but the status is returned unchanged so
            // the caller learns of the loss. Any other failure leaves usable_ false and the lock
            // held.
            if (status == hffsOk || status == hffsGroupNotRebuilt || status == hffsNewestBlockLost) {
                if (numFiles() == 0) hffs_LogErrorMsg(hffsLogNoFiles, nullptr, nullptr);
                usable_ = true;
                lock_.release();
            }
        }
    }
    std::printf("H:%lu L:%lu M:%lu", static_cast<unsigned long>(highest_.load()),
                static_cast<unsigned long>(lowest_.load()), static_cast<unsigned long>(recycler_.meanEraseCount()));
    return status;
}

// The groups are emptied even when recycling fails, and the first failure is the one returned.
// Callers must keep other users out: initialise() and the ioctl both hold lock_ here.
HffsStatus HffsDrive::formatDrive() {
    HffsStatus status = recycler_.recycleAllBlocks();
    const HffsStatus emptied = groups_.emptyAllGroups();
    if (status == hffsOk) status = emptied;
    if (status != hffsOk) std::printf("\nHFFS Format failed!\n");
    hffs_LogErrorMsg(hffsLogReformatted, nullptr, nullptr);
    return status;
}

// ---- Free space, times ----

u32 HffsDrive::numBytesInFreeBlocks() {
    if (blockSize_ <= 0) return 0;
    // One block per possible group is held back from the reported space. With 65536-byte blocks,
    // 12 of them free and maxGroups_ at 10, that is 786432 - 655360 = 131072 bytes. The signed
    // 64-bit sum lets a shortfall go negative and be reported as 0.
    const i64 bytes = i64{recycler_.numFreeBytes()} - i64{maxGroups_} * blockSize_;
    return bytes < 0 ? 0 : static_cast<u32>(bytes);
}

HffsStatus HffsDrive::checkRecycler() {
    // Without overwriting to zero, one free block is demanded for each group: with 5 groups, 4
    // free blocks give hffsTooFewBlocks. With it, a single free block is enough.
    const u32 reserve = overwriteToZero_ ? 1 : groups_.numGroups();
    return recycler_.numFreeBlocks() < reserve ? hffsTooFewBlocks : hffsOk;
}

u32 HffsDrive::getModifyTime(u8 group) {
    u32 time = 0;
    // A result of 0 stands for no NV-RAM and for a failed read alike, so callers cannot tell the
    // two apart.
    if (nvRam_ == nullptr || nvRam_->getModifyTime(group, &time) != hffsOk) return 0;
    return time;
}

void HffsDrive::setModifyTime(u8 group, u32 time) {
    if (nvRam_ != nullptr) nvRam_->setModifyTime(group, time);
}

void HffsDrive::updateWearInfo(u32 meanEraseCount) {
    // With the lifetime unknown or mixed there is no base for a percentage, and the earlier
    // figures stay. Otherwise a highest count of 5000 against a life of 100000 gives 5.0.
    if (eraseLife_ <= 0) return;
    highestWear_ = static_cast<f32>(highest_.load()) * 100.0F / static_cast<f32>(eraseLife_);
    meanWear_ = static_cast<f32>(meanEraseCount) * 100.0F / static_cast<f32>(eraseLife_);
}

void HffsDrive::getWearInfo(HffsWearInfoT* info) {
    *info = HffsWearInfoT{sizeMegabytes_.load(), highestWear_.load(), meanWear_.load()};
}

u32 HffsDrive::numFiles() {
    u32 count = 0;
    // The diagnostics walk is used only for its count here, with a null file in place of an
    // output.
    groups_.dumpFileDiags(nullptr, &count);
    return count;
}

HffsStatus HffsDrive::fileSystemStatus(HffsStatfs* statfs) {
    if (blockSize_ <= 0) return hffsBlocksDiffer;
    // The reserved group blocks are left out of the total, as they are from the free space, so
    // both figures describe what users can fill. A drive with fewer blocks than groups reports 0.
    const i64 user = i64{totalBytes_} / blockSize_ - maxGroups_;
    *statfs = HffsStatfs{static_cast<u32>(user < 0 ? 0 : user), numBytesInFreeBlocks() / static_cast<u32>(blockSize_),
                         static_cast<u32>(blockSize_)};
    return hffsOk;
}

HffsStatus HffsDrive::driveInfo(HffsDriveInfoT* info) {
    // Refuses mixed blocks (-1) and a drive with no accepted block (0), which also keeps the
    // division below away from zero.
    if (blockSize_ <= 0 || eraseLife_ <= 0) return hffsBlocksDiffer;
    info->eraseLife = static_cast<u32>(eraseLife_);
    info->lowestEraseCount = lowest_.load();
    info->numBlocks = totalBytes_ / static_cast<u32>(blockSize_);
    info->blockSize = static_cast<u32>(blockSize_);
    recycler_.lockRecycler();
    info->highestEraseCount = highest_.load();
    recycler_.unlockRecycler();
    info->sumEraseCounts = recycler_.sumEraseCounts();
    return hffsOk;
}

// ---- Paths ----

HffsStatus HffsDrive::preparePathname(const char* path, const char** rest) {
    // A bounded copy: a longer path is refused, never copied past the work area.
    if (std::memchr(path, '\0', kPathSize) == nullptr) return hffsBadPath;
    // The copy goes to path_, the drive's single work area, and *rest points into it. It is
    // therefore good only until the next call, and lock_ must be held while it is in use.
    u32 length = HffsPathname::pathCopy(path_, path, kPathSize);
    if (length == 0 && path[0] != '\0') return hffsBadPath;
    // One trailing separator is dropped, so a directory may be named with or without it, and a
    // lone separator becomes the empty path that open() treats as the drive itself.
    if (length > 0 && isSeparator(path_[length - 1])) path_[--length] = '\0';
    const std::size_t volume = std::strlen(volume_);
    if (volume == 0 || length == 0) {
        *rest = path_;
        return hffsOk;
    }
    // The first character is left out of the comparison so that either kind of slash matches. With
    // volume "/hist" and "/HIST/a" in the work area, the four letters match without regard to case
    // and *rest becomes "/a".
    if (length < volume || hffs_strncmpIgnoreCase(path_ + 1, volume_ + 1, static_cast<u32>(volume - 1)) != 0) {
        return hffsBadPath;
    }
    *rest = path_ + volume;
    return hffsOk;
}

// Shared front end of the path operations: strips the volume, then parses the remainder into an
// object the caller owns. With needDir set, a path without a directory part is refused, although
// *parsed has been filled by then.
HffsStatus HffsDrive::parsePath(const char* path, std::unique_ptr<HffsPathname>* parsed, bool needDir) {
    if (path == nullptr) return hffsBadPath;
    const char* rest = nullptr;
    const HffsStatus status = preparePathname(path, &rest);
    if (status != hffsOk) return status;
    parsed->reset(new (std::nothrow) HffsPathname(rest));
    if (!*parsed) return hffsNoMemory;
    return needDir && (*parsed)->dirName() == nullptr ? hffsBadPath : hffsOk;
}

HffsStatus HffsDrive::openFileDesc(HffsDescriptor* desc, HffsFileDesc** file) {
    // The pointer is looked up in the table before the cast, because dynamic_cast on a descriptor
    // that is already gone would be undefined. A live directory or drive descriptor gives
    // hffsOpenFlags instead of hffsNotOpen.
    if (!descs_.locate(desc)) return hffsNotOpen;
    *file = dynamic_cast<HffsFileDesc*>(desc);
    return *file == nullptr ? hffsOpenFlags : hffsOk;
}

HffsStatus HffsDrive::groupAllowed(const HffsPathname& path) const {
    u8 group = HffsPathname::kNoGroup;
    path.whatGroupNum(&group);
    // A maxGroups_ of 0 switches the limit off. Otherwise valid numbers run from 0 to maxGroups_ -
    // 1.
    return maxGroups_ != 0 && group >= maxGroups_ ? hffsGroupOutOfRange : hffsOk;
}

HffsStatus HffsDrive::doFileCreate(const HffsPathname& path, u32 flags, HffsDescriptor** desc) {
    if ((flags & kHffsAccessMask) == kHffsReadOnlyAccess) return hffsOpenFlags;
    HffsFile* file = nullptr;
    HffsDirectory* dir = nullptr;
    HffsStatus status = groups_.createFile(path, &file, &dir);
    if (status != hffsOk) return status;
    status = descs_.openFile(file, dir, flags, desc);
    // Without a descriptor the caller could not use the new file, so it is deleted again and the
    // descriptor error is returned.
    if (status != hffsOk) groups_.deleteFile(path);
    return status;
}

HffsStatus HffsDrive::createFile(const char* path, u32 flags, HffsDescriptor** desc) {
    *desc = nullptr;
    HffsSema4Guard guard(lock_);
    std::unique_ptr<HffsPathname> parsed;
    HffsStatus status = parsePath(path, &parsed, false);
    if (status != hffsOk) return status;
    if (parsed->fileName() == nullptr) return hffsBadPath;
    status = groupAllowed(*parsed);
    if (status != hffsOk) return status;
    return doFileCreate(*parsed, flags, desc);
}

HffsStatus HffsDrive::open(const char* path, u32 flags, HffsDescriptor** desc) {
    *desc = nullptr;
    HffsSema4Guard guard(lock_);
    // Truncation is accepted only together with creation, and even then only if the file turns out
    // not to exist; the check further down refuses it for one that does.
    if ((flags & kHffsOTrunc) != 0 && (flags & kHffsOCreat) == 0) return hffsOpenFlags;
    if (path == nullptr) return hffsBadPath;
    const char* rest = nullptr;
    HffsStatus status = preparePathname(path, &rest);
    if (status != hffsOk) return status;
    // Nothing left after the volume means the drive itself is being opened. Its listing is built
    // as one string of directory names across all groups, with a first pass to measure and a
    // second to fill. lock_ keeps the lists the same between the two.
    if (rest[0] == '\0') {
        // Starts at 1 for the final terminator; each name then adds its length and one further
        // byte.
        std::size_t size = 1;
        for (LiteListNode* g = groups_.groups().LiteList::firstItem(); g != nullptr; g = g->next) {
            HffsMultiDirs& dirs = LiteLinkedList<HffsGroup>::toItem(g)->dirs();
            for (LiteListNode* d = dirs.dirs().LiteList::firstItem(); d != nullptr; d = d->next) {
                size += std::strlen(LiteLinkedList<HffsDirectory>::toItem(d)->dirName()) + 1;
            }
        }
        std::unique_ptr<char[]> names(new (std::nothrow) char[size]);
        if (!names) return hffsNoMemory;
        char* at = names.get();
        for (LiteListNode* g = groups_.groups().LiteList::firstItem(); g != nullptr; g = g->next) {
            HffsMultiDirs& dirs = LiteLinkedList<HffsGroup>::toItem(g)->dirs();
            for (LiteListNode* d = dirs.dirs().LiteList::firstItem(); d != nullptr; d = d->next) {
                at += LiteLinkedList<HffsDirectory>::toItem(d)->dirNameToBuff(at);
            }
        }
        *at = '\0';
        const bool aliasOnly = std::strlen(volume_) >= 2 && path[0] == '\0';
        return descs_.openDrive(names.get(), rootAlias_, writeTime_, flags, desc, aliasOnly);
    }
    std::unique_ptr<HffsPathname> parsed(new (std::nothrow) HffsPathname(rest));
    if (!parsed) return hffsNoMemory;
    status = groupAllowed(*parsed);
    if (status != hffsOk) return status;
    if (parsed->dirName() == nullptr) return hffsBadPath;
    if (parsed->fileName() != nullptr) {
        HffsFile* file = nullptr;
        HffsDirectory* dir = nullptr;
        status = groups_.locateFile(*parsed, &file, &dir);
        // Either missing part leads to creation when the flags ask for it. Other errors are passed
        // on, so a failed lookup never starts a new file.
        if (status == hffsFileNotFound || status == hffsDirNotFound) {
            return (flags & kHffsOCreat) != 0 ? doFileCreate(*parsed, flags, desc) : status;
        }
        if (status != hffsOk) return status;
        // Truncating an existing file is not possible in an append-only chain: refused, not ignored.
        if ((flags & kHffsOTrunc) != 0) return hffsOpenFlags;
        return descs_.openFile(file, dir, flags, desc);
    }
    HffsGroup* group = nullptr;
    HffsDirectory* dir = groups_.locateDir(*parsed, &group);
    if (dir == nullptr) {
        if ((flags & kHffsOCreat) == 0) return hffsDirNotFound;
        dir = groups_.makeDir(*parsed);
        if (dir == nullptr) return hffsDirNotCreated;
    }
    return descs_.openDir(dir, flags, desc);
}

HffsStatus HffsDrive::close(HffsDescriptor* desc) {
    HffsSema4Guard guard(lock_);
    if (desc != nullptr) descs_.close(desc);
    return hffsOk;
}

HffsStatus HffsDrive::read(HffsDescriptor* desc, u8* buffer, u32 length, u32* got) {
    *got = 0;
    HffsSema4Guard guard(lock_);
    HffsFileDesc* file = nullptr;
    const HffsStatus status = openFileDesc(desc, &file);
    return status != hffsOk ? status : file->readFile(buffer, length, got);
}

HffsStatus HffsDrive::write(HffsDescriptor* desc, const u8* buffer, u32 length) {
    HffsSema4Guard guard(lock_);
    HffsFileDesc* file = nullptr;
    HffsStatus status = openFileDesc(desc, &file);
    if (status == hffsOk) status = file->writeFile(buffer, length);
    // Only a successful write moves writeTime_, the time open() hands to drive descriptors.
    if (status == hffsOk) writeTime_ = hffs::timeNow();
    return status;
}

HffsStatus HffsDrive::remove(const char* path) {
    HffsSema4Guard guard(lock_);
    std::unique_ptr<HffsPathname> parsed;
    const HffsStatus status = parsePath(path, &parsed, true);
    if (status != hffsOk) return status;
    if (parsed->fileName() != nullptr && parsed->fileName()[0] != '\0') {
        const HffsStatus deleted = groups_.deleteFile(*parsed);
        // hffsGroupEmpty reports the state of the group after the deletion, not a failure, so
        // callers see success.
        return deleted == hffsGroupEmpty ? hffsOk : deleted;
    }
    return groups_.removeDir(*parsed);
}

HffsStatus HffsDrive::makeDir(const char* path) {
    // Takes no lock itself, although parsePath() uses the shared path_: ioctl() calls it with
    // lock_ already held. The same goes for removeDir().
    std::unique_ptr<HffsPathname> parsed;
    const HffsStatus status = parsePath(path, &parsed, true);
    if (status != hffsOk) return status;
    return groups_.makeDir(*parsed) != nullptr ? hffsOk : hffsDirNotCreated;
}

HffsStatus HffsDrive::removeDir(const char* path) {
    std::unique_ptr<HffsPathname> parsed;
    const HffsStatus status = parsePath(path, &parsed, true);
    return status != hffsOk ? status : groups_.removeDir(*parsed);
}
