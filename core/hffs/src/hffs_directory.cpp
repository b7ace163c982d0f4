#include "hffs/hffs_directory.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "hffs/hffs_dir_desc.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_group.h"

// ---- HffsMultiFiles ----

HffsStatus HffsMultiFiles::buildFile(const char* name, u8 rootLength, HffsFile** file) {
    *file = HffsFile::make(name, rootLength, 0);
    if (*file == nullptr) return hffsNoMemory;
    files_.add(*file);
    return hffsOk;
}

HffsStatus HffsMultiFiles::createFile(const HffsPathname& path, HffsFile** file, HffsGroup* group) {
    HffsStatus status = locateFile(path, file);
    if (status == hffsOk) {
        status = hffsFileExists;
    } else {
        *file = HffsFile::make(path.fileName(), path.rootLen(), group->nextFileId());
        if (*file == nullptr) {
            group->previousFileId();
            status = hffsNoMemory;
        } else {
            const u32 now = hffs::timeNow();
            (*file)->setCreateTime(now);
            (*file)->setWriteTime(now);
            files_.add(*file);
            status = hffsOk;
        }
    }
    return files_.itemCount() == 0 ? hffsDirNoFile : status;
}

HffsStatus HffsMultiFiles::locateFile(const HffsPathname& path, HffsFile** file) {
    for (LiteListNode* n = files_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsFile* f = LiteLinkedList<HffsFile>::toItem(n);
        if (path.fileMatch(f->fileName()) == hffsOk) {
            *file = f;
            return hffsOk;
        }
    }
    *file = nullptr;
    return hffsFileNotFound;
}

HffsStatus HffsMultiFiles::locateFileId(u32 id, HffsFile** file) {
    *file = nullptr;
    if (files_.itemCount() == 0) return hffsFileNotFound;
    const u32 first = files_.firstItem()->fileId();
    const u32 last = files_.lastItem()->fileId();
    // Unsigned distance from one past the last id: inside first..last, wrapped or not.
    if (id - (last + 1) < first - (last + 1)) return hffsFileNotFound;
    for (LiteListNode* n = files_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsFile* f = LiteLinkedList<HffsFile>::toItem(n);
        if (f->fileId() == id) {
            *file = f;
            return hffsOk;
        }
    }
    return hffsFileNotFound;
}

bool HffsMultiFiles::contains(const HffsFile* file) {
    for (LiteListNode* n = files_.LiteList::firstItem(); n != nullptr; n = n->next) {
        if (n == file) return true;
    }
    return false;
}

HffsStatus HffsMultiFiles::removeFileRuntime(HffsFile* file, bool checkOldest) {
    if (!contains(file)) return hffsOk;
    HffsStatus status = hffsOk;
    if (checkOldest && files_.firstItem() != file) {
        std::printf("\nHFFS - DELETING A FILE THAT IS NOT THE OLDEST: %s !", file->fileName());
        hffs_LogErrorMsg(hffsLogDeletedNonOldest, nullptr, nullptr);
        LiteLinkedListWalker<HffsFile> walker(files_);
        for (HffsFile* f = walker.first(); f != nullptr && f != file; f = walker.current()) {
            std::printf("\nHFFS - Implicit delete of file: %s!", f->fileName());
            walker.deleteCurrent();
        }
        status = hffsNotOldest;
    }
    LiteLinkedListWalker<HffsFile> walker(files_);
    if (walker.locate(file) != nullptr) walker.deleteCurrent();
    return files_.itemCount() == 0 ? hffsDirNoFile : status;
}

HffsStatus HffsMultiFiles::removeAllFileRuntimes() {
    files_.clear();
    return hffsOk;
}

HffsStatus HffsMultiFiles::dumpFileDiags(std::FILE* file, u32* count) {
    *count = files_.itemCount();
    if (file == nullptr) return hffsOk;
    for (LiteListNode* n = files_.LiteList::firstItem(); n != nullptr; n = n->next) {
        const HffsStatus status = LiteLinkedList<HffsFile>::toItem(n)->dumpFileDiags(file);
        if (status != hffsOk) return status;
    }
    return hffsOk;
}

