#include "hffs/hffs_dir_desc.h"

#include <cstring>
#include <new>

#include "hffs/hffs_directory.h"
#include "hffs/hffs_file.h"
#include "hffs/hffs_group.h"
#include "hffs/hffs_pathname.h"

// ---- HffsDirDesc ----

HffsDirDesc::HffsDirDesc(HffsDirectory* dir, u32 openFlags, u32 dirCreateTime)
    : HffsDescriptor(openFlags), dir_(dir), dirCreateTime_(dirCreateTime) {
    if (dir_ == nullptr) return;
    dir_->attachListing(this);
    LiteLinkedList<HffsFile>& files = dir_->files().files();
    if (files.itemCount() == 0) return;
    std::size_t size = 1;  // the empty name that ends the listing
    for (LiteListNode* n = files.LiteList::firstItem(); n != nullptr; n = n->next) {
        size += std::strlen(LiteLinkedList<HffsFile>::toItem(n)->fileName()) + 1;
    }
    listing_ = static_cast<char*>(hffs_heap::hffs_malloc(size));
    if (listing_ == nullptr) return;
    char* at = listing_;
    for (LiteListNode* n = files.LiteList::firstItem(); n != nullptr; n = n->next) {
        const char* name = LiteLinkedList<HffsFile>::toItem(n)->fileName();
        const std::size_t length = std::strlen(name) + 1;
        std::memcpy(at, name, length);
        at += length;
    }
    *at = '\0';
}

HffsDirDesc::~HffsDirDesc() {
    if (dir_ != nullptr) dir_->detachListing(this);
    hffs_heap::hffs_free(listing_);
}

const char* HffsDirDesc::nextEntry() {
    if (listing_ == nullptr || listing_[position_] == '\0') return nullptr;
    const char* name = listing_ + position_;
    position_ += static_cast<u32>(std::strlen(name)) + 1;
    return name;
}

HffsStatus HffsDirDesc::validateDir() const {
    return dir_ == nullptr || dir_->createTime() != dirCreateTime_ ? hffsDirNotFound : hffsOk;
}

HffsStatus HffsDirDesc::fullPathname(char* buffer) {
    const HffsStatus status = validateDir();
    if (status != hffsOk) return status;
    buffer[0] = '\\';
    HffsPathname::pathCopy(buffer + 1, dir_->dirName(), 0);
    return hffsOk;
}

HffsStatus HffsDirDesc::fileStatus(HffsStat* stat) {
    const HffsStatus status = validateDir();
    if (status != hffsOk) return status;
    *stat = HffsStat{0x4000, 0, 0, dir_->writeTime(), 0};
    return hffsOk;
}

// ---- HffsMultiDescs ----

HffsStatus HffsMultiDescs::openDrive(const char* dirNames, const char* rootAlias, u32 writeTime, u32 openFlags,
                                     HffsDescriptor** desc, bool rootAliasOnly) {
    *desc = new (std::nothrow) HffsDriveDesc(dirNames, rootAlias, writeTime, openFlags, rootAliasOnly);
    if (*desc != nullptr) descs_.add(*desc);
    return hffsOk;
}

HffsStatus HffsMultiDescs::openDir(HffsDirectory* dir, u32 openFlags, HffsDescriptor** desc) {
    *desc = new (std::nothrow) HffsDirDesc(dir, openFlags, dir->createTime());
    if (*desc != nullptr) descs_.add(*desc);
    return hffsOk;
}

HffsStatus HffsMultiDescs::openFile(HffsFile* file, HffsDirectory* dir, u32 openFlags, HffsDescriptor** desc) {
    HffsFileDesc* fileDesc = nullptr;
    const HffsStatus status = HffsFileDesc::open(file, dir->dirName(), dir->pGroup(), openFlags, &fileDesc);
    *desc = fileDesc;
    if (fileDesc != nullptr) descs_.add(fileDesc);
    return status;
}

HffsStatus HffsMultiDescs::close(HffsDescriptor* desc) {
    LiteLinkedListWalker<HffsDescriptor> walker(descs_);
    if (desc == nullptr || walker.locate(desc) == nullptr) return hffsNotOpen;
    walker.deleteCurrent();
    return hffsOk;
}

bool HffsMultiDescs::locate(HffsDescriptor* desc) {
    LiteLinkedListWalker<HffsDescriptor> walker(descs_);
    return desc != nullptr && walker.locate(desc) != nullptr;
}

bool HffsMultiDescs::anyFileOpen() {
    for (LiteListNode* n = descs_.LiteList::firstItem(); n != nullptr; n = n->next) {
        if (dynamic_cast<HffsFileDesc*>(LiteLinkedList<HffsDescriptor>::toItem(n)) != nullptr) return true;
    }
    return false;
}
