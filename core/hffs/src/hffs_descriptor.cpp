#include "hffs/hffs_descriptor.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "hffs/hffs_file.h"
#include "hffs/hffs_records.h"

// ---- HffsFileDesc ----

HffsStatus HffsFileDesc::open(HffsFile* file, const char* directory, HffsGroupServices* group, u32 openFlags,
                              HffsFileDesc** desc) {
    *desc = nullptr;
    const bool write = (openFlags & kHffsAccessMask) != kHffsReadOnlyAccess;
    if (write) {
        // Writes always append to the group's chain: only its newest, open-ended file may take them.
        if (file != group->newestFile() || file->completed()) return hffsReadOnly;
        const HffsStatus status = file->requestWriteMode();
        if (status != hffsOk) return status;
    }
    *desc = new (std::nothrow) HffsFileDesc(file, directory, group, openFlags);
    if (*desc == nullptr) {
        if (write) file->clearWriteMode();
        return hffsOk;
    }
    file->attachDescriptor(*desc);
    return hffsOk;
}

HffsFileDesc::HffsFileDesc(HffsFile* file, const char* directory, HffsGroupServices* group, u32 openFlags)
    : HffsDescriptor(openFlags),
      file_(file),
      directory_(directory),
      group_(group),
      createTime_(file->createTime()),
      fileId_(file->fileId()) {}

HffsFileDesc::~HffsFileDesc() {
    if (file_ == nullptr) return;
    if (writeAccess()) file_->clearWriteMode();
    file_->detachDescriptor(this);
}

HffsStatus HffsFileDesc::validate() const {
    if (file_ == nullptr || directory_ == nullptr) return hffsFileNotFound;
    return file_->fileId() == fileId_ && file_->createTime() == createTime_ ? hffsOk : hffsFileNotFound;
}

HffsStatus HffsFileDesc::seekFile(u32 position) {
    const HffsStatus status = validate();
    if (status == hffsOk) position_ = position;
    return status;
}

u32 HffsFileDesc::whereFile() const { return validate() == hffsOk ? position_ : 0; }

HffsStatus HffsFileDesc::readFile(u8* buffer, u32 length, u32* read) {
    *read = 0;
    HffsStatus status = validate();
    if (status != hffsOk) return status;
    if (!readAccess()) return hffsOpenFlags;
    status = file_->readUserData(group_, buffer, position_, length, read);
    position_ += *read;
    return status;
}

HffsStatus HffsFileDesc::writeFile(const u8* buffer, u32 length) {
    HffsStatus status = validate();
    if (status != hffsOk) return status;
    if (!writeAccess()) return hffsOpenFlags;
    status = file_->checkUserData(group_, buffer, length);
    if (status != hffsOk) return status;
    group_->setModifyTime(hffs::timeNow());
    status = file_->writeUserData(group_, buffer, length);
    position_ = file_->fileSize();
    return status;
}

HffsStatus HffsFileDesc::readAttribs(u8* attribs) {
    const HffsStatus status = validate();
    if (status == hffsOk) *attribs = static_cast<u8>(file_->fileAttribs());
    return status;
}

HffsStatus HffsFileDesc::writeAttribs(u8 attribs) {
    const HffsStatus status = validate();
    if (status != hffsOk) return status;
    // Any descriptor may: the archive marks are set on files opened for reading only.
    if (attribs == static_cast<u8>(file_->fileAttribs())) return hffsOk;
    file_->setAttribs(attribs);
    // Owned, so a task deleted while the record is written (its wait unwinds) does not leak it.
    std::unique_ptr<HffsFileAttribRecordV1p0> record(currentRecordFactory().makeFileAttribRecord(file_));
    if (record == nullptr) return hffsNoMemory;
    return record->writeRecord(group_, false);
}

u32 HffsFileDesc::fileSize() const { return validate() == hffsOk ? file_->fileSize() : 0; }

u32 HffsFileDesc::remainingSize() const {
    if (validate() != hffsOk || position_ > file_->fileSize()) return 0;
    return file_->fileSize() - position_;
}

HffsStatus HffsFileDesc::fullPathname(char* buffer) {
    const HffsStatus status = validate();
    if (status != hffsOk) return status;
    std::sprintf(buffer, "\\%s\\%s", directory_, file_->fileName());
    return hffsOk;
}

HffsStatus HffsFileDesc::fileStatus(HffsStat* stat) {
    const HffsStatus status = validate();
    if (status != hffsOk) return status;
    *stat = HffsStat{0x81C0, file_->fileSize(), file_->createTime(), file_->writeTime(),
                     static_cast<u8>(file_->fileAttribs())};
    return hffsOk;
}

// ---- HffsDriveDesc ----

HffsDriveDesc::HffsDriveDesc(const char* names, const char* rootAlias, u32 writeTime, u32 openFlags, bool aliasMode)
    : HffsDescriptor(openFlags), rootAlias_(rootAlias), writeTime_(writeTime), aliasMode_(aliasMode) {
    std::size_t size = 0;
    while (names != nullptr && names[size] != '\0') size += std::strlen(names + size) + 1;
    names_ = static_cast<char*>(hffs_heap::hffs_malloc(size + 1));
    if (names_ == nullptr) return;
    if (size > 0) std::memcpy(names_, names, size);
    names_[size] = '\0';
}

HffsDriveDesc::~HffsDriveDesc() { hffs_heap::hffs_free(names_); }

const char* HffsDriveDesc::nextEntry() {
    if (aliasMode_) {
        if (aliasReturned_) return "";
        aliasReturned_ = true;
        const char* alias = rootAlias_;
        while (*alias == '/' || *alias == '\\') ++alias;
        return alias;
    }
    if (names_ == nullptr || names_[next_] == '\0') return "";
    const char* name = names_ + next_;
    next_ += static_cast<u32>(std::strlen(name)) + 1;
    return name;
}

HffsStatus HffsDriveDesc::fullPathname(char* buffer) {
    buffer[0] = '\0';
    return hffsOk;
}

HffsStatus HffsDriveDesc::fileStatus(HffsStat* stat) {
    *stat = HffsStat{0x4000, 0, 0, writeTime_, 0};
    return hffsOk;
}