// ---- HffsDirectory ----

HffsDirectory::HffsDirectory(const char* name, HffsGroup* group) : group_(group), createTime_(hffs::timeNow()) {
    const std::size_t length = std::strlen(name);
    name_ = static_cast<char*>(hffs_heap::hffs_malloc(length + 1));
    if (name_ != nullptr) std::memcpy(name_, name, length + 1);
    files_.setDir(this);
}

HffsDirectory::~HffsDirectory() {
    for (HffsDirDesc* d = listings_; d != nullptr;) {
        HffsDirDesc* next = d->nextOnDir();
        d->detach();
        d = next;
    }
    files_.removeAllFileRuntimes();
    hffs_heap::hffs_free(name_);
}

u32 HffsDirectory::writeTime() const {
    const HffsFile* newest = files_.lastFile();
    return newest != nullptr ? newest->writeTime() : createTime_;
}

HffsStatus HffsDirectory::nameMatch(const HffsPathname& path) const {
    if (name_ == nullptr) return hffsNoMatch;
    return path.dirMatch(name_);
}

u16 HffsDirectory::dirNameToBuff(char* buffer) const {
    const std::size_t length = std::strlen(dirName()) + 1;
    std::memcpy(buffer, dirName(), length);
    return static_cast<u16>(length);
}

HffsStatus HffsDirectory::dumpFileDiags(std::FILE* file, u32* count) {
    if (file != nullptr && std::fprintf(file, "\n   Directory: \\%s\\", dirName()) < 0) return hffsDiagsFailed;
    return files_.dumpFileDiags(file, count);
}

void HffsDirectory::attachListing(HffsDirDesc* desc) {
    desc->setNextOnDir(listings_);
    listings_ = desc;
}

void HffsDirectory::detachListing(HffsDirDesc* desc) {
    HffsDirDesc* previous = nullptr;
    for (HffsDirDesc* d = listings_; d != nullptr; previous = d, d = d->nextOnDir()) {
        if (d != desc) continue;
        if (previous == nullptr) {
            listings_ = d->nextOnDir();
        } else {
            previous->setNextOnDir(d->nextOnDir());
        }
        d->setNextOnDir(nullptr);
        return;
    }
}

// ---- HffsMultiDirs ----

bool HffsMultiDirs::contains(const HffsDirectory* dir) {
    for (LiteListNode* n = dirs_.LiteList::firstItem(); n != nullptr; n = n->next) {
        if (n == dir) return true;
    }
    return false;
}

HffsDirectory* HffsMultiDirs::locateDir(const HffsPathname& path) {
    for (LiteListNode* n = dirs_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsDirectory* d = LiteLinkedList<HffsDirectory>::toItem(n);
        if (d->nameMatch(path) == hffsOk) return d;
    }
    return nullptr;
}

HffsStatus HffsMultiDirs::locateElseAddDir(const char* name, HffsDirectory** dir, HffsGroup* group) {
    for (LiteListNode* n = dirs_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsDirectory* d = LiteLinkedList<HffsDirectory>::toItem(n);
        if (d->named() && hffs_strncmpIgnoreCase(d->dirName(), name, 256) == 0) {
            *dir = d;
            return hffsOk;
        }
    }
    *dir = new (std::nothrow) HffsDirectory(name, group);
    if (*dir == nullptr) return hffsNoMemory;
    if (!(*dir)->named()) {
        delete *dir;
        *dir = nullptr;
        return hffsNoMemory;
    }
    dirs_.add(*dir);
    return hffsDirCreated;
}

HffsDirectory* HffsMultiDirs::makeDir(const HffsPathname& path, HffsGroup* group) {
    if (path.dirName() == nullptr || locateDir(path) != nullptr) return nullptr;
    HffsDirectory* dir = nullptr;
    return locateElseAddDir(path.dirName(), &dir, group) == hffsDirCreated ? dir : nullptr;
}

