#pragma once
// A recording group: its append-only chain of erase blocks, its directories and files, and the
// drive's list of groups. Records and data go to the end of the newest block; space comes back only
// by deleting the group's oldest files, whose blocks go to the recycler. At start-up each group is
// rebuilt from the records found in its blocks.
//
// Callers hold the drive lock around every operation.
#include <cstdio>

#include "base/types.h"
#include "hffs/hffs_block.h"
#include "hffs/hffs_directory.h"
#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_records.h"
#include "hffs/hffs_status.h"
#include "lists/lite_linked_list.h"

class HffsGroup;

// The chain of one group: oldest block first (newest first only while start-up acceptance runs).
class HffsLogicalBlocks : public HffsChainServices {
public:
    HffsLogicalBlocks() = default;
    HffsLogicalBlocks(const HffsLogicalBlocks&) = delete;
    HffsLogicalBlocks& operator=(const HffsLogicalBlocks&) = delete;

    void setParentGroup(HffsGroup* group) { group_ = group; }
    HffsGroup* pGroup() const { return group_; }
    HffsBlockList& pListOfBlocks() { return chain_; }
    u32 blockCount() const { return chain_.itemCount(); }
    bool contains(const HffsBlock* block) const;
    void init() { nextSeq_ = 0; }

    // HffsChainServices
    u32 nextBlockId() override { return nextSeq_++; }
    void noteBlockId(u32 seq) override;
    u8 whatGroupNum() const override;
    // Back from the end of the chain to the newest record; 0 when it is unknown or has left.
    u32 whatRevRawOffset() const override;

    // Start-up: inserted before the first block whose group sequence is not above its own.
    HffsStatus acceptBlock(HffsBlock* block);
    HffsStatus addBlock(HffsBlock* block) {
        chain_.add(block);
        return hffsOk;
    }
    // A free block from the recycler (never the one just given back when another can come),
    // appended, then formatted for the group; one that cannot be formatted stays in the chain.
    HffsStatus freshBlock(HffsBlock** block, u32 padCount);
    // hffsNotInChain for a block of another chain; the block goes to the recycler as stale.
    HffsStatus recycleBlock(HffsBlock* block);
    HffsStatus recycleEarlierBlocks(HffsBlock* block, bool inclusive);
    HffsStatus recycleAllBlocks();
    void setNewestRecAddr(HffsLogicalRawAddr where) { newest_ = where; }
    HffsLogicalRawAddr pNewestRecAddr() const { return newest_; }

    HffsStatus computeUserSize(HffsLogicalUserAddr from, HffsLogicalUserAddr to, u32* size);
    // From `from` to the end of the chain.
    HffsStatus computeUserSizeFrom(HffsLogicalUserAddr from, u32* size);
    // A whole record into the newest block; one that does not fit leaves the block's rest as a
    // dead tail and goes to a fresh block. No file starts while free blocks are short.
    HffsStatus nonUserWrite(u8* buffer, u32 length, HffsRecordCoreV1p0* record, HffsLogicalUserAddr* where);
    // Reads across blocks; hffsReadFailed for bytes beyond the chain.
    HffsStatus userDataRead(u8* buffer, HffsLogicalUserAddr from, u32 length);
    // File data flows on from the end of one block into the next.
    HffsStatus userDataWrite(const u8* buffer, u32 length, u32* written);

private:
    HffsGroupDriveServices* drive() const;

    HffsGroup* group_ = nullptr;
    HffsBlockList chain_;
    u32 nextSeq_ = 0;
    HffsLogicalRawAddr newest_;
    const HffsBlock* lastRecycled_ = nullptr;  // compared only, never used
};

class HffsGroup : public HffsListNode, public HffsGroupServices {
public:
    HffsGroup(u8 number, HffsGroupDriveServices* drive);
    ~HffsGroup() override;
    HffsGroup(const HffsGroup&) = delete;
    HffsGroup& operator=(const HffsGroup&) = delete;

    void init() { blocks_.init(); }
    HffsStatus acceptBlock(HffsBlock* block) { return blocks_.acceptBlock(block); }
    // The start-up rebuild: 0, hffsGroupEmpty, hffsNewestBlockLost or hffsGroupNotRebuilt.
    HffsStatus buildFileSystem();
    HffsStatus parseRecords(LiteLinkedList<HffsRecordCoreV1p0>& records);
    // Start-up: leaves what a power cut left of a record after the newest one out of user data.
    HffsStatus leaveOutTornTail(const HffsRecordCoreV1p0& newest);
    // The newest file's end record (hffsFileBusy while it is open for writing).
    HffsStatus completeNewestFile();

