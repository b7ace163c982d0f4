#pragma once
// The directories of a group and the files of a directory, in memory only: rebuilt from the
// file-start records at start-up, then kept in step with creates and deletes. Files are held oldest
// first; a directory goes when its last file goes.
#include <cstdio>

#include "base/types.h"
#include "hffs/hffs_file.h"
#include "hffs/hffs_pathname.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_status.h"
#include "lists/lite_linked_list.h"

class HffsDirDesc;
class HffsDirectory;
class HffsGroup;

class HffsMultiFiles {
public:
    void setDir(HffsDirectory* dir) { dir_ = dir; }
    HffsFile* firstFile() const { return files_.firstItem(); }
    HffsFile* lastFile() const { return files_.lastItem(); }
    LiteLinkedList<HffsFile>& files() { return files_; }
    u32 fileCount() const { return files_.itemCount(); }

    // Start-up: a file with id 0 appended (the record gives it its id).
    HffsStatus buildFile(const char* name, u8 rootLength, HffsFile** file);
    // hffsFileExists for a name already there; the group's next id, times now. hffsDirNoFile when
    // the directory is left without any file.
    HffsStatus createFile(const HffsPathname& path, HffsFile** file, HffsGroup* group);
    HffsStatus locateFile(const HffsPathname& path, HffsFile** file);
    // Ids wrap past 0xFFFFFFFF: the first..last range is tested in unsigned arithmetic.
    HffsStatus locateFileId(u32 id, HffsFile** file);
    bool contains(const HffsFile* file);
    // checkOldest: a file that is not the oldest takes the older ones with it (error 7 logged,
    // hffsNotOldest). hffsDirNoFile when the directory is then empty.
    HffsStatus removeFileRuntime(HffsFile* file, bool checkOldest);
    HffsStatus removeAllFileRuntimes();
    HffsStatus dumpFileDiags(std::FILE* file, u32* count);

private:
    LiteLinkedList<HffsFile> files_;
    HffsDirectory* dir_ = nullptr;
};

class HffsDirectory : public HffsListNode {
public:
    // The name is copied (none when memory runs out); the create time is now and doubles as the
    // directory's identity stamp for open listings.
    HffsDirectory(const char* name, HffsGroup* group);
    // Detaches the listings opened on it.
    ~HffsDirectory();
    HffsDirectory(const HffsDirectory&) = delete;
    HffsDirectory& operator=(const HffsDirectory&) = delete;

    const char* dirName() const { return name_ != nullptr ? name_ : ""; }
    bool named() const { return name_ != nullptr; }
    u32 createTime() const { return createTime_; }
    // The newest file's write time, or the create time without files.
    u32 writeTime() const;
    HffsGroup* pGroup() const { return group_; }
    HffsStatus nameMatch(const HffsPathname& path) const;
    u16 dirNameToBuff(char* buffer) const;
    HffsMultiFiles& files() { return files_; }
    HffsFile* firstFile() const { return files_.firstFile(); }

    HffsStatus buildFile(const char* name, u8 rootLength, HffsFile** file) {
        return files_.buildFile(name, rootLength, file);
    }
    HffsStatus createFile(const HffsPathname& path, HffsFile** file) { return files_.createFile(path, file, group_); }
    HffsStatus locateFile(const HffsPathname& path, HffsFile** file) { return files_.locateFile(path, file); }
    HffsStatus locateFileId(u32 id, HffsFile** file) { return files_.locateFileId(id, file); }
    HffsStatus removeFileRuntime(HffsFile* file, bool checkOldest) {
        return files_.removeFileRuntime(file, checkOldest);
    }
    HffsStatus removeAllFileRuntimes() { return files_.removeAllFileRuntimes(); }
    HffsStatus dumpFileDiags(std::FILE* file, u32* count);

    void attachListing(HffsDirDesc* desc);
    void detachListing(HffsDirDesc* desc);

private:
    HffsGroup* group_;
    char* name_ = nullptr;
    u32 createTime_;
    HffsMultiFiles files_;
    HffsDirDesc* listings_ = nullptr;
};

class HffsMultiDirs {
public:
    LiteLinkedList<HffsDirectory>& dirs() { return dirs_; }
    u32 dirCount() const { return dirs_.itemCount(); }

    HffsDirectory* locateDir(const HffsPathname& path);
    // hffsDirCreated when a new directory was appended, hffsNoMemory when it could not be.
    HffsStatus locateElseAddDir(const char* name, HffsDirectory** dir, HffsGroup* group);
    // None when the directory exists or memory runs out.
    HffsDirectory* makeDir(const HffsPathname& path, HffsGroup* group);
    HffsStatus buildFile(const char* dirName, const char* fileName, u8 rootLength, HffsFile** file, HffsDirectory** dir,
                         HffsGroup* group);
    // A directory made for a file that could not be created is removed again.
    HffsStatus createFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir, HffsGroup* group);
    HffsStatus locateFile(const HffsPathname& path, HffsFile** file, HffsDirectory** dir);
    HffsStatus locateFileId(u32 id, HffsFile** file, HffsDirectory** dir);
    // The directory a file is listed in, none when it is in none.
    HffsDirectory* dirOfFile(const HffsFile* file);
    // A directory left without files goes too.
    HffsStatus removeFileRuntime(HffsDirectory* dir, HffsFile* file, bool checkOldest);
    // hffsDirNotEmpty while it holds a file; hffsGroupEmpty when the group has no directory left.
    HffsStatus removeDirRuntime(HffsDirectory* dir);
    HffsStatus removeAllRuntimes();
    HffsStatus dumpFileDiags(std::FILE* file, u32* count);

private:
    bool contains(const HffsDirectory* dir);
    LiteLinkedList<HffsDirectory> dirs_;
};
