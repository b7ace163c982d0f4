#pragma once
// The directory listing descriptor and the drive's table of open descriptors. A listing is a
// snapshot of the directory's file names taken at open; a directory that goes detaches its listings,
// which then answer hffsDirNotFound without touching it.
#include "base/types.h"
#include "hffs/hffs_descriptor.h"
#include "hffs/hffs_status.h"
#include "lists/lite_linked_list.h"

class HffsDirectory;
class HffsFile;

class HffsDirDesc : public HffsDescriptor {
public:
    HffsDirDesc(HffsDirectory* dir, u32 openFlags, u32 dirCreateTime);
    ~HffsDirDesc() override;

    // The next file name of the snapshot, none at its end. The position only moves forward.
    const char* nextEntry();
    // hffsDirNotFound when the directory went (or another took its place) since the open.
    HffsStatus validateDir() const;
    HffsStatus fullPathname(char* buffer) override;  // "\dir"
    HffsStatus fileStatus(HffsStat* stat) override;

    void detach() {
        dir_ = nullptr;
        nextOnDir_ = nullptr;
    }
    HffsDirDesc* nextOnDir() const { return nextOnDir_; }
    void setNextOnDir(HffsDirDesc* next) { nextOnDir_ = next; }

private:
    HffsDirectory* dir_;
    char* listing_ = nullptr;
    u32 position_ = 0;
    u32 dirCreateTime_;
    HffsDirDesc* nextOnDir_ = nullptr;  // the directory's list of its listings
};

class HffsMultiDescs {
public:
    // A drive listing (see HffsDriveDesc). Running out of memory gives 0 and no descriptor.
    HffsStatus openDrive(const char* dirNames, const char* rootAlias, u32 writeTime, u32 openFlags,
                         HffsDescriptor** desc, bool rootAliasOnly);
    HffsStatus openDir(HffsDirectory* dir, u32 openFlags, HffsDescriptor** desc);
    // Write access as HffsFileDesc::open grants it (hffsFileBusy for a second writer).
    HffsStatus openFile(HffsFile* file, HffsDirectory* dir, u32 openFlags, HffsDescriptor** desc);
    // hffsNotOpen for a descriptor not in the table.
    HffsStatus close(HffsDescriptor* desc);
    bool locate(HffsDescriptor* desc);
    // Whether any file (not a listing) is open.
    bool anyFileOpen();
    u32 openCount() const { return descs_.itemCount(); }

private:
    LiteLinkedList<HffsDescriptor> descs_;
};