HffsStatus HffsMultiDirs::buildFile(const char* dirName, const char* fileName, u8 rootLength, HffsFile** file,
                                    HffsDirectory** dir, HffsGroup* group) {
    *file = nullptr;
    const HffsStatus status = locateElseAddDir(dirName, dir, group);
    if (status != hffsOk && status != hffsDirCreated) return status;
    return (*dir)->buildFile(fileName, rootLength, file);
}

HffsStatus HffsMultiDirs::createFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir, HffsGroup* group) {
    *file = nullptr;
    if (path.dirName() == nullptr || path.fileName() == nullptr) return hffsBadPath;
    HffsStatus status = locateElseAddDir(path.dirName(), dir, group);
    if (status != hffsOk && status != hffsDirCreated) return status;
    const bool created = status == hffsDirCreated;
    status = (*dir)->createFile(path, file);
    if (status != hffsOk && created) {
        LiteLinkedListWalker<HffsDirectory> walker(dirs_);
        if (walker.locate(*dir) != nullptr) walker.deleteCurrent();
        *dir = nullptr;
    }
    return status;
}

HffsStatus HffsMultiDirs::locateFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir) {
    *file = nullptr;
    *dir = locateDir(path);
    if (*dir == nullptr) return hffsDirNotFound;
    return (*dir)->locateFile(path, file);
}

HffsStatus HffsMultiDirs::locateFileId(u32 id, HffsFile** file, HffsDirectory** dir) {
    for (LiteListNode* n = dirs_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsDirectory* d = LiteLinkedList<HffsDirectory>::toItem(n);
        if (d->locateFileId(id, file) == hffsOk) {
            *dir = d;
            return hffsOk;
        }
    }
    *file = nullptr;
    *dir = nullptr;
    return hffsFileNotFound;
}

HffsDirectory* HffsMultiDirs::dirOfFile(const HffsFile* file) {
    for (LiteListNode* n = dirs_.LiteList::firstItem(); n != nullptr; n = n->next) {
        HffsDirectory* d = LiteLinkedList<HffsDirectory>::toItem(n);
        if (d->files().contains(file)) return d;
    }
    return nullptr;
}

HffsStatus HffsMultiDirs::removeFileRuntime(HffsDirectory* dir, HffsFile* file, bool checkOldest) {
    if (!contains(dir)) return hffsDirNotFound;
    const HffsStatus status = dir->removeFileRuntime(file, checkOldest);
    if (status != hffsDirNoFile) return status;
    LiteLinkedListWalker<HffsDirectory> walker(dirs_);
    if (walker.locate(dir) != nullptr) walker.deleteCurrent();
    return hffsOk;
}

HffsStatus HffsMultiDirs::removeDirRuntime(HffsDirectory* dir) {
    if (!contains(dir)) return hffsDirNotFound;
    if (dir->files().fileCount() != 0) return hffsDirNotEmpty;
    LiteLinkedListWalker<HffsDirectory> walker(dirs_);
    if (walker.locate(dir) != nullptr) walker.deleteCurrent();
    return dirs_.itemCount() == 0 ? hffsGroupEmpty : hffsOk;
}

HffsStatus HffsMultiDirs::removeAllRuntimes() {
    dirs_.clear();  // each directory removes its files as it goes
    return hffsOk;
}

HffsStatus HffsMultiDirs::dumpFileDiags(std::FILE* file, u32* count) {
    *count = 0;
    for (LiteListNode* n = dirs_.LiteList::firstItem(); n != nullptr; n = n->next) {
        u32 files = 0;
        const HffsStatus status = LiteLinkedList<HffsDirectory>::toItem(n)->dumpFileDiags(file, &files);
        *count += files;
        if (status != hffsOk) return status;
    }
    return hffsOk;
}
