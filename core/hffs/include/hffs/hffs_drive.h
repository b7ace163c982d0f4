#pragma once
// The history drive: the whole file system of the history flash region. It sorts every erase block
// found at start-up, rebuilds the groups (or formats), and serves the file operations and the ioctl
// set of the "/history" device. Every operation holds the drive lock, which stays taken from
// construction until a start-up has succeeded.
#include <atomic>
#include <cstdio>
#include <memory>

#include "base/types.h"
#include "hffs/hffs_dir_desc.h"
#include "hffs/hffs_drive_services.h"
#include "hffs/hffs_group.h"
#include "hffs/hffs_nv_ram.h"
#include "hffs/hffs_recycler.h"
#include "hffs/hffs_sema4.h"

// I/O-system function codes the drive serves.
enum HffsIoctlFunCode : i32 {
    hffsIoDiags = -1,
    hffsIoNRead = 1,
    hffsIoFlush = 2,
    hffsIoDiskInit = 6,
    hffsIoSeek = 7,
    hffsIoWhere = 8,
    hffsIoGetName = 18,
    hffsIoSync = 21,
    hffsIoNFree = 30,
    hffsIoMkDir = 31,
    hffsIoRmDir = 32,
    hffsIoLabelGet = 33,
    hffsIoAttribSet = 35,
    hffsIoContig = 36,
    hffsIoReadDir = 37,
    hffsIoFstatGetOld = 38,
    hffsIoTimeSet = 44,
    hffsIoFstatFsGet = 46,
    hffsIoFstatGet = 64,
    hffsIoDriveInfo = 76,
};

inline constexpr u32 kHffsOCreat = 0x200;
inline constexpr u32 kHffsOTrunc = 0x400;
// Names handed out by FIOGETNAME and FIOLABELGET never exceed this, their NUL included.
inline constexpr u32 kHffsMaxNameBuffer = 256;

struct HffsDriveInfoT {
    u32 eraseLife;
    u32 lowestEraseCount;
    u32 highestEraseCount;
    u64 sumEraseCounts;
    u32 numBlocks;
    u32 blockSize;
};

struct HffsStatfs {
    u32 userBlocks;
    u32 freeBlocks;
    u32 blockSize;
};

struct HffsWearInfoT {
    f32 sizeMegabytes;
    f32 highestWear;
    f32 meanWear;
};

class HffsDrive : public HffsDriveServices, public HffsGroupDriveServices {
public:
    static constexpr u32 kNameSize = 25;
    static constexpr u32 kPathSize = 256;
    static constexpr i32 kMinBlocksPerGroup = 3;
    // Whether a region of this many blocks, maxGroups of them held in reserve, is large enough.
    static bool enoughBlocks(i64 blocks, u32 maxGroups) {
        return (blocks - i64{maxGroups}) / HffsMultiGroups::kMaxGroups >= kMinBlocksPerGroup;
    }

    HffsDrive(HffsNonVolRam* nvRam, const char* rootAlias, const char* volumeName, u8 recyclerPriority,
              u16 recyclerStack, bool diagsRequired);
    // Stops the collector (on a kernel task).
    ~HffsDrive() override;
    HffsDrive(const HffsDrive&) = delete;
    HffsDrive& operator=(const HffsDrive&) = delete;

    // After the scan: size check, collector, optional format, rebuild. The drive becomes usable
    // (its lock released) on 0, hffsNewestBlockLost and hffsGroupNotRebuilt. Too small a region
    // answers hffsFlashTooSmall and the drive stays unusable; nothing restarts.
    HffsStatus initialise(bool format);
    bool usable() const { return usable_; }
    HffsStatus formatDrive();

    HffsStatus createFile(const char* path, u32 flags, HffsDescriptor** desc);
    // An empty path opens the drive's listing; a directory path with O_CREAT makes it. O_TRUNC
    // needs O_CREAT and a file that does not exist yet (hffsOpenFlags otherwise).
    HffsStatus open(const char* path, u32 flags, HffsDescriptor** desc);
    HffsStatus close(HffsDescriptor* desc);
    HffsStatus read(HffsDescriptor* desc, u8* buffer, u32 length, u32* got);
    HffsStatus write(HffsDescriptor* desc, const u8* buffer, u32 length);
    HffsStatus remove(const char* path);
    HffsStatus ioctl(HffsDescriptor* desc, i32 code, std::intptr_t arg, int* result);