    HffsStatus createFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir);
    // Every older file of the group is deleted first, oldest first, so that no listed file can
    // point into a recycled block. hffsGroupEmpty when the group's last file went.
    HffsStatus deleteFile(const HffsPathname& path);
    // Removes the file from memory; when the group was emptied meanwhile, nothing is left to do.
    HffsStatus removeFileRuntime(HffsDirectory* dir, HffsFile* file, bool checkOldest);
    HffsStatus freshBlock(HffsBlock** block, u32 padCount) { return blocks_.freshBlock(block, padCount); }

    u32 nextFileId();
    void previousFileId();
    static u32 checkNextFileId(u32 id) { return id == 0xFFFFFFFFU ? 1 : id + 1; }
    // The oldest file of the group (ids count up, wrapping past 0xFFFFFFFF), none without files.
    HffsFile* oldestFile(HffsDirectory** dir);

    HffsDirectory* locateDir(const HffsPathname& path) { return dirs_.locateDir(path); }
    HffsDirectory* makeDir(const HffsPathname& path) { return dirs_.makeDir(path, this); }
    HffsStatus locateFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir) {
        return dirs_.locateFile(path, file, dir);
    }
    HffsStatus removeDirRuntime(HffsDirectory* dir) { return dirs_.removeDirRuntime(dir); }
    HffsMultiDirs& dirs() { return dirs_; }

    u8 whatGroupNum() const { return number_; }
    HffsStatus buildStatus() const { return buildStatus_; }
    HffsGroupDriveServices* pDrive() const { return drive_; }
    HffsLogicalBlocks& pLogicalBlocks() { return blocks_; }
    u32 numInitialRecords() const { return initialRecords_; }

    HffsStatus dumpBlockDiags(std::FILE* file, u32* count);
    HffsStatus dumpFileDiags(std::FILE* file, u32* count);
    HffsStatus dumpRecordDiags(std::FILE* file);

    // HffsGroupServices
    HffsStatus nonUserWrite(u8* buffer, u32 length, HffsRecordCoreV1p0* record, HffsLogicalUserAddr* where) override {
        return blocks_.nonUserWrite(buffer, length, record, where);
    }
    u32 whatPrevRecOffset() const override { return blocks_.whatRevRawOffset(); }
    HffsLogicalRawAddr pNewestRecAddr() const override { return blocks_.pNewestRecAddr(); }
    HffsStatus userDataWrite(const u8* buffer, u32 length, u32* written) override {
        return blocks_.userDataWrite(buffer, length, written);
    }
    HffsStatus userDataRead(u8* buffer, HffsLogicalUserAddr from, u32 length) override {
        return blocks_.userDataRead(buffer, from, length);
    }
    HffsStatus computeUserSize(HffsLogicalUserAddr from, HffsLogicalUserAddr to, u32* size) override {
        return blocks_.computeUserSize(from, to, size);
    }
    void setModifyTime(u32 time) override;
    HffsStatus buildFile(const char* directory, const char* fileName, u8 rootLength, HffsFile** file) override;
    HffsFile* newestFile() const override { return newestFile_; }
    HffsFile* locateFileId(u32 id) override;
    void noteFileId(u32 id) override;
    // The blocks before the next file's start go to the recycler; the newest file empties the group
    // (hffsGroupEmpty).
    HffsStatus recycleBlocksUpToNextFile(HffsFile* file) override;
    // Start-up (a deletion record): the file and every older file of the group leave memory.
    HffsStatus removeFileRuntime(HffsFile* file) override;
    // Every directory and file leaves memory, every block goes to the recycler.
    HffsStatus empty() override;

private:
    // One file, which must be the group's oldest, deleted in flash and memory.
    HffsStatus deleteOldest(HffsDirectory* dir, HffsFile* file);
    // The file that follows `file` in the group, none when it is the newest.
    HffsFile* nextFileAfter(const HffsFile* file);
    // The rebuild's walk over the chain, newest block first (see buildFileSystem).
    HffsStatus collectRecords(i32* failedIndex);

    HffsGroupDriveServices* drive_;
    HffsLogicalBlocks blocks_;
    HffsMultiDirs dirs_;
    u8 number_;
    HffsFile* newestFile_ = nullptr;
    HffsStatus buildStatus_ = hffsFailed;
    LiteLinkedList<HffsRecordCoreV1p0> records_;
    u32 initialRecords_ = 0;
    u32 nextFileId_ = 0;
};

class HffsMultiGroups {
public:
    static constexpr u8 kMaxGroups = HffsPathname::kGroupLimit;

    ~HffsMultiGroups();
    void useThisParentDrive(HffsGroupDriveServices* drive) { drive_ = drive; }
    u32 numGroups() const { return groups_.itemCount(); }
    LiteLinkedList<HffsGroup>& groups() { return groups_; }
    HffsGroup* locateGroup(u8 number);
    // hffsGroupCreated for a group appended by this call; hffsFailed for a number that is no group.
    HffsStatus locateElseAddGroup(u8 number, HffsGroup** group);
    HffsStatus addBlockToItsGroup(HffsBlock* block, u8 number);
    // Every group rebuilt; a group that cannot be used is emptied and dropped.
    HffsStatus buildFileSystem();
    HffsStatus emptyAllGroups();

    HffsStatus createFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir);
    HffsStatus deleteFile(const HffsPathname& path);
    // A path without a group searches every group.
    HffsDirectory* locateDir(const HffsPathname& path, HffsGroup** group);
    HffsStatus removeDir(const HffsPathname& path);
    HffsDirectory* makeDir(const HffsPathname& path);
    HffsStatus locateFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir);
    u32 numInitialRecords() const { return initialRecords_; }

    HffsStatus dumpBlockDiagsAllGroups(std::FILE* file);
    HffsStatus dumpFileDiags(std::FILE* file, u32* count);
    HffsStatus dumpRecordDiagsAllGroups(std::FILE* file);

private:
    void dropGroup(HffsGroup* group);

    HffsGroupDriveServices* drive_ = nullptr;
    LiteLinkedList<HffsGroup> groups_;
    u32 initialRecords_ = 0;
};
