#pragma once
// Open descriptors: the base every open file, directory or drive listing derives from, the file
// descriptor and the drive descriptor.
//
// A file descriptor never reads a freed file: the file detaches every descriptor opened on it when
// it goes (deleted, its group emptied, the drive formatted), and a detached descriptor answers
// hffsFileNotFound. Write access is granted only on the group's newest file that is not completed,
// so a writer can never append after another file's start.
#include "base/types.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_status.h"

class HffsFile;
class HffsGroupServices;

// Open flags as given to open: access mode in bits 0-1 (0 read only, 1 write only, 2 read and write).
inline constexpr u32 kHffsAccessMask = 0x3;
inline constexpr u32 kHffsReadOnlyAccess = 0;
inline constexpr u32 kHffsWriteOnlyAccess = 1;

struct HffsStat {
    u16 mode;
    u32 size;
    u32 createTime;
    u32 writeTime;
    u8 attributes;
};

class HffsDescriptor : public HffsListNode {
public:
    explicit HffsDescriptor(u32 openFlags) : openFlags_(openFlags) {}
    virtual ~HffsDescriptor() = default;
    HffsDescriptor(const HffsDescriptor&) = delete;
    HffsDescriptor& operator=(const HffsDescriptor&) = delete;

    virtual HffsStatus fullPathname(char* buffer) = 0;
    virtual HffsStatus fileStatus(HffsStat* stat) = 0;
    u8 whatOpenFlags() const { return static_cast<u8>(openFlags_); }
    bool writeAccess() const { return (openFlags_ & kHffsAccessMask) != kHffsReadOnlyAccess; }
    bool readAccess() const { return (openFlags_ & kHffsAccessMask) != kHffsWriteOnlyAccess; }

private:
    u32 openFlags_;
};

class HffsFileDesc : public HffsDescriptor {
public:
    // Opens file (of directory `directory`, a name that outlives the file, in `group`). With write
    // access the file must be the group's newest and not completed (else hffsReadOnly) and not held
    // by another writer (hffsFileBusy). *desc is none on failure and when memory runs out.
    static HffsStatus open(HffsFile* file, const char* directory, HffsGroupServices* group, u32 openFlags,
                           HffsFileDesc** desc);
    // Gives up the file's write mode when opened for writing.
    ~HffsFileDesc() override;

    HffsStatus seekFile(u32 position);
    u32 whereFile() const;
    // hffsOpenFlags when opened write-only; hffsEndOfFile (after advancing) at the end of the file.
    HffsStatus readFile(u8* buffer, u32 length, u32* read);
    // hffsOpenFlags when opened read-only, HffsFile::checkUserData's refusals. Stores the group's
    // modify time first; appends at the end of the file whatever the position, which then becomes
    // the file size.
    HffsStatus writeFile(const u8* buffer, u32 length);
    HffsStatus readAttribs(u8* attribs);
    // Whatever the open flags; writes an attributes record only when the low byte changes.
    HffsStatus writeAttribs(u8 attribs);
    u32 fileSize() const;
    u32 remainingSize() const;
    HffsStatus fullPathname(char* buffer) override;  // "\dir\name"
    HffsStatus fileStatus(HffsStat* stat) override;

    // The file went away: every later operation answers hffsFileNotFound.
    void detach() { file_ = nullptr; }
    HffsFileDesc* nextOnFile() const { return nextOnFile_; }
    void setNextOnFile(HffsFileDesc* next) { nextOnFile_ = next; }

private:
    HffsFileDesc(HffsFile* file, const char* directory, HffsGroupServices* group, u32 openFlags);
    HffsStatus validate() const;

    HffsFile* file_;
    const char* directory_;
    HffsGroupServices* group_;
    u32 position_ = 0;
    u32 createTime_;
    u32 fileId_;
    HffsFileDesc* nextOnFile_ = nullptr;  // the file's list of its descriptors
};

// Lists the drive's directories (or, in alias mode, its root alias once).
class HffsDriveDesc : public HffsDescriptor {
public:
    // names: every directory name of every group in order, each NUL-ended, then one more NUL (copied;
    // an empty listing when memory runs out). rootAlias: the drive's root name.
    HffsDriveDesc(const char* names, const char* rootAlias, u32 writeTime, u32 openFlags, bool aliasMode);
    ~HffsDriveDesc() override;

    // The next name, or an empty one at the end of the listing.
    const char* nextEntry();
    HffsStatus fullPathname(char* buffer) override;
    HffsStatus fileStatus(HffsStat* stat) override;

private:
    char* names_ = nullptr;
    u32 next_ = 0;
    const char* rootAlias_;
    u32 writeTime_;
    bool aliasMode_;
    bool aliasReturned_ = false;
};