    u32 numBytesInFreeBlocks();
    HffsStatus fileSystemStatus(HffsStatfs* statfs);
    HffsStatus driveInfo(HffsDriveInfoT* info);
    void getWearInfo(HffsWearInfoT* info);
    u32 numFiles();
    u32 numInitialRecords() const { return groups_.numInitialRecords(); }
    u32 highestEraseCount() const { return highest_.load(); }
    u32 lowestEraseCount() const { return lowest_.load(); }
    u32 writeTime() const { return writeTime_; }
    const char* pRootAlias() const { return rootAlias_; }
    HffsMultiGroups& groups() { return groups_; }
    HffsMultiDescs& descriptors() { return descs_; }
    HffsNonVolRam* pNvRam() const { return nvRam_; }
    HffsStatus dumpDriveDiagsToFile(std::FILE* file);

    // HffsDriveServices
    HffsStatus acceptBlock(HffsBlock* block) override;
    u32 nextBlockId() override { return nextBlockId_++; }
    void noteBlockId(u32 id) override;
    HffsRecycler* pRecycler() override { return &recycler_; }
    void doMaxMinEraseCount(const HffsBlock& block) override;
    void updateWearInfo(u32 meanEraseCount) override;

    // HffsGroupDriveServices
    HffsStatus checkRecycler() override;
    bool overwriteToZeroAllowed() const override { return overwriteToZero_; }
    u32 getModifyTime(u8 group) override;
    void setModifyTime(u8 group, u32 time) override;
    bool diagsRequired() const override { return diagsRequired_; }

private:
    // The path in the work area, separators collapsed and one trailing one removed; *rest is what
    // follows the volume name. Paths of kPathSize characters and more are refused.
    HffsStatus preparePathname(const char* path, const char** rest);
    HffsStatus doFileCreate(const HffsPathname& path, u32 flags, HffsDescriptor** desc);
    // Prepares and parses a path; with needDir a path without a directory name is refused.
    HffsStatus parsePath(const char* path, std::unique_ptr<HffsPathname>* parsed, bool needDir);
    // The descriptor as an open file descriptor: hffsNotOpen when unknown, hffsOpenFlags when no file.
    HffsStatus openFileDesc(HffsDescriptor* desc, HffsFileDesc** file);
    HffsStatus groupAllowed(const HffsPathname& path) const;
    HffsStatus makeDir(const char* path);
    HffsStatus removeDir(const char* path);
    // The listing's next name; hffsEndOfDir after the last.
    HffsStatus readDriveEntry(HffsDriveDesc* desc, const char** name);
    HffsStatus readDirEntry(HffsDirDesc* desc, const char** name);

    HffsSema4 lock_;
    HffsRecycler recycler_;
    HffsMultiGroups groups_;
    HffsMultiDescs descs_;
    u32 nextBlockId_ = 0;
    std::atomic<u32> highest_{0};
    std::atomic<u32> lowest_{0xFFFFFFFFU};
    HffsNonVolRam* nvRam_;
    i32 blockSize_ = 0;
    i32 eraseLife_ = 0;
    u32 totalBytes_ = 0;
    bool diagsRequired_;
    char rootAlias_[kNameSize + 1] = {};
    char volume_[kNameSize + 1] = {};
    char path_[kPathSize] = {};
    u32 writeTime_;
    u32 maxGroups_ = 0;
    bool overwriteToZero_ = true;
    bool noFormattedBlock_ = true;
    bool noGroupBlock_ = true;
    bool usable_ = false;
    std::atomic<f32> sizeMegabytes_{0};
    std::atomic<f32> highestWear_{0};
    std::atomic<f32> meanWear_{0};
};
